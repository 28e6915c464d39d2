#include "vobi-core/records/bracket_labels.hpp"
#include "vobi-core/records/speaker_labels.hpp"
#include "vobi-core/records/meeting_store.hpp"
#include "vobi-core/memory/memory_index.hpp"

#include <algorithm>
#include <chrono>
#include <thread>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <set>

#include <sqlite3.h>
#include <unicode/uchar.h>

#include "memory_text.hpp"
#include "vobi-core/records/atomic_file.hpp"

namespace vobi {

namespace {

using kit::sql::Database;
using kit::sql::Statement;

MemoryIndexError sql_error(const kit::sql::Error& e) {
    return MemoryIndexError{MemoryIndexError::Kind::sqlite, e.message, 0, e.code};
}

// The index is read through a memory map (up to 1 GiB, years of calls): a
// search touches a few hundred pages spread over the file, and copying each
// into the page cache cost half its time. The file only grows (no vacuum),
// so a mapping never outlives its pages.
constexpr std::string_view connection_pragmas =
    "PRAGMA secure_delete = ON; PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; "
    "PRAGMA mmap_size = 1073741824;";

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
void prefix_rank(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int argc,
                 sqlite3_value** argv) {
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

// The terms of the passages, one row per instance, in term order. Only the
// first row after a seek is ever read: finding the next term this way costs
// a seek, not a walk through every passage holding the term before it. A
// TEMP table: it lives with the connection and is never stored in the index.
constexpr std::string_view passage_terms_table =
    "CREATE VIRTUAL TABLE IF NOT EXISTS temp.vobi_passage_terms USING fts5vocab(main, passages, instance);";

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
    if (auto ok = db.exec(passage_terms_table); !ok) return std::unexpected(sql_error(ok.error()));
    return {};
}

// Finds a meeting's passages without reading the whole full-text table: an
// ordinary index on the meeting column (c1) of the table's content. The
// schema's readers never see it; an index made without it gets it at the
// next open, and dropping the table drops it too.
constexpr std::string_view passage_meeting_index =
    "CREATE INDEX IF NOT EXISTS passages_meeting ON passages_content(c1);";

std::string schema_batch() {
    std::string s = "\n";
    s += "DROP TABLE IF EXISTS meetings; DROP TABLE IF EXISTS participants; DROP TABLE IF EXISTS items; "
         "DROP TABLE IF EXISTS passages;\n";
    s += "CREATE TABLE meetings(id TEXT PRIMARY KEY, started REAL, title TEXT, app TEXT, minutes REAL, "
         "left_out INTEGER, summary TEXT, stamp REAL);\n";
    s += "CREATE TABLE participants(meeting TEXT, label TEXT, person TEXT, name TEXT, source TEXT, seconds REAL);\n";
    s += "CREATE INDEX participants_person ON participants(person);\n";
    s += "CREATE TABLE items(id TEXT PRIMARY KEY, meeting TEXT, kind TEXT, owner_label TEXT, owner_person TEXT, "
         "to_people TEXT, text TEXT,\n                   due_said TEXT, due REAL, topic TEXT, quote TEXT, at REAL, "
         "confidence TEXT, done INTEGER);\n";
    s += "CREATE INDEX items_meeting ON items(meeting);\n";
    s += "CREATE VIRTUAL TABLE passages USING fts5(text, meeting UNINDEXED, at UNINDEXED, kind UNINDEXED, "
         "tokenize = 'unicode61 remove_diacritics 2');\n";
    s += "INSERT INTO passages(passages, rank) VALUES('secure-delete', 1);";
    s += " PRAGMA user_version = " + std::to_string(memory_index_schema_version) + ";";
    return s;
}

double whole_millis_seconds(const UtcDateTime& t) {
    const double ms = static_cast<double>(t.days) * 86'400'000.0 + static_cast<double>(t.second) * 1000.0 +
                      static_cast<double>(t.nanos / 1'000'000U);
    return ms / 1000.0;
}

bool space_at(std::string_view text, std::size_t k) {
    return u_isUWhiteSpace(static_cast<UChar32>(memory_detail::char_at(text, k).first)) != 0;
}

// Unicode-aware blankness for names: trimmed of every white-space character.
bool blank_name(std::string_view s) {
    for (std::size_t k = 0; k < s.size();) {
        if (!space_at(s, k)) return false;
        k += memory_detail::char_at(s, k).second;
    }
    return true;
}

template <class... Args>
kit::sql::Result<void> run(Database& db, std::string_view sql, const Args&... args) {
    auto st = db.prepare_cached(sql);
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind_all(args...); !b) return std::unexpected(b.error());
    return st->run();
}

void rollback_if_open(Database& db) {
    if (sqlite3_get_autocommit(db.handle()) == 0) (void)db.exec("ROLLBACK");
}

template <class F>
IndexResult<void> retry_while_busy(F&& step) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(5000);
    while (true) {
        auto r = step();
        if (r || !r.error().busy() || std::chrono::steady_clock::now() >= deadline) return r;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

IndexResult<std::int64_t> schema_version(Database& db) {
    auto version = db.prepare("PRAGMA user_version");
    if (!version) return std::unexpected(sql_error(version.error()));
    auto row = version->step();
    if (!row) return std::unexpected(sql_error(row.error()));
    if (!*row || version->column_type(0) != kit::sql::ColumnType::Integer)
        return std::unexpected(MemoryIndexError{MemoryIndexError::Kind::sqlite, "user_version: no integer row", 0, 0});
    return version->column_int64(0);
}

// The current schema with the passage index in place.
IndexResult<bool> schema_ready(Database& db) {
    auto version = schema_version(db);
    if (!version) return std::unexpected(version.error());
    if (*version != memory_index_schema_version) return false;
    auto st = db.prepare("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name = 'passages_meeting'");
    if (!st) return std::unexpected(sql_error(st.error()));
    auto row = st->step();
    if (!row) return std::unexpected(sql_error(row.error()));
    return *row && st->column_int64(0) == 1;
}

// Inside the caller's transaction.
IndexResult<void> make_schema(Database& db) {
    auto version = schema_version(db);
    if (!version) return std::unexpected(version.error());
    if (*version != memory_index_schema_version) {
        if (auto ok = db.exec(schema_batch()); !ok) return std::unexpected(sql_error(ok.error()));
    }
    if (auto ok = db.exec(passage_meeting_index); !ok) return std::unexpected(sql_error(ok.error()));
    return {};
}

kit::sql::Result<void> write_rows(Database& db, const Meeting& m, const std::vector<Person>& people,
                                  const ForgottenNameFilter& forgotten, const CallTitles& titles, double stamp,
                                  double now, bool replace_passages) {
    const bool left_out = m.left_out.value_or(false);
    bool delete_passages = replace_passages;
    if (!delete_passages) {
        auto st = db.prepare_cached("SELECT left_out FROM meetings WHERE id = ?");
        if (!st) return std::unexpected(st.error());
        if (auto b = st->bind(1, m.id); !b) return std::unexpected(b.error());
        auto row = st->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) {
            delete_passages = true;
        } else {
            const auto stored = st->column_optional_int64(0);
            delete_passages = (stored && *stored != 0) != left_out;
        }
        st->reset();
    }
    if (auto d = index_delete_meeting_rows(db, m.id, delete_passages); !d) return d;

    std::string title;
    if (m.notes) title = resolve_speaker_labels(m, m.notes->title, "Me");
    else if (m.event) title = *m.event;
    else if (!m.app.empty()) title = fill_call_on(titles.call_on, m.app);
    else title = titles.untitled;
    std::optional<std::string> summary;
    if (m.notes && !m.notes->summary.empty()) summary = resolve_speaker_labels(m, m.notes->summary.front(), "Me");
    const double started = whole_millis_seconds(m.started_at);
    const double end = m.ended_at ? whole_millis_seconds(*m.ended_at) : now;
    const double minutes = (end - started) / 60.0;
    if (auto r = run(db, "INSERT INTO meetings VALUES(?, ?, ?, ?, ?, ?, ?, ?)", m.id, started, title, m.app, minutes,
                     left_out ? 1 : 0, summary, stamp);
        !r)
        return r;
    if (left_out) return {};

    for (const IndexParticipant& p : index_participants(m, people, forgotten, titles.known_voice)) {
        if (auto r = run(db, "INSERT INTO participants VALUES(?, ?, ?, ?, ?, ?)", m.id, p.label, p.person, p.name,
                         p.source, p.seconds);
            !r)
            return r;
    }
    if (m.notes) {
        for (std::size_t n = 0; n < m.notes->actions.size(); ++n) {
            const Action& a = m.notes->actions[n];
            std::optional<std::string> owner_person;
            if (a.owner == "Me") {
                owner_person = "me";
            } else if (m.voices) {
                for (const Voice& v : *m.voices)
                    if (v.label == a.owner) {
                        owner_person = v.person;
                        break;
                    }
            }
            if (auto r = run(db,
                             "INSERT INTO items(id, meeting, kind, owner_label, owner_person, text, done) "
                             "VALUES(?, ?, 'action', ?, ?, ?, ?)",
                             m.id + "/a" + std::to_string(n), m.id, a.owner, owner_person,
                             resolve_speaker_labels(m, a.task, "Me"), a.done.value_or(false) ? 1 : 0);
                !r)
                return r;
        }
        for (std::size_t n = 0; n < m.notes->decisions.size(); ++n) {
            if (auto r = run(db, "INSERT INTO items(id, meeting, kind, text) VALUES(?, ?, 'decision', ?)",
                             m.id + "/d" + std::to_string(n), m.id,
                             resolve_speaker_labels(m, m.notes->decisions[n], "Me"));
                !r)
                return r;
        }
    }
    if (delete_passages) {
        // Each passage takes a rowid below every other, so the newest come
        // first in rowid order: the search walks its matches newest first,
        // and FTS5 walks a list forwards at half the cost of backwards.
        for (const IndexPassage& p : index_passages(m, 60.0)) {
            if (auto r = run(db,
                             "INSERT INTO passages(rowid, text, meeting, at, kind) "
                             "VALUES((SELECT coalesce(min(id), 0) - 1 FROM passages_content), ?, ?, ?, ?)",
                             p.text, m.id, p.at, p.kind);
                !r)
                return r;
        }
    }
    return {};
}

// Words of a search: maximal runs of letters (L*), marks (M*) and numbers
// (N*); everything else separates them.
bool word_char(char32_t c) {
    const auto mask = U_GET_GC_MASK(static_cast<UChar32>(c));
    return (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

}  // namespace


bool MemoryIndexError::busy() const {
    return kind == Kind::sqlite && ((sqlite_code & 0xFF) == SQLITE_BUSY || (sqlite_code & 0xFF) == SQLITE_LOCKED);
}

std::string memory_index_error_text(const MemoryIndexError& e) {
    switch (e.kind) {
        case MemoryIndexError::Kind::no_index: return "no index at " + e.detail;
        case MemoryIndexError::Kind::schema:
            return "index schema " + std::to_string(e.schema) + ", this reader knows " +
                   std::to_string(memory_index_schema_version);
        case MemoryIndexError::Kind::sqlite: return "sqlite: " + e.detail;
        case MemoryIndexError::Kind::io: return "io: " + e.detail;
        case MemoryIndexError::Kind::json: return "json: " + e.detail;
    }
    return e.detail;
}

MemoryIndex::MemoryIndex(std::filesystem::path root, CallTitles titles, kit::sql::Database db)
    : root_(std::move(root)), titles_(std::move(titles)), lock_(std::make_unique<std::mutex>()), db_(std::move(db)) {}

std::filesystem::path MemoryIndex::path() const { return memory_index_path(root_); }

std::filesystem::path memory_index_path(const std::filesystem::path& support) {
    return memory_dir(support) / "index.sqlite";
}

IndexResult<MemoryIndex> open_memory_index(const std::filesystem::path& support, CallTitles titles) {
    const std::filesystem::path path = memory_index_path(support);
    if (auto made = ensure_private_dir(path.parent_path()); !made)
        return std::unexpected(MemoryIndexError{MemoryIndexError::Kind::io, made.error().message, 0, 0});
    // Private before SQLite sees it, so the index is never readable by
    // others even for a moment.
    if (auto made = create_private_file(path); !made)
        return std::unexpected(MemoryIndexError{MemoryIndexError::Kind::io, made.error().message, 0, 0});
    auto db = Database::open(path, {.read_only = false, .create = true, .busy_timeout_ms = 5000, .statement_cache = 16});
    if (!db) return std::unexpected(sql_error(db.error()));
    // Switching a new file to WAL and reading the schema take locks for
    // which SQLite does not always wait (another program opening the same
    // new file at the same moment): those steps are tried again for up to
    // the busy time-out.
    auto setup = retry_while_busy([&]() -> IndexResult<void> {
        if (auto ok = db->exec(connection_pragmas); !ok) return std::unexpected(sql_error(ok.error()));
        // Two programs may open a new index at the same moment: the schema
        // is made under the write lock, after reading the version again, so
        // one never drops the tables the other has just made and filled.
        auto ready = schema_ready(*db);
        if (!ready) return std::unexpected(ready.error());
        if (*ready) return {};
        if (auto b = db->exec("BEGIN IMMEDIATE"); !b) return std::unexpected(sql_error(b.error()));
        auto made = make_schema(*db);
        if (made) {
            if (auto c = db->exec("COMMIT"); !c) made = std::unexpected(sql_error(c.error()));
        }
        rollback_if_open(*db);
        return made;
    });
    if (!setup) return std::unexpected(setup.error());
    if (auto ok = register_search_functions(*db); !ok) return std::unexpected(ok.error());
    return MemoryIndex(support, std::move(titles), std::move(*db));
}

kit::sql::Result<void> index_delete_meeting_rows(Database& db, std::string_view meeting_id, bool delete_passages) {
    if (auto r = run(db, "DELETE FROM meetings WHERE id = ?", meeting_id); !r) return r;
    if (auto r = run(db, "DELETE FROM participants WHERE meeting = ?", meeting_id); !r) return r;
    if (auto r = run(db, "DELETE FROM items WHERE meeting = ?", meeting_id); !r) return r;
    if (delete_passages) {
        // `meeting` is an unindexed column of the full-text table: matching
        // it directly reads every passage of every meeting. The rows are
        // found through the index on the table's content instead.
        return run(db, "DELETE FROM passages WHERE rowid IN (SELECT id FROM passages_content WHERE c1 = ?)",
                   meeting_id);
    }
    return {};
}

IndexResult<void> index_remove_meeting(MemoryIndex& index, std::string_view meeting_id) {
    return index.with_connection([&](Database& db) -> IndexResult<void> {
        if (auto b = db.exec("BEGIN IMMEDIATE"); !b) return std::unexpected(sql_error(b.error()));
        kit::sql::Result<void> r = index_delete_meeting_rows(db, meeting_id, true);
        if (r) r = db.exec("COMMIT");
        rollback_if_open(db);
        if (!r) return std::unexpected(sql_error(r.error()));
        return {};
    });
}

IndexResult<void> index_write_meeting(MemoryIndex& index, const Meeting& meeting, const std::vector<Person>& people,
                                      const ForgottenNameFilter& forgotten, double stamp, double now,
                                      bool replace_passages) {
    return index.with_connection([&](Database& db) -> IndexResult<void> {
        if (auto b = db.exec("BEGIN IMMEDIATE"); !b) return std::unexpected(sql_error(b.error()));
        kit::sql::Result<void> r =
            write_rows(db, meeting, people, forgotten, index.titles(), stamp, now, replace_passages);
        if (r) r = db.exec("COMMIT");
        rollback_if_open(db);
        if (!r) return std::unexpected(sql_error(r.error()));
        return {};
    });
}

IndexResult<bool> index_meeting_from_disk(MemoryIndex& index, std::string_view meeting_id, double now) {
    auto meeting = load_meeting(index.root(), meeting_id);
    if (!meeting) return false;
    const ForgottenNameFilter filter = forgotten_name_filter(load_forgotten(index.root()));
    const double stamp = file_mtime_seconds(meeting_dir(index.root(), meeting_id) / "meeting.json");
    const std::vector<Person> people = load_people(index.root());
    if (auto w = index_write_meeting(index, *meeting, people, filter, stamp, now, true); !w)
        return std::unexpected(w.error());
    return true;
}

IndexResult<bool> index_meeting_by_id(MemoryIndex& index, std::string_view meeting_id, double now) {
    auto meeting = load_meeting(index.root(), meeting_id);
    if (!meeting) return false;
    if (meeting->status == MeetingStatus::recording || meeting->status == MeetingStatus::processing) return false;
    return index_meeting_from_disk(index, meeting_id, now);
}

IndexResult<RebuildCounts> rebuild_memory_index(MemoryIndex& index, double now) {
    RebuildCounts counts;
    std::set<std::string> written;
    if (auto listing = DirListing::open(index.root() / "Meetings")) {
        std::vector<std::string> ids;
        while (auto name = listing->next_dir_entry_name()) ids.push_back(std::move(*name));
        std::sort(ids.begin(), ids.end());
        for (const std::string& id : ids) {
            auto done = index_meeting_by_id(index, id, now);
            if (!done) return std::unexpected(done.error());
            if (*done) {
                written.insert(id);
                ++counts.written;
            }
        }
    }
    auto stored = index.with_connection([](Database& db) -> IndexResult<std::set<std::string>> {
        std::set<std::string> ids;
        for (std::string_view sql : {"SELECT id FROM meetings", "SELECT DISTINCT meeting FROM passages",
                                     "SELECT DISTINCT meeting FROM participants", "SELECT DISTINCT meeting FROM items"}) {
            auto st = db.prepare(sql);
            if (!st) return std::unexpected(sql_error(st.error()));
            while (true) {
                auto row = st->step();
                if (!row) return std::unexpected(sql_error(row.error()));
                if (!*row) break;
                if (!st->is_null(0)) ids.insert(st->column_text(0));
            }
        }
        return ids;
    });
    if (!stored) return std::unexpected(stored.error());
    for (const std::string& id : *stored) {
        if (written.contains(id)) continue;
        if (auto r = index_remove_meeting(index, id); !r) return std::unexpected(r.error());
        ++counts.removed;
    }
    return counts;
}

std::string fill_call_on(std::string_view pattern, std::string_view app) {
    std::string out;
    std::size_t k = 0;
    while (k < pattern.size()) {
        const std::size_t pct = pattern.find('%', k);
        if (pct == std::string_view::npos) {
            out.append(pattern.substr(k));
            break;
        }
        out.append(pattern.substr(k, pct - k));
        const std::string_view rest = pattern.substr(pct);
        if (rest.starts_with("%@")) {
            out.append(app);
            k = pct + 2;
        } else if (rest.starts_with("%1$@")) {
            out.append(app);
            k = pct + 4;
        } else if (rest.starts_with("%%")) {
            out += '%';
            k = pct + 2;
        } else {
            out += '%';
            k = pct + 1;
        }
    }
    return out;
}

std::vector<IndexParticipant> index_participants(const Meeting& m, const std::vector<Person>& people,
                                                 const ForgottenNameFilter& forgotten, std::string_view known_voice) {
    std::map<std::string, double> seconds;
    if (m.turns) {
        for (const Turn& t : *m.turns) {
            double asides = 0.0;
            for (const Aside& a : t.asides) {
                const double len = std::max(0.0, a.end - a.start);
                asides += len;
                seconds[a.speaker] += len;
            }
            if (!t.speaker.empty()) seconds[t.speaker] += std::max(0.0, std::max(0.0, t.end - t.start) - asides);
        }
    }
    std::vector<IndexParticipant> rows;
    if (auto me = seconds.find("Me"); me != seconds.end())
        rows.push_back({std::string("Me"), std::string("me"), std::nullopt, "you", me->second});
    std::vector<std::string> named;
    if (m.voices) {
        for (const Voice& v : *m.voices) {
            std::string_view source = "voice";
            if (v.name) {
                if (!v.why) source = "you";
                else if (*v.why == known_voice || *v.why == "Known voice") source = "voice";
                else source = "app";
                named.push_back(fold_name(*v.name));
            }
            const auto it = seconds.find(v.label);
            rows.push_back({v.label, v.person, v.name, source, it == seconds.end() ? 0.0 : it->second});
        }
    }
    if (m.invitees) {
        for (const std::string& invitee : *m.invitees) {
            const std::string folded = fold_name(invitee);
            if (std::find(named.begin(), named.end(), folded) != named.end()) continue;
            if (forgotten && forgotten(invitee)) continue;
            std::optional<std::string> person;
            if (auto p = find_person_by_unique_name(invitee, people)) person = p->id;
            rows.push_back({std::nullopt, std::move(person), invitee, "calendar", 0.0});
        }
    }
    return rows;
}

std::optional<Person> find_person_by_unique_name(std::string_view name, const std::vector<Person>& people) {
    const std::string folded = fold_name(name);
    const Person* found = nullptr;
    for (const Person& p : people) {
        if (fold_name(p.name) != folded) continue;
        if (found != nullptr) return std::nullopt;
        found = &p;
    }
    if (found == nullptr) return std::nullopt;
    return *found;
}

std::string resolve_speaker_labels(const Meeting& m, std::string_view text, std::string_view me_name) {
    std::map<std::string, std::string, std::less<>> names;
    names["Me"] = std::string(me_name);
    if (m.voices)
        for (const Voice& v : *m.voices)
            if (v.name) names[v.label] = *v.name;
    auto usable = [&](std::string_view label) -> const std::string* {
        const auto it = names.find(label);
        if (it == names.end() || blank_name(it->second)) return nullptr;
        return &it->second;
    };
    const bool capitals = text_mostly_capitals(text);
    std::string out;
    out.reserve(text.size());
    std::size_t k = 0;
    while (k < text.size()) {
        const std::string_view rest = text.substr(k);
        if (auto found = parse_bracket_label(rest)) {
            const std::string* name = usable(found->label);
            out += name ? *name : found->label;
            k += found->length;
            continue;
        }
        const bool word_start = k == 0 || !memory_detail::is_alphanumeric(memory_detail::char_before(text, k).first);
        if (word_start) {
            if (auto found = parse_speaker_number_label(rest)) {
                const std::string* name = usable(found->label);
                out += name ? *name : found->label;
                k += found->length;
                continue;
            }
            if (!capitals && match_me_label(text, k)) {
                if (const std::string* name = usable("Me")) {
                    out += *name;
                    k += 2;
                    continue;
                }
            }
        }
        const std::size_t n = memory_detail::char_at(text, k).second;
        out.append(text.substr(k, n));
        k += n;
    }
    return out;
}

std::vector<IndexPassage> index_passages(const Meeting& m, double window_seconds) {
    std::vector<IndexPassage> out;
    if (m.notes) {
        const Notes& n = *m.notes;
        out.push_back({std::nullopt, strip_bracket_marks(n.title), "title"});
        for (const std::string& s : n.summary) out.push_back({std::nullopt, strip_bracket_marks(s), "summary"});
        for (const std::string& d : n.decisions) out.push_back({std::nullopt, strip_bracket_marks(d), "decision"});
        for (const Action& a : n.actions) out.push_back({std::nullopt, strip_bracket_marks(a.task), "action"});
    } else if (m.event) {
        out.push_back({std::nullopt, *m.event, "title"});
    }
    if (m.turns) {
        std::optional<double> window_start;
        std::string text;
        for (const Turn& t : *m.turns) {
            const double diff = window_start ? t.start - *window_start : std::nan("");
            const bool joins = window_start && !std::isnan(diff) && diff < window_seconds;
            if (!joins) {
                if (window_start) out.push_back({window_start, std::move(text), "transcript"});
                window_start = t.start;
                text.clear();
            } else {
                text += ' ';
            }
            text += memory_detail::transcript_line_text(t);
        }
        if (window_start) out.push_back({window_start, std::move(text), "transcript"});
    }
    return out;
}

namespace {

// The words of a search text, in order (see fts_query_from_text).
std::vector<std::string_view> search_words(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t k = 0;
    while (k < text.size()) {
        while (k < text.size() && !word_char(memory_detail::char_at(text, k).first)) k += memory_detail::char_at(text, k).second;
        const std::size_t begin = k;
        while (k < text.size() && word_char(memory_detail::char_at(text, k).first)) k += memory_detail::char_at(text, k).second;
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
    while (true) {
        auto row = st->step();
        if (!row) {
            st->reset();
            return std::unexpected(row.error());
        }
        if (!*row) break;
        terms.push_back(st->column_text(0));
    }
    st->reset();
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
    std::string match;                 // empty: nothing can match
    std::optional<std::int64_t> group;  // first phrase of the prefix's terms
};

// `term`: the typed term of the last word when it is a prefix
// (typed_term), none for whole words.
kit::sql::Result<PassageQuery> passage_query(Database& db, const std::vector<std::string_view>& words,
                                             bool prefix_last, const std::optional<std::string>& term) {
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
        if (auto b = st->bind_all(query->match, wanted, std::max<std::int64_t>(wanted, search_candidates), query->group);
            !b)
            return std::unexpected(sql_error(b.error()));
        while (true) {
            auto row = st->step();
            if (!row) {
                st->reset();
                return std::unexpected(sql_error(row.error()));
            }
            if (!*row) break;
            hits.push_back(hit_from(*st, 0));
        }
        st->reset();
        return hits;
    });
}

}  // namespace vobi
