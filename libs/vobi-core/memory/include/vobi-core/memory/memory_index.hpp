#pragma once
// The meeting index: memory/index.sqlite under the support folder, a
// disposable SQLite database (WAL, FTS5 with secure-delete) that makes past
// meetings searchable. Everything in it derives from the meeting folders,
// people.json and memory/forgotten.json, so it can be deleted and rebuilt at
// any time (`rebuild_memory_index`).
//
//   - opening: creates memory/ (0700) and the file (0600), sets the
//     connection up and (re)creates the schema when its version is not 1;
//   - writing one meeting: its `meetings` row, participants with speaking
//     time, decisions and actions, and full-text passages, replaced in one
//     BEGIN IMMEDIATE transaction;
//   - searching: user text becomes a full-text query of quoted terms, so no
//     user text changes the query's syntax; every match is ranked by BM25
//     and the best come back with their matches marked.
//
// Every value reaches SQL as a bound parameter. One `MemoryIndex` may be
// shared between threads: a lock serialises its connection. Several
// processes may write the same file; a busy database is waited on for up to
// 5000 ms.

#include "vobi-core/records/meeting_utils.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <kit-sql/sqlite.hpp>

#include "vobi-core/records/meeting.hpp"
#include "vobi-core/memory/memory_names.hpp"
#include "vobi-core/memory/memory_people.hpp"

namespace vobi {

inline constexpr std::int64_t memory_index_schema_version = 1;

struct MemoryIndexError {
    enum class Kind : std::uint8_t { no_index, schema, sqlite, io, json };
    Kind kind = Kind::sqlite;
    std::string detail;        // path (no_index) or the underlying error's text
    std::int64_t schema = 0;   // schema
    int sqlite_code = 0;       // sqlite: SQLite's extended result code
    std::error_code os = {};   // io: the operating system's error, when it gave one
    bool busy() const;         // another connection held the database too long
    bool interrupted() const;  // a stop asked for ended the statement
    bool operator==(const MemoryIndexError&) const = default;
};
std::string memory_index_error_text(const MemoryIndexError& error);

template <class T>
using IndexResult = std::expected<T, MemoryIndexError>;

class MemoryIndex {
public:
    const std::filesystem::path& root() const { return root_; }
    const CallTitles& titles() const { return titles_; }
    std::filesystem::path path() const;

    // Runs `f(Database&)` with the connection's lock held.
    template <class F>
    auto with_connection(F&& f) {
        const std::lock_guard guard(*lock_);
        return f(db_);
    }

private:
    friend IndexResult<MemoryIndex> open_memory_index(const std::filesystem::path& support, CallTitles titles);
    MemoryIndex(std::filesystem::path root, CallTitles titles, kit::sql::Database db);

    std::filesystem::path root_;
    CallTitles titles_;
    std::unique_ptr<std::mutex> lock_;
    kit::sql::Database db_;
};

std::filesystem::path memory_index_path(const std::filesystem::path& support);

IndexResult<MemoryIndex> open_memory_index(const std::filesystem::path& support, CallTitles titles);

// Removes every row of the meeting, passages included, in one transaction.
IndexResult<void> index_remove_meeting(MemoryIndex& index, std::string_view meeting_id);

// --- Writing ---------------------------------------------------------------------

// Replaces the meeting's rows. `stamp` is meeting.json's modification time;
// `now` stands in for a missing end. Passages are rewritten when asked, for
// a new meeting, or when its left-out state changed.
IndexResult<void> index_write_meeting(MemoryIndex& index, const Meeting& meeting, const std::vector<Person>& people,
                                      const ForgottenNameFilter& forgotten, double stamp, double now,
                                      bool replace_passages);
// Loads Meetings/<id>/meeting.json, people.json and forgotten.json and writes
// the meeting with all its passages; false when the meeting does not load. A
// damaged forgotten.json is an error (json): nothing is written.
IndexResult<bool> index_meeting_from_disk(MemoryIndex& index, std::string_view meeting_id, double now);
// As above, but false for a meeting still recording or processing.
IndexResult<bool> index_meeting_by_id(MemoryIndex& index, std::string_view meeting_id, double now);

struct RebuildCounts {
    std::size_t written = 0;
    std::size_t removed = 0;
};
// Brings the index in line with the meeting folders: every ready or failed
// meeting is written again, rows of meetings that are gone (or no longer
// load, or are being recorded) are removed.
IndexResult<RebuildCounts> rebuild_memory_index(MemoryIndex& index, double now);

// --- Transcript passages -----------------------------------------------------------

// How far after a chunk's first turn the turns of one transcript passage
// start: about a minute of talk is one search hit.
inline constexpr double transcript_passage_seconds = 60.0;

// The turns of each transcript passage, in order: a chunk takes every next
// turn that starts less than `window_seconds` after the chunk's first turn.
std::vector<std::vector<const Turn*>> transcript_chunks(const Meeting& meeting, double window_seconds);
// The text a turn gives its passage: the woven line of its text and asides,
// or its text as stored when it has none.
std::string turn_index_text(const Turn& turn);

// --- Searching -------------------------------------------------------------------

// A passage as the search finds it: `text` carries U+0001 before and U+0002
// after each matched phrase.
struct SearchHit {
    std::string meeting;
    std::string kind;
    std::optional<double> at;
    std::string text;
};

// The full-text query of a user's search text: each word (a maximal run of
// letters, marks and numbers; everything else only separates words) in
// double quotes, joined by blanks, with "*" after the last so that the word
// being typed matches as a prefix. None when the text holds no word. No
// user text can change the query's syntax.
std::optional<std::string> memory_fts_query(std::string_view text);

// The best `limit` passages for the user's text, best first by BM25 over
// every passage that matches, never one of a meeting left out of memory (or
// of a meeting the index does not hold). A text without words gives none
// without touching the database. A stop asked of `stop` ends a search that
// runs with an error that says so (MemoryIndexError::interrupted).
IndexResult<std::vector<SearchHit>> search_passages(MemoryIndex& index, std::string_view text, std::size_t limit,
                                                    std::stop_token stop = {});

struct TitleAndStart {
    std::string title;              // a NULL title reads as the empty text
    std::optional<double> started;  // seconds since 1970; none where the index holds NULL
    bool operator==(const TitleAndStart&) const = default;
};
// None when the index holds no row for the id.
IndexResult<std::optional<TitleAndStart>> memory_index_title_and_start(MemoryIndex& index, std::string_view id);

}  // namespace vobi
