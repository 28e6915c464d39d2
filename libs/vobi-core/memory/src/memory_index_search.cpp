// Searching the meeting index: user text made a full-text query that no
// text can change the syntax of, typed prefixes narrowed to the index's own
// terms, and the newest matches ranked.

#include "vobi-core/memory/memory_index.hpp"

#include <algorithm>
#include <map>

#include <unicode/uchar.h>

#include "memory_index_detail.hpp"
#include "memory_text.hpp"

namespace vobi {

namespace {

using kit::sql::Database;
using kit::sql::Statement;
using memory_detail::sql_error;

// Words of a search: maximal runs of letters (L*), marks (M*) and numbers
// (N*); everything else separates them.
bool word_char(char32_t c) {
    const auto mask = U_GET_GC_MASK(static_cast<UChar32>(c));
    return (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

// The words of a search text, in order (see fts_query_from_text).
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

// A full-text string: double quotes around it, a double quote inside doubled.
void append_quoted(std::string& query, std::string_view text) {
    query += '"';
    for (const char c : text) {
        if (c == '"') query += '"';
        query += c;
    }
    query += '"';
}

// A full-text query without prefix expansion.
std::string words_query(const std::vector<std::string_view>& words, bool prefix_last) {
    std::string query;
    for (const std::string_view word : words) {
        if (!query.empty()) query += ' ';
        // Letters, marks and numbers only: nothing inside the quotes can be
        // FTS5 syntax.
        append_quoted(query, word);
    }
    if (prefix_last && !query.empty()) query += '*';
    return query;
}

// The terms of the index that begin with `prefix`, in term order, at most
// `most`. Each term found costs one seek; FTS5's own prefix
// query instead reads and merges every passage list of every such term
// before it returns its first row, which for a short prefix over years of
// calls is a large part of the whole index.
kit::sql::Result<std::vector<std::string>> prefix_terms(Database& db, const std::string& prefix, std::int64_t most) {
    auto st = db.prepare_cached(
        "WITH RECURSIVE found(term) AS (\n"
        " SELECT (SELECT term FROM temp.vobi_passage_terms WHERE term >= ?1 AND term < ?2 LIMIT 1)\n"
        " UNION ALL\n"
        " SELECT (SELECT term FROM temp.vobi_passage_terms WHERE term >= found.term || char(1) AND term < ?2 LIMIT 1)\n"
        "  FROM found WHERE found.term IS NOT NULL LIMIT ?3)\n"
        "SELECT term FROM found WHERE term IS NOT NULL");
    if (!st) return std::unexpected(st.error());
    // No term holds U+0001 (a separator to the tokenizer) nor the byte 0xFF
    // (never in UTF-8): the next term after t is the first one from t + U+0001,
    // and every term that begins with the prefix sorts before prefix + 0xFF.
    const std::string end = prefix + '\xFF';
    if (auto b = st->bind_all(prefix, end, most); !b) return std::unexpected(b.error());
    std::vector<std::string> terms;
    auto read =
        kit::sql::for_each_row(*st, [&](const kit::sql::Statement& row) { terms.push_back(row.column_text(0)); });
    if (!read) return std::unexpected(read.error());
    return terms;
}

// The one term the index would hold for a typed word; none when the
// passages' tokenizer makes no term or several of it.
kit::sql::Result<std::optional<std::string>> typed_term(Database& db, std::string_view word) {
    auto st = db.prepare_cached("SELECT vobi_prefix_term(?1)");
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind(1, word); !b) return std::unexpected(b.error());
    auto row = st->step();
    if (!row) {
        st->reset();
        return std::unexpected(row.error());
    }
    std::optional<std::string> term = *row ? st->column_optional_text(0) : std::nullopt;
    st->reset();
    return term;
}

struct PassageQuery {
    std::string match;                  // empty: nothing can match
    std::optional<std::int64_t> group;  // first phrase of the prefix's terms
};

// `term`: the typed term of the last word when it is a prefix
// (typed_term), none for whole words.
kit::sql::Result<PassageQuery> passage_query(Database& db, const std::vector<std::string_view>& words, bool prefix_last,
                                             const std::optional<std::string>& term) {
    if (!prefix_last) return PassageQuery{words_query(words, false), std::nullopt};
    // Not one term (rare: a word of marks only, or one the tokenizer splits):
    // FTS5 expands the prefix itself.
    if (!term) return PassageQuery{words_query(words, true), std::nullopt};
    auto terms = prefix_terms(db, *term, words.size() == 1 ? search_prefix_terms : search_prefix_terms_after_words);
    if (!terms) return std::unexpected(terms.error());
    if (terms->empty()) return PassageQuery{};
    std::vector<std::string_view> before(words.begin(), words.end() - 1);
    PassageQuery q{words_query(before, false), static_cast<std::int64_t>(before.size())};
    // FTS5 joins a group in parentheses to what comes before only by an
    // explicit AND.
    if (!q.match.empty()) q.match += " AND ";
    q.match += '(';
    for (std::size_t k = 0; k < terms->size(); ++k) {
        if (k > 0) q.match += " OR ";
        append_quoted(q.match, (*terms)[k]);
    }
    q.match += ')';
    return q;
}

// A hit from the passage columns meeting, kind, at, text at `first`.
SearchHit hit_from(const Statement& st, int first) {
    SearchHit hit{st.column_optional_text(first).value_or(""), st.column_optional_text(first + 1).value_or(""),
                  std::nullopt, st.column_optional_text(first + 3).value_or("")};
    if (!st.is_null(first + 2)) hit.at = st.column_double(first + 2);
    return hit;
}

// Words typed before a prefix: when the words are in no more than twice as
// many passages as the candidates, those passages are read newest first,
// and the ones holding a term that begins with the prefix are the
// candidates, ranked as the index's own terms would rank them. FTS5 would
// try every term of the prefix against every passage the words find, which
// for the terms of a short prefix (in nearly every passage) costs several
// times as much as reading the passages; this way every term of the prefix
// is found too. Gives none when the words are in more passages: the
// prefix's terms are tried instead.
kit::sql::Result<std::optional<std::vector<SearchHit>>> search_after_words(Database& db,
                                                                           const std::vector<std::string_view>& words,
                                                                           const std::string& term,
                                                                           std::int64_t wanted) {
    const std::int64_t candidates = std::max<std::int64_t>(wanted, search_candidates);
    const std::vector<std::string_view> before(words.begin(), words.end() - 1);
    const std::string match = words_query(before, false);
    auto counted = db.prepare_cached(
        "SELECT count(*) FROM (SELECT 1 FROM passages WHERE passages MATCH ?1 ORDER BY rowid LIMIT ?2)");
    if (!counted) return std::unexpected(counted.error());
    if (auto b = counted->bind_all(match, 2 * candidates + 1); !b) return std::unexpected(b.error());
    auto row = counted->step();
    const std::int64_t passages = row && *row ? counted->column_int64(0) : 0;
    counted->reset();
    if (!row) return std::unexpected(row.error());
    if (passages > 2 * candidates) return std::nullopt;

    auto st = db.prepare_cached(
        "SELECT vobi_prefix_rank(passages, ?2), meeting, kind, at, text FROM passages\n"
        " WHERE passages MATCH ?1 ORDER BY rowid");
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind_all(match, term); !b) return std::unexpected(b.error());
    struct Candidate {
        double score;
        bool has_meeting;
        SearchHit hit;
    };
    // Newest first: the first `candidates` found are the newest matches.
    std::vector<Candidate> found;
    while (static_cast<std::int64_t>(found.size()) < candidates) {
        auto next = st->step();
        if (!next) {
            st->reset();
            return std::unexpected(next.error());
        }
        if (!*next) break;
        if (!st->is_null(0)) found.push_back({st->column_double(0), !st->is_null(1), hit_from(*st, 1)});
    }
    st->reset();

    // As the join with the meetings table: never a passage of a meeting left
    // out of memory, or of one the table does not hold.
    auto in_memory = db.prepare_cached("SELECT 1 FROM meetings WHERE id = ?1 AND left_out = 0");
    if (!in_memory) return std::unexpected(in_memory.error());
    std::map<std::string, bool, std::less<>> kept;
    std::vector<Candidate> ranked;
    for (Candidate& c : found) {
        if (!c.has_meeting) continue;
        auto known = kept.find(c.hit.meeting);
        if (known == kept.end()) {
            if (auto b = in_memory->bind(1, c.hit.meeting); !b) return std::unexpected(b.error());
            auto row = in_memory->step();
            in_memory->reset();
            if (!row) return std::unexpected(row.error());
            known = kept.emplace(c.hit.meeting, *row).first;
        }
        if (known->second) ranked.push_back(std::move(c));
    }
    // Equal scores keep the newest first, as the query of the index's terms
    // orders them.
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const Candidate& a, const Candidate& b) { return a.score < b.score; });
    std::vector<SearchHit> hits;
    for (Candidate& c : ranked) {
        if (static_cast<std::int64_t>(hits.size()) == wanted) break;
        hits.push_back(std::move(c.hit));
    }
    return hits;
}

}  // namespace

std::string fts_query_from_text(std::string_view text, bool prefix_last) {
    return words_query(search_words(text), prefix_last);
}

IndexResult<void> mark_search_matches(MemoryIndex& index, std::string_view text, std::span<SearchHit> hits,
                                      bool prefix_last) {
    const std::vector<std::string_view> words = search_words(text);
    if (words.empty() || hits.empty()) return {};
    std::string joined;
    for (const std::string_view word : words) {
        if (!joined.empty()) joined += ' ';
        joined += word;
    }
    return index.with_connection([&](Database& db) -> IndexResult<void> {
        auto st = db.prepare_cached("SELECT vobi_marked(?1, ?2, ?3)");
        if (!st) return std::unexpected(sql_error(st.error()));
        for (SearchHit& hit : hits) {
            if (auto b = st->bind_all(hit.text, joined, static_cast<std::int64_t>(prefix_last)); !b)
                return std::unexpected(sql_error(b.error()));
            auto row = st->step();
            if (row && *row) hit.text = st->column_optional_text(0).value_or("");
            st->reset();
            if (!row) return std::unexpected(sql_error(row.error()));
        }
        return {};
    });
}

IndexResult<std::vector<SearchHit>> search_passages(MemoryIndex& index, std::string_view text, std::size_t limit,
                                                    bool prefix_last) {
    const std::vector<std::string_view> words = search_words(text);
    std::vector<SearchHit> hits;
    if (words.empty() || limit == 0) return hits;
    const auto wanted = static_cast<std::int64_t>(std::min<std::size_t>(limit, 1'000'000));
    return index.with_connection([&](Database& db) -> IndexResult<std::vector<SearchHit>> {
        std::optional<std::string> term;
        if (prefix_last) {
            auto typed = typed_term(db, words.back());
            if (!typed) return std::unexpected(sql_error(typed.error()));
            term = std::move(*typed);
        }
        if (term && words.size() > 1) {
            auto found = search_after_words(db, words, *term, wanted);
            if (!found) return std::unexpected(sql_error(found.error()));
            if (*found) return std::move(**found);
        }
        auto query = passage_query(db, words, prefix_last, term);
        if (!query) return std::unexpected(sql_error(query.error()));
        if (query->match.empty()) return hits;
        // Ranking every match of a word that occurs in nearly every meeting
        // costs milliseconds per thousand passages. The full-text table walks
        // its matches newest first and stops after the candidates, so a
        // search costs about the same for a common word as for a rare one;
        // the candidates are then ranked (equal_weight_bm25), the newest
        // first among equals.
        auto st = db.prepare_cached(
            "SELECT recent.meeting, recent.kind, recent.at, recent.text FROM\n"
            " (SELECT rowid AS id, meeting, kind, at, text, vobi_rank(passages, ?4) AS score FROM passages\n"
            "  WHERE passages MATCH ?1 ORDER BY rowid LIMIT ?3) AS recent\n"
            " JOIN meetings ON meetings.id = recent.meeting\n"
            " WHERE meetings.left_out = 0 ORDER BY recent.score, recent.id LIMIT ?2");
        if (!st) return std::unexpected(sql_error(st.error()));
        if (auto b =
                st->bind_all(query->match, wanted, std::max<std::int64_t>(wanted, search_candidates), query->group);
            !b)
            return std::unexpected(sql_error(b.error()));
        auto read =
            kit::sql::for_each_row(*st, [&](const kit::sql::Statement& row) { hits.push_back(hit_from(row, 0)); });
        if (!read) return std::unexpected(sql_error(read.error()));
        return hits;
    });
}

}  // namespace vobi
