// The SQL functions a search of the meeting index calls on its connection:
// the ranks of its passages and the term the passages' tokenizer makes of a
// typed word, and the marks of a search's matches in a passage.

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <sqlite3.h>

#include "memory_index_detail.hpp"

namespace vobi::memory_detail {

namespace {

using kit::sql::Database;

// BM25 with every phrase of the query weighed alike. FTS5's own bm25()
// weighs each phrase by how rare it is, which it learns by reading the whole
// list of passages holding the phrase: for a word spoken in nearly every
// meeting that read alone costs more than the rest of the search. Term
// frequency and passage length still rank the candidates.
//
// An optional second argument n counts phrases n, n+1, ... as one phrase:
// the words a typed prefix stands for, searched as alternatives, weigh as
// much as the prefix would on its own.
constexpr double bm25_k1 = 1.2;
constexpr double bm25_b = 0.75;

// The score of a passage from the frequency of each weighed phrase and the
// passage's length in terms; like bm25(), smaller is better.
double equal_weight_score(const std::vector<int>& frequency, sqlite3_int64 length, sqlite3_int64 rows,
                          sqlite3_int64 total) {
    const double average = rows > 0 && total > 0 ? static_cast<double>(total) / static_cast<double>(rows) : 1.0;
    double score = 0.0;
    const double norm = bm25_k1 * (1.0 - bm25_b + bm25_b * static_cast<double>(length) / average);
    for (int tf : frequency) score += (tf * (bm25_k1 + 1.0)) / (tf + norm);
    return -score;
}

// How often each phrase of the query occurs in the current passage, with
// phrases `grouped` and after counted in one slot after the others.
bool phrase_frequencies(const Fts5ExtensionApi* api, Fts5Context* fts, int grouped, std::vector<int>& frequency) {
    const int phrases = api->xPhraseCount(fts);
    grouped = std::clamp(grouped, 0, phrases);
    int instances = 0;
    if (api->xInstCount(fts, &instances) != SQLITE_OK) return false;
    // One slot per phrase before the group, one for the group.
    frequency.assign(static_cast<std::size_t>(grouped) + (grouped < phrases ? 1 : 0), 0);
    for (int k = 0; k < instances; ++k) {
        int phrase = 0;
        int column = 0;
        int offset = 0;
        if (api->xInst(fts, k, &phrase, &column, &offset) == SQLITE_OK && column == 0 && phrase >= 0 &&
            phrase < phrases)
            ++frequency[static_cast<std::size_t>(std::min(phrase, grouped))];
    }
    return true;
}

void equal_weight_bm25(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int argc,
                       sqlite3_value** argv) {
    sqlite3_int64 rows = 0;
    sqlite3_int64 total = 0;
    int length = 0;
    int grouped = api->xPhraseCount(fts);
    if (argc > 0 && sqlite3_value_type(argv[0]) == SQLITE_INTEGER)
        grouped = static_cast<int>(std::clamp<sqlite3_int64>(sqlite3_value_int64(argv[0]), 0, grouped));
    std::vector<int> frequency;
    if (api->xRowCount(fts, &rows) != SQLITE_OK || api->xColumnTotalSize(fts, 0, &total) != SQLITE_OK ||
        api->xColumnSize(fts, 0, &length) != SQLITE_OK || !phrase_frequencies(api, fts, grouped, frequency)) {
        sqlite3_result_error(ctx, "vobi_rank: no match data", -1);
        return;
    }
    sqlite3_result_double(ctx, equal_weight_score(frequency, length, rows, total));
}

// vobi_prefix_rank(passages, term): the score vobi_rank(passages, n) would
// give the passage if the query also held every term that begins with
// `term` as its last, grouped phrase (n being the phrases of the query), or
// NULL when the passage holds no such term. It reads the passage's own
// terms, so the words before the prefix choose the passages: when they are
// rare, this costs far less than FTS5 trying each term of the prefix against
// every passage they find.
void prefix_rank(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    struct Count {
        std::string_view prefix;
        sqlite3_int64 length = 0;
        int matches = 0;
    } count;
    if (argc < 1 || sqlite3_value_type(argv[0]) != SQLITE_TEXT) {
        sqlite3_result_error(ctx, "vobi_prefix_rank: no term", -1);
        return;
    }
    const auto* term = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
    count.prefix = std::string_view(term, static_cast<std::size_t>(sqlite3_value_bytes(argv[0])));
    const char* text = nullptr;
    int bytes = 0;
    sqlite3_int64 rows = 0;
    sqlite3_int64 total = 0;
    std::vector<int> frequency;
    auto each = [](void* p, int flags, const char* token, int size, int, int) -> int {
        auto* c = static_cast<Count*>(p);
        // Counted as the index counts a passage's length.
        if ((flags & FTS5_TOKEN_COLOCATED) != 0) return SQLITE_OK;
        ++c->length;
        if (std::string_view(token, static_cast<std::size_t>(std::max(size, 0))).starts_with(c->prefix)) ++c->matches;
        return SQLITE_OK;
    };
    if (api->xRowCount(fts, &rows) != SQLITE_OK || api->xColumnTotalSize(fts, 0, &total) != SQLITE_OK ||
        api->xColumnText(fts, 0, &text, &bytes) != SQLITE_OK ||
        !phrase_frequencies(api, fts, api->xPhraseCount(fts), frequency)) {
        sqlite3_result_error(ctx, "vobi_prefix_rank: no match data", -1);
        return;
    }
    if (text != nullptr && bytes > 0) {
        if (const int rc = api->xTokenize(fts, text, bytes, &count, each); rc != SQLITE_OK) {
            sqlite3_result_error_code(ctx, rc);
            return;
        }
    }
    if (count.matches == 0) {
        sqlite3_result_null(ctx);
        return;
    }
    frequency.push_back(count.matches);
    sqlite3_result_double(ctx, equal_weight_score(frequency, count.length, rows, total));
}

IndexResult<fts5_api*> fts5_interface(Database& db) {
    fts5_api* api = nullptr;
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db.handle(), "SELECT fts5(?1)", -1, &raw, nullptr) != SQLITE_OK)
        return std::unexpected(MemoryIndexError{MemoryIndexError::Kind::sqlite, sqlite3_errmsg(db.handle()), 0, 0});
    const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> st(raw, sqlite3_finalize);
    sqlite3_bind_pointer(st.get(), 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
    (void)sqlite3_step(st.get());
    if (api == nullptr || api->iVersion < 2)
        return std::unexpected(MemoryIndexError{MemoryIndexError::Kind::sqlite, "no FTS5 extension interface", 0, 0});
    return api;
}

// The tokenizer of the passages table, with the arguments its schema gives
// it, so a typed word becomes exactly the term the index holds for it (lower
// case, diacritics removed).
class PassageTokenizer {
public:
    static std::unique_ptr<PassageTokenizer> make(fts5_api* api) {
        auto made = std::unique_ptr<PassageTokenizer>(new PassageTokenizer());
        void* user = nullptr;
        if (api->xFindTokenizer(api, "unicode61", &user, &made->api_) != SQLITE_OK) return nullptr;
        const char* args[] = {"remove_diacritics", "2"};
        if (made->api_.xCreate(user, args, 2, &made->instance_) != SQLITE_OK) return nullptr;
        return made;
    }
    ~PassageTokenizer() {
        if (instance_ != nullptr) api_.xDelete(instance_);
    }
    PassageTokenizer(const PassageTokenizer&) = delete;
    PassageTokenizer& operator=(const PassageTokenizer&) = delete;

    // The terms of `text` as a prefix query reads them.
    int terms(std::string_view text, std::vector<std::string>& out) {
        auto collect = [](void* ctx, int flags, const char* token, int size, int, int) -> int {
            if ((flags & FTS5_TOKEN_COLOCATED) == 0 && size > 0)
                static_cast<std::vector<std::string>*>(ctx)->emplace_back(token, static_cast<std::size_t>(size));
            return SQLITE_OK;
        };
        return api_.xTokenize(instance_, &out, FTS5_TOKENIZE_QUERY | FTS5_TOKENIZE_PREFIX, text.data(),
                              static_cast<int>(text.size()), collect);
    }

    // Each term of `text` as the index stores it, with the bytes it came from.
    template <class Fn>
    int document_terms(std::string_view text, Fn& fn) {
        auto each = [](void* ctx, int flags, const char* token, int size, int start, int end) -> int {
            if ((flags & FTS5_TOKEN_COLOCATED) == 0 && size > 0 && start >= 0 && end >= start)
                (*static_cast<Fn*>(ctx))(std::string_view(token, static_cast<std::size_t>(size)),
                                         static_cast<std::size_t>(start), static_cast<std::size_t>(end));
            return SQLITE_OK;
        };
        return api_.xTokenize(instance_, &fn, FTS5_TOKENIZE_DOCUMENT, text.data(), static_cast<int>(text.size()),
                              each);
    }

private:
    PassageTokenizer() = default;
    fts5_tokenizer api_{};
    Fts5Tokenizer* instance_ = nullptr;
};

// vobi_prefix_term(word): the one term the passages' tokenizer makes of a
// typed word, or NULL when it makes none or several.
void prefix_term_function(sqlite3_context* ctx, int, sqlite3_value** argv) {
    auto* tokenizer = static_cast<PassageTokenizer*>(sqlite3_user_data(ctx));
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
    if (text == nullptr) {
        sqlite3_result_null(ctx);
        return;
    }
    std::vector<std::string> terms;
    const std::string_view word(text, static_cast<std::size_t>(sqlite3_value_bytes(argv[0])));
    if (const int rc = tokenizer->terms(word, terms); rc != SQLITE_OK) {
        sqlite3_result_error_code(ctx, rc);
        return;
    }
    if (terms.size() != 1) {
        sqlite3_result_null(ctx);
        return;
    }
    sqlite3_result_text(ctx, terms[0].data(), static_cast<int>(terms[0].size()), SQLITE_TRANSIENT);
}

// vobi_marked(text, words, prefix_last): the passage text with U+0001
// before and U+0002 after every term that one of the search's words makes
// (the last word's term as a prefix when prefix_last is not 0): what FTS5's
// highlight() gives for a query of single-term words, for a passage that a
// search found by other means than its own MATCH.
void marked_function(sqlite3_context* ctx, int, sqlite3_value** argv) {
    auto* tokenizer = static_cast<PassageTokenizer*>(sqlite3_user_data(ctx));
    const auto text_of = [](sqlite3_value* v) {
        const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
        return p == nullptr ? std::string_view() : std::string_view(p, static_cast<std::size_t>(sqlite3_value_bytes(v)));
    };
    const std::string_view text = text_of(argv[0]);
    std::vector<std::string> terms;
    if (const int rc = tokenizer->terms(text_of(argv[1]), terms); rc != SQLITE_OK) {
        sqlite3_result_error_code(ctx, rc);
        return;
    }
    std::string prefix;
    if (sqlite3_value_int64(argv[2]) != 0 && !terms.empty()) {
        prefix = std::move(terms.back());
        terms.pop_back();
    }
    std::string out;
    out.reserve(text.size() + 16);
    std::size_t copied = 0;
    auto mark = [&](std::string_view term, std::size_t start, std::size_t end) {
        const bool hit = (!prefix.empty() && term.starts_with(prefix)) ||
                         std::find(terms.begin(), terms.end(), term) != terms.end();
        if (!hit || start < copied || end > text.size()) return;
        out.append(text.substr(copied, start - copied));
        out += '\x01';
        out.append(text.substr(start, end - start));
        out += '\x02';
        copied = end;
    };
    if (const int rc = tokenizer->document_terms(text, mark); rc != SQLITE_OK) {
        sqlite3_result_error_code(ctx, rc);
        return;
    }
    out.append(text.substr(copied));
    sqlite3_result_text(ctx, out.data(), static_cast<int>(out.size()), SQLITE_TRANSIENT);
}

// The terms of the passages, one row per instance, in term order. Only the
// first row after a seek is ever read: finding the next term this way costs
// a seek, not a walk through every passage holding the term before it. A
// TEMP table: it lives with the connection and is never stored in the index.
constexpr std::string_view passage_terms_table =
    "CREATE VIRTUAL TABLE IF NOT EXISTS temp.vobi_passage_terms USING fts5vocab(main, passages, instance);";

}  // namespace

IndexResult<void> register_search_functions(Database& db) {
    auto api = fts5_interface(db);
    if (!api) return std::unexpected(api.error());
    if ((*api)->xCreateFunction(*api, "vobi_rank", nullptr, equal_weight_bm25, nullptr) != SQLITE_OK ||
        (*api)->xCreateFunction(*api, "vobi_prefix_rank", nullptr, prefix_rank, nullptr) != SQLITE_OK)
        return std::unexpected(MemoryIndexError{MemoryIndexError::Kind::sqlite, "cannot add vobi_rank", 0, 0});
    auto tokenizer = PassageTokenizer::make(*api);
    if (!tokenizer)
        return std::unexpected(MemoryIndexError{MemoryIndexError::Kind::sqlite, "no unicode61 tokenizer", 0, 0});
    // The connection owns the tokenizer from here on, also when adding the
    // function fails.
    if (sqlite3_create_function_v2(db.handle(), "vobi_prefix_term", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC,
                                   tokenizer.release(), prefix_term_function, nullptr, nullptr,
                                   [](void* p) { delete static_cast<PassageTokenizer*>(p); }) != SQLITE_OK)
        return std::unexpected(MemoryIndexError{MemoryIndexError::Kind::sqlite, sqlite3_errmsg(db.handle()), 0, 0});
    // A tokenizer of its own, owned by this function.
    auto marking = PassageTokenizer::make(*api);
    if (!marking)
        return std::unexpected(MemoryIndexError{MemoryIndexError::Kind::sqlite, "no unicode61 tokenizer", 0, 0});
    if (sqlite3_create_function_v2(db.handle(), "vobi_marked", 3, SQLITE_UTF8 | SQLITE_DETERMINISTIC,
                                   marking.release(), marked_function, nullptr, nullptr,
                                   [](void* p) { delete static_cast<PassageTokenizer*>(p); }) != SQLITE_OK)
        return std::unexpected(MemoryIndexError{MemoryIndexError::Kind::sqlite, sqlite3_errmsg(db.handle()), 0, 0});
    if (auto ok = db.exec(passage_terms_table); !ok) return std::unexpected(sql_error(ok.error()));
    return {};
}

}  // namespace vobi::memory_detail
