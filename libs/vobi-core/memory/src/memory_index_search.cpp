// Searching the meeting index: user text made a full-text query that no
// text can change the syntax of, the best passages of every match by BM25,
// and the title and start of a meeting.

#include "vobi-core/memory/memory_index.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

#include <sqlite3.h>
#include <unicode/uchar.h>

#include "memory_index_detail.hpp"
#include "memory_text.hpp"

namespace vobi {

namespace {

using kit::sql::Database;
using memory_detail::sql_error;

// Words of a search: maximal runs of letters (L*), marks (M*) and numbers
// (N*); everything else separates them.
bool word_char(char32_t c) {
    const auto mask = U_GET_GC_MASK(static_cast<UChar32>(c));
    return (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

std::vector<std::string_view> search_words(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t k = 0;
    while (k < text.size()) {
        while (k < text.size() && !word_char(memory_detail::char_at(text, k).first))
            k += memory_detail::char_at(text, k).second;
        const std::size_t begin = k;
        while (k < text.size() && word_char(memory_detail::char_at(text, k).first))
            k += memory_detail::char_at(text, k).second;
        if (k == begin) break;
        words.push_back(text.substr(begin, k - begin));
    }
    return words;
}

}  // namespace

std::string fts_query_from_text(std::string_view text, bool prefix_last) {
    std::string query;
    for (const std::string_view word : search_words(text)) {
        if (!query.empty()) query += ' ';
        // Letters, marks and numbers only: nothing inside the quotes can be
        // FTS5 syntax, not even a quote.
        query += '"';
        query += word;
        query += '"';
    }
    if (prefix_last && !query.empty()) query += '*';
    return query;
}

std::optional<std::string> memory_fts_query(std::string_view text) {
    std::string query = fts_query_from_text(text, true);
    if (query.empty()) return std::nullopt;
    return query;
}

IndexResult<std::vector<SearchHit>> search_passages(MemoryIndex& index, std::string_view text, std::size_t limit,
                                                    std::stop_token stop) {
    std::vector<SearchHit> hits;
    const auto query = memory_fts_query(text);
    if (!query) return hits;
    // SQLite looks at the stop only every so many steps, which a small
    // search may never reach.
    if (stop.stop_requested())
        return std::unexpected(
            MemoryIndexError{MemoryIndexError::Kind::sqlite, "search: stopped", 0, SQLITE_INTERRUPT});
    const auto wanted =
        static_cast<std::int64_t>(std::min<std::size_t>(limit, std::numeric_limits<std::int64_t>::max()));
    return index.with_connection([&](Database& db) -> IndexResult<std::vector<SearchHit>> {
        const kit::sql::StopWhenAsked stopping(db, stop);
        auto st = db.prepare_cached(
            "SELECT passages.meeting, passages.at, passages.kind, highlight(passages, 0, char(1), char(2))\n"
            "                 FROM passages JOIN meetings ON meetings.id = passages.meeting\n"
            "                 WHERE passages MATCH ? AND meetings.left_out = 0 ORDER BY bm25(passages) LIMIT ?");
        if (!st) return std::unexpected(sql_error(st.error()));
        if (auto b = st->bind_all(*query, wanted); !b) return std::unexpected(sql_error(b.error()));
        auto read = kit::sql::for_each_row(*st, [&](const kit::sql::Statement& row) {
            SearchHit hit{row.column_optional_text(0).value_or(""), row.column_optional_text(2).value_or(""),
                          std::nullopt, row.column_optional_text(3).value_or("")};
            if (!row.is_null(1)) hit.at = row.column_double(1);
            hits.push_back(std::move(hit));
        });
        if (!read) return std::unexpected(sql_error(read.error()));
        return hits;
    });
}

IndexResult<std::optional<TitleAndStart>> memory_index_title_and_start(MemoryIndex& index, std::string_view id) {
    return index.with_connection([&](Database& db) -> IndexResult<std::optional<TitleAndStart>> {
        std::optional<TitleAndStart> found;
        auto read = kit::sql::for_each_row(
            db, "SELECT title, started FROM meetings WHERE id = ?",
            [&](const kit::sql::Statement& row) {
                found = TitleAndStart{row.column_optional_text(0).value_or(""), std::nullopt};
                if (!row.is_null(1)) found->started = row.column_double(1);
            },
            id);
        if (!read) return std::unexpected(sql_error(read.error()));
        return found;
    });
}

}  // namespace vobi
