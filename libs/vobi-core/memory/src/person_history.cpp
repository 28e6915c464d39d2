// The People views' readers over the meeting index: one person's calls and
// open action items, the meetings left out of memory, and the log
// checkpoint after an edit.

#include "vobi-core/memory/person_history.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <system_error>

#include <sqlite3.h>

#include "memory_index_detail.hpp"
#include "vobi-core/records/atomic_file.hpp"
#include "vobi-core/records/log.hpp"
#include "vobi-core/records/meeting_store.hpp"
#include "vobi-core/records/prefs.hpp"
#include "vobi-core/records/speaker_labels.hpp"

namespace vobi {

namespace {

using memory_detail::sql_error;

// Grouping by meeting gives one row per call, with the seconds of the person's rows in it added
// up. read_calls takes the columns by position, so a change of their order has to be made there
// too.
constexpr std::string_view calls_together_sql =
    "SELECT meetings.id, meetings.title, meetings.started, meetings.summary, SUM(participants.seconds)\n"
    "         FROM participants JOIN meetings ON meetings.id = participants.meeting\n"
    "         WHERE participants.person = ? AND meetings.left_out = 0 GROUP BY meetings.id ORDER BY "
    "meetings.started DESC";

// An item is open between the two when it is an action not done, in a call
// kept in memory, owed by the person, or owed by the user in a call the
// person took part in.
constexpr std::string_view open_items_sql =
    "SELECT items.meeting, meetings.title, meetings.started, items.text, items.owner_person, items.id, "
    "items.owner_label\n"
    "         FROM items JOIN meetings ON meetings.id = items.meeting\n"
    "         WHERE items.kind = 'action' AND items.done = 0 AND meetings.left_out = 0\n"
    "           AND (items.owner_person = ?1 OR (items.owner_person = 'me' AND items.meeting IN (SELECT meeting "
    "FROM participants WHERE person = ?1)))\n"
    "         ORDER BY meetings.started DESC";

// Tests the same mark that keeps a meeting out of the two queries above.
constexpr std::string_view left_out_sql = "SELECT id FROM meetings WHERE left_out <> 0 ORDER BY started DESC";

// Turns NULL into an empty text for fields that have no missing state; where the difference
// matters, the readers use column_optional_text.
std::string text_or_empty(const kit::sql::Statement& st, int column) {
    return st.is_null(column) ? std::string() : st.column_text(column);
}

double number_or_zero(const kit::sql::Statement& st, int column) {
    return st.is_null(column) ? 0.0 : st.column_double(column);
}

// Appends to `out` row by row, so a query that fails midway leaves it partly filled; read_history
// then returns the error and drops it.
IndexResult<void> read_calls(kit::sql::Database& db, std::string_view person_id, PersonHistory& out) {
    auto read = kit::sql::for_each_row(
        db, calls_together_sql,
        [&](const kit::sql::Statement& st) {
            // The fields do not follow the column order: the summary, column 3, comes before the
            // start time, column 2.
            out.calls.push_back(CallTogether{text_or_empty(st, 0), text_or_empty(st, 1), st.column_optional_text(3),
                                             number_or_zero(st, 2)});
            // A total over the calls: rows of 60 and 90 seconds give 150. A sum that is NULL adds
            // nothing.
            out.seconds += number_or_zero(st, 4);
        },
        person_id);
    if (!read) return std::unexpected(sql_error(read.error()));
    return {};
}

IndexResult<void> read_open_items(kit::sql::Database& db, std::string_view person_id, PersonHistory& out) {
    auto read = kit::sql::for_each_row(
        db, open_items_sql,
        [&](const kit::sql::Statement& st) {
            OpenItem item{text_or_empty(st, 0), text_or_empty(st, 1),       text_or_empty(st, 3),
                          text_or_empty(st, 5), st.column_optional_text(6), st.column_optional_text(4),
                          number_or_zero(st, 2)};
            // The query returns items owed by the person or by "me", so one that is not the user's
            // own is the person's. The first test guards the dereference of an owner that may be
            // unset.
            const bool mine = item.owner_person && *item.owner_person == "me";
            (mine ? out.yours : out.theirs).push_back(std::move(item));
        },
        person_id);
    if (!read) return std::unexpected(sql_error(read.error()));
    return {};
}

}  // namespace

namespace {

// Serves both public readers: collects the rows under the index's lock, then puts the user's name
// into the texts of the result.
IndexResult<PersonHistory> read_history(MemoryIndex& index, std::string_view person_id, std::string_view person_name,
                                        std::string_view me, bool with_items) {
    PersonHistory out{std::string(person_id), std::string(person_name), {}, {}, {}, 0.0};
    // Both queries under one hold of the lock, so no other thread of this
    // process uses the connection between them.
    auto read = index.with_connection([&](kit::sql::Database& db) -> IndexResult<void> {
        if (auto calls = read_calls(db, person_id, out); !calls) return calls;
        // Without items both lists stay empty, and the second query is not run.
        if (!with_items) return {};
        return read_open_items(db, person_id, out);
    });
    if (!read) return std::unexpected(read.error());
    // Just the user's own label is mapped here. The name is put in on the way out, so the stored
    // texts can keep the label when the user's name changes. This runs after the lock is given
    // back, as it works on `out` alone.
    const LabelNames names{{std::string(me_label), std::string(me)}};
    auto clean = [&](std::string& text) { text = replace_speaker_labels(names, text); };
    for (CallTogether& call : out.calls) {
        clean(call.title);
        // A call without a summary stays without one, instead of getting an empty text.
        if (call.summary) clean(*call.summary);
    }
    // Pointers, so that the loop edits the lists inside `out` and not copies of them.
    for (auto* list : {&out.theirs, &out.yours}) {
        for (OpenItem& item : *list) {
            clean(item.meeting_title);
            clean(item.text);
        }
    }
    return out;
}

}  // namespace

IndexResult<PersonHistory> memory_index_person_history(MemoryIndex& index, std::string_view person_id,
                                                       std::string_view person_name, std::string_view me) {
    return read_history(index, person_id, person_name, me, true);
}

// The empty item lists in this result mean that items were not asked for, not that none are open.
IndexResult<PersonHistory> memory_index_calls_together(MemoryIndex& index, std::string_view person_id,
                                                       std::string_view person_name, std::string_view me) {
    return read_history(index, person_id, person_name, me, false);
}

IndexResult<std::vector<std::string>> memory_index_left_out_meetings(MemoryIndex& index) {
    return index.with_connection([](kit::sql::Database& db) -> IndexResult<std::vector<std::string>> {
        std::vector<std::string> ids;
        auto read = kit::sql::for_each_row(db, left_out_sql, [&](const kit::sql::Statement& st) {
            // A row without an id names no meeting and is passed over.
            if (!st.is_null(0)) ids.push_back(st.column_text(0));
        });
        if (!read) return std::unexpected(sql_error(read.error()));
        return ids;
    });
}

// TRUNCATE copies the log's pages into the database file and, if no other connection hinders it,
// cuts the "-wal" file to zero length. An error is returned only when the statement itself fails.
IndexResult<void> checkpoint_memory_index(MemoryIndex& index) {
    return index.with_connection([](kit::sql::Database& db) -> IndexResult<void> {
        // The pragma's result row (whether other readers held it up) is not
        // looked at: the log is folded back as far as they allow.
        if (auto ok = db.exec("PRAGMA wal_checkpoint(TRUNCATE)"); !ok) return std::unexpected(sql_error(ok.error()));
        return {};
    });
}

void memory_index_delete_files(const std::filesystem::path& support) {
    // No support folder names no index: never one relative to the working
    // directory.
    if (support.empty()) return;
    const std::filesystem::path path = memory_index_path(support);
    // The suffixes are added to the file name: the database, its write-ahead log and its
    // shared-memory file. They go together, because an old log must not be left beside a new
    // database. A file that is not there is no error, and each removal has its own code, so one
    // failure does not stop the others.
    for (const char* suffix : {"", "-wal", "-shm"}) {
        std::error_code ec;
        std::filesystem::remove(path.string() + suffix, ec);
    }
}

// Opens the index, or deletes its files and tries once more; the error of the second try goes to
// the caller. An index made anew has no stamps, so the next memory_index_sync_meetings fills it
// from the meeting folders.
IndexResult<MemoryIndex> memory_index_open_or_reset(const std::filesystem::path& support, CallTitles titles) {
    // One opening or reset at a time in this process. SQLite tells its
    // connections' shared-memory files apart by the database file's inode,
    // and its locks do not part two threads of one process: a thread that
    // made the index anew while another still opened the old one would let
    // both map one "-shm" file, and the second would truncate it under the
    // first (a bus error in the first's next read).
    static std::mutex opening;
    // Held until the function returns, so the first open, the deletion and the second open count
    // as one step. The mutex is shared by calls for different support folders too.
    const std::lock_guard guard(opening);
    if (auto index = open_memory_index(support, titles)) return index;
    memory_index_delete_files(support);
    // The titles are moved only here, because the first open must leave them usable for this one.
    return open_memory_index(support, std::move(titles));
}

IndexResult<std::map<std::string, double, std::less<>>> memory_index_stamps(MemoryIndex& index) {
    using Stamps = std::map<std::string, double, std::less<>>;
    return index.with_connection([](kit::sql::Database& db) -> IndexResult<Stamps> {
        Stamps stamps;
        auto read = kit::sql::for_each_row(db, "SELECT id, stamp FROM meetings", [&](const kit::sql::Statement& st) {
            // A NULL stamp reads as 0, so the sync writes that meeting again unless its file's
            // time is 0 as well.
            stamps[text_or_empty(st, 0)] = number_or_zero(st, 1);
        });
        if (!read) return std::unexpected(sql_error(read.error()));
        return stamps;
    });
}

// Brings the index in line with the meeting folders: rows without a folder go first, then meetings
// whose file time differs from the stored stamp are written. With stamps a=10 and b=20 and folders
// a at 10 and c at 30, b is removed, a is skipped, c is written, and the result is 1. Removals are
// not counted.
IndexResult<std::size_t> memory_index_sync_meetings(MemoryIndex& index, double now, std::stop_token stop) {
    const std::filesystem::path& support = index.root();
    const std::vector<Person> people = load_people(support);
    // A damaged list of forgotten names ends the sync before the index is touched, since writing
    // without the filter could bring those names back.
    auto forgotten = load_forgotten_trusted(support);
    if (!forgotten)
        return std::unexpected(MemoryIndexError{MemoryIndexError::Kind::json, forgotten.error().message, 0, 0});
    const ForgottenNameFilter filter = forgotten_name_filter(std::move(*forgotten));
    std::vector<std::string> names = meeting_folder_ids(support);
    // binary_search below needs sorted names; unsorted, it could miss a folder and remove its
    // meeting from the index.
    std::sort(names.begin(), names.end());
    auto stamps = memory_index_stamps(index);
    if (!stamps) return std::unexpected(stamps.error());
    for (const auto& [id, stamp] : *stamps) {
        if (stop.stop_requested()) return 0;
        // `stamps` is a copy of the table, so removing rows from the index does not disturb this
        // loop.
        if (std::binary_search(names.begin(), names.end(), id)) continue;
        if (auto r = index_remove_meeting(index, id); !r) return std::unexpected(r.error());
    }
    std::size_t written = 0;
    for (const std::string& name : names) {
        if (stop.stop_requested()) break;
        // Taken before the meeting is loaded. If the file is changed in between, the older time is
        // stored, and the next pass sees a difference and writes the meeting again; taken
        // afterwards, it could hide that change.
        const double stamp = file_mtime_seconds(meeting_dir(support, name) / "meeting.json");
        // Compared for equality, not for newer, so a file put back with an earlier time is written
        // again too.
        if (auto known = stamps->find(name); known != stamps->end() && known->second == stamp) continue;
        // A meeting that cannot be loaded, or is still being recorded or processed, stores no new
        // stamp, so a later pass looks at it again. Rows it already has in the index stay as they
        // are.
        auto meeting = load_meeting(support, name);
        if (!meeting || meeting->status == MeetingStatus::recording || meeting->status == MeetingStatus::processing)
            continue;
        if (auto w = index_write_meeting(index, *meeting, people, filter, stamp, now, true); !w)
            return std::unexpected(w.error());
        ++written;
    }
    // After a stop this is the number written so far; the meetings not reached keep their old
    // stamps and are taken up by a later pass.
    return written;
}

namespace {

// The names SQLite's access layer gives the classes of its result codes.
std::string_view sqlite_code_class(int code) {
    // The low byte of an extended code is its primary code: SQLITE_IOERR_READ is 266, and 266 &
    // 0xFF is 10, SQLITE_IOERR. All variants of one failure thus share a word.
    switch (code & 0xFF) {
        case SQLITE_INTERNAL:
            return "InternalMalfunction";
        case SQLITE_PERM:
            return "PermissionDenied";
        case SQLITE_ABORT:
            return "OperationAborted";
        case SQLITE_BUSY:
            return "DatabaseBusy";
        case SQLITE_LOCKED:
            return "DatabaseLocked";
        case SQLITE_NOMEM:
            return "OutOfMemory";
        case SQLITE_READONLY:
            return "ReadOnly";
        case SQLITE_INTERRUPT:
            return "OperationInterrupted";
        case SQLITE_IOERR:
            return "SystemIoFailure";
        case SQLITE_CORRUPT:
            return "DatabaseCorrupt";
        case SQLITE_NOTFOUND:
            return "NotFound";
        case SQLITE_FULL:
            return "DiskFull";
        case SQLITE_CANTOPEN:
            return "CannotOpen";
        case SQLITE_PROTOCOL:
            return "FileLockingProtocolFailed";
        case SQLITE_SCHEMA:
            return "SchemaChanged";
        case SQLITE_TOOBIG:
            return "TooBig";
        case SQLITE_CONSTRAINT:
            return "ConstraintViolation";
        case SQLITE_MISMATCH:
            return "TypeMismatch";
        case SQLITE_MISUSE:
            return "ApiMisuse";
        case SQLITE_NOLFS:
            return "NoLargeFileSupport";
        case SQLITE_AUTH:
            return "AuthorizationForStatementDenied";
        case SQLITE_RANGE:
            return "ParameterOutOfRange";
        case SQLITE_NOTADB:
            return "NotADatabase";
        // Codes without a case of their own end here, the general SQLITE_ERROR among them.
        default:
            return "Unknown";
    }
}

}  // namespace

// Gives a short word for the log, made from the kind and its code and not from a message: schema 7
// becomes "schema#7", and SQLite code 266 "sqlite#SystemIoFailure".
std::string memory_index_error_word(const MemoryIndexError& error) {
    switch (error.kind) {
        case MemoryIndexError::Kind::no_index:
            return "missing";
        case MemoryIndexError::Kind::schema:
            return "schema#" + std::to_string(error.schema);
        case MemoryIndexError::Kind::sqlite:
            // 0: a check of the access layer's own, not a code of SQLite's.
            if (error.sqlite_code == 0) return "sqlite";
            return "sqlite#" + std::string(sqlite_code_class(error.sqlite_code));
        case MemoryIndexError::Kind::io:
            return log_error_text(error.os);
        case MemoryIndexError::Kind::json:
            return "json";
    }
    // Reached only by a value that is none of the kinds handled above.
    return "sqlite";
}

// No value means that memory is switched off or that the pass failed; 0 means that it ran and had
// nothing to write. With memory off, the index is neither opened nor created.
std::optional<std::size_t> memory_index_background_pass(const std::filesystem::path& support, double now) {
    if (load_prefs_without_key(support).memory == false) return std::nullopt;
    // The steady clock does not jump when the system time is set, so the logged duration stays
    // meaningful.
    const auto started = std::chrono::steady_clock::now();
    // Called on the spot, so that a failed open and a failed sync reach the same log line below.
    // The index belongs to this lambda and is gone before anything is logged.
    auto count = [&]() -> IndexResult<std::size_t> {
        auto index = memory_index_open_or_reset(support, default_call_titles());
        if (!index) return std::unexpected(index.error());
        return memory_index_sync_meetings(*index, now);
    }();
    if (!count) {
        append_log_line(support, "memory", {{"index", memory_index_error_word(count.error())}});
        return std::nullopt;
    }
    // A pass that wrote nothing leaves no line, so repeated passes do not fill the log.
    if (*count > 0) {
        const auto elapsed = std::chrono::steady_clock::now() - started;
        const auto ms =
            std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
        append_log_line(support, "memory", {{"indexed", *count}, {"ms", ms}});
    }
    return *count;
}

}  // namespace vobi
