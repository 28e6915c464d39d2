// Writing the meeting index: a meeting's rows replaced in one transaction,
// from a record or from its folder, and the whole index brought in line
// with the meeting folders.

#include "vobi-core/memory/memory_index.hpp"

#include <algorithm>
#include <set>

#include "memory_index_detail.hpp"
#include "vobi-core/records/atomic_file.hpp"
#include "vobi-core/records/meeting_store.hpp"
#include "vobi-core/records/speaker_labels.hpp"

namespace vobi {

namespace {

using kit::sql::Database;
using memory_detail::sql_error;

// Keeps the index tables in step with the meeting records. A write replaces a meeting's rows:
// write_rows deletes the old ones through index_delete_meeting_rows and inserts the new ones,
// inside the transaction that index_write_meeting opens. index_meeting_from_disk gathers the
// record, people and forgotten names for that write, and index_meeting_by_id first turns away
// meetings still being recorded or processed. rebuild_memory_index sends each listed folder
// through this path, then removes stored ids that it did not write.
double whole_millis_seconds(const UtcDateTime& t) {
    // The integer division cuts nanoseconds down to whole milliseconds before the conversion. Day
    // 1, second 1 and 500'000'000 nanoseconds give 86'401'500 ms, returned as 86401.5.
    const double ms = static_cast<double>(t.days) * 86'400'000.0 + static_cast<double>(t.second) * 1000.0 +
                      static_cast<double>(t.nanos / 1'000'000U);
    return ms / 1000.0;
}

// Arguments are bound in the order of the question marks in the SQL. The first step that fails
// ends the call with its error.
template <class... Args>
kit::sql::Result<void> run(Database& db, std::string_view sql, const Args&... args) {
    auto st = db.prepare_cached(sql);
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind_all(args...); !b) return std::unexpected(b.error());
    return st->run();
}

// Must run inside a transaction: old rows go before new ones arrive, and an error returned halfway
// would otherwise leave the meeting partly written. With replace_passages false, the full-text
// rows are kept where they still fit.
kit::sql::Result<void> write_rows(Database& db, const Meeting& m, const std::vector<Person>& people,
                                  const ForgottenNameFilter& forgotten, const CallTitles& titles, double stamp,
                                  double now, bool replace_passages) {
    const bool left_out = m.left_out.value_or(false);
    bool delete_passages = replace_passages;
    if (!delete_passages) {
        // This has to be read before the delete below, which removes the very row that holds the
        // old flag.
        auto st = db.prepare_cached("SELECT left_out FROM meetings WHERE id = ?");
        if (!st) return std::unexpected(st.error());
        if (auto b = st->bind(1, m.id); !b) return std::unexpected(b.error());
        auto row = st->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) {
            // A meeting without a stored row has nothing to keep, so its passages are written in
            // full.
            delete_passages = true;
        } else {
            const auto stored = st->column_optional_int64(0);
            // A changed flag forces the passages to be redone. Going from left out to included,
            // there are none stored yet and they must be added; going the other way, the stored
            // ones must go. A null flag counts as not left out.
            delete_passages = (stored && *stored != 0) != left_out;
        }
        // Ends the read that the single step left open before the same tables are changed.
        st->reset();
    }
    if (auto d = index_delete_meeting_rows(db, m.id, delete_passages); !d) return d;

    std::string title;
    // The first source present wins: notes, event, app, then the untitled text. Passing me_label
    // as the user's name keeps that label in the stored title instead of a personal name.
    if (m.notes)
        title = resolve_speaker_labels(m, m.notes->title, me_label);
    else if (m.event)
        title = *m.event;
    else if (!m.app.empty())
        title = fill_call_on(titles.call_on, m.app);
    else
        title = titles.untitled;
    std::optional<std::string> summary;
    if (m.notes && !m.notes->summary.empty()) summary = resolve_speaker_labels(m, m.notes->summary.front(), me_label);
    const double started = whole_millis_seconds(m.started_at);
    // A meeting without an end is measured up to now, so its length is only as fresh as this
    // write. Ninety seconds are stored as 1.5 minutes.
    const double end = m.ended_at ? whole_millis_seconds(*m.ended_at) : now;
    const double minutes = (end - started) / 60.0;
    // No columns are named, so the values must follow the column order of the meetings table; a
    // change to that table needs the same change here.
    if (auto r = run(db, "INSERT INTO meetings VALUES(?, ?, ?, ?, ?, ?, ?, ?)", m.id, started, title, m.app, minutes,
                     left_out ? 1 : 0, summary, stamp);
        !r)
        return r;
    // A left-out meeting keeps its row and flag but gets no participants, items or passages.
    // Returning after the delete means that earlier ones are gone too.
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
            // Uses the same "me" that index_participants stores as the person, so both tables
            // agree on the user. For other owners the first voice with the label decides, and the
            // person stays null if none is known.
            if (a.owner == me_label) {
                owner_person = "me";
            } else if (m.voices) {
                for (const Voice& v : *m.voices)
                    if (v.label == a.owner) {
                        owner_person = v.person;
                        break;
                    }
            }
            // The id is built from the position: the third action of meeting "m1" becomes "m1/a2".
            // Reordering the actions therefore moves the ids to other tasks. Decisions use "/d",
            // so the two kinds cannot collide.
            if (auto r = run(db,
                             "INSERT INTO items(id, meeting, kind, owner_label, owner_person, text, done) "
                             "VALUES(?, ?, 'action', ?, ?, ?, ?)",
                             m.id + "/a" + std::to_string(n), m.id, a.owner, owner_person,
                             resolve_speaker_labels(m, a.task, me_label), a.done.value_or(false) ? 1 : 0);
                !r)
                return r;
        }
        for (std::size_t n = 0; n < m.notes->decisions.size(); ++n) {
            if (auto r = run(db, "INSERT INTO items(id, meeting, kind, text) VALUES(?, ?, 'decision', ?)",
                             m.id + "/d" + std::to_string(n), m.id,
                             resolve_speaker_labels(m, m.notes->decisions[n], me_label));
                !r)
                return r;
        }
    }
    // The flag that removed the old passages also decides on the insert; inserting without it
    // would store kept passages twice.
    if (delete_passages) {
        // Each passage takes a rowid below every other, so the newest come
        // first in rowid order: the search walks its matches newest first,
        // and FTS5 walks a list forwards at half the cost of backwards.
        for (const IndexPassage& p : index_passages(m, transcript_passage_seconds)) {
            // The subquery runs anew for each row. In an empty table the first passage gets -1;
            // when the lowest id is -7, the next gets -8.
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

}  // namespace

// Opens no transaction itself, so callers must hold one to keep the tables consistent. An id
// without rows is no error.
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
        auto tx = kit::sql::Transaction::begin(db);
        if (!tx) return std::unexpected(sql_error(tx.error()));
        if (auto r = index_delete_meeting_rows(db, meeting_id, true); !r) return std::unexpected(sql_error(r.error()));
        if (auto c = tx->commit(); !c) return std::unexpected(sql_error(c.error()));
        return {};
    });
}

// The stamp is stored as given, and the fallback titles come from the index. The commit is reached
// only when every row has been written.
IndexResult<void> index_write_meeting(MemoryIndex& index, const Meeting& meeting, const std::vector<Person>& people,
                                      const ForgottenNameFilter& forgotten, double stamp, double now,
                                      bool replace_passages) {
    return index.with_connection([&](Database& db) -> IndexResult<void> {
        auto tx = kit::sql::Transaction::begin(db);
        if (!tx) return std::unexpected(sql_error(tx.error()));
        if (auto r = write_rows(db, meeting, people, forgotten, index.titles(), stamp, now, replace_passages); !r)
            return std::unexpected(sql_error(r.error()));
        if (auto c = tx->commit(); !c) return std::unexpected(sql_error(c.error()));
        return {};
    });
}

// Returns false, with the index untouched, when the meeting cannot be loaded. It does not look at
// the status; callers that care use index_meeting_by_id.
IndexResult<bool> index_meeting_from_disk(MemoryIndex& index, std::string_view meeting_id, double now) {
    auto meeting = load_meeting(index.root(), meeting_id);
    if (!meeting) return false;
    // A damaged forgotten.json cannot tell which names to keep out.
    auto forgotten = load_forgotten_trusted(index.root());
    if (!forgotten)
        return std::unexpected(MemoryIndexError{MemoryIndexError::Kind::json, forgotten.error().message, 0, 0});
    const ForgottenNameFilter filter = forgotten_name_filter(std::move(*forgotten));
    const double stamp = file_mtime_seconds(meeting_dir(index.root(), meeting_id) / "meeting.json");
    const std::vector<Person> people = load_people(index.root());
    if (auto w = index_write_meeting(index, *meeting, people, filter, stamp, now, true); !w)
        return std::unexpected(w.error());
    return true;
}

// Loads the record only to check its status; index_meeting_from_disk then reads it again for the
// write.
IndexResult<bool> index_meeting_by_id(MemoryIndex& index, std::string_view meeting_id, double now) {
    auto meeting = load_meeting(index.root(), meeting_id);
    if (!meeting) return false;
    if (meeting->status == MeetingStatus::recording || meeting->status == MeetingStatus::processing) return false;
    return index_meeting_from_disk(index, meeting_id, now);
}

// Each meeting is written in its own transaction, so an error stops the rebuild but leaves the
// meetings before it updated.
IndexResult<RebuildCounts> rebuild_memory_index(MemoryIndex& index, double now) {
    RebuildCounts counts;
    std::set<std::string> written;
    if (auto listing = DirListing::open(index.root() / "Meetings")) {
        std::vector<std::string> ids;
        while (auto name = listing->next_dir_entry_name()) ids.push_back(std::move(*name));
        // Directory order is not fixed. Since later passages take lower rowids, writing in id
        // order puts the highest ids first in the search's walk.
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
        // All four tables are asked, so passages or items left without a meetings row are found
        // and removed as well.
        for (std::string_view sql :
             {"SELECT id FROM meetings", "SELECT DISTINCT meeting FROM passages",
              "SELECT DISTINCT meeting FROM participants", "SELECT DISTINCT meeting FROM items"}) {
            auto st = db.prepare(sql);
            if (!st) return std::unexpected(sql_error(st.error()));
            auto read = kit::sql::for_each_row(*st, [&](const kit::sql::Statement& row) {
                if (!row.is_null(0)) ids.insert(row.column_text(0));
            });
            if (!read) return std::unexpected(sql_error(read.error()));
        }
        return ids;
    });
    if (!stored) return std::unexpected(stored.error());
    // Runs after the callback has returned, because index_remove_meeting asks for the connection
    // itself. Ids skipped above, such as meetings still in processing, lose their stored rows
    // here.
    for (const std::string& id : *stored) {
        if (written.contains(id)) continue;
        if (auto r = index_remove_meeting(index, id); !r) return std::unexpected(r.error());
        ++counts.removed;
    }
    return counts;
}

}  // namespace vobi
