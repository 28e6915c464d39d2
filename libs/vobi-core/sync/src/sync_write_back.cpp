#include "vobi-core/sync/sync_write_back.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sync_local_sources_detail.hpp"
#include "sync_recorder_detail.hpp"
#include "sync_values_detail.hpp"
#include "vobi-core/memory/memory_names.hpp"
#include "vobi-core/memory/memory_people.hpp"
#include "vobi-core/records/atomic_file.hpp"
#include "vobi-core/records/hex_text.hpp"
#include "vobi-core/records/json_record.hpp"
#include "vobi-core/records/meeting.hpp"
#include "vobi-core/records/meeting_store.hpp"
#include "vobi-core/records/processing_lock.hpp"
#include "vobi-core/sync/sync_fields.hpp"
#include "vobi-core/sync/sync_file_marks.hpp"
#include "vobi-core/sync/sync_local_sources.hpp"
#include "vobi-core/sync/sync_meeting_files.hpp"
#include "vobi-core/sync/sync_memory_settings.hpp"
#include "vobi-core/sync/sync_queries.hpp"
#include "vobi-core/sync/sync_redaction.hpp"
#include "vobi-core/sync/sync_roster.hpp"
#include "vobi-core/sync/sync_row_table.hpp"
#include "vobi-core/sync/sync_take.hpp"

namespace vobi::sync {

namespace fs = std::filesystem;

namespace {

bool path_exists(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Whether a file may be replaced: it is as its mark says. A missing file is
// fine where its absence means nothing (`missing_ok`); elsewhere a marked file
// that is gone is a removal nobody recorded yet.
bool still_as_marked(const fs::path& path, const FileMark& mark, bool missing_ok) {
    if (missing_ok && !path_exists(path)) return true;
    return file_matches_mark(path, mark);
}

enum class Missing : std::uint8_t { is_a_change, means_nothing };

// Writes `bytes` unless the file moved from its mark, checked before the
// write and again just before the rename (under the folder's lock where its
// other writers take it, as a meeting's do). The mark of what was written,
// or none when the file moved.
StoreResult<std::optional<MetaWrite>> write_unless_moved(SyncRecorder& r, const fs::path& path, std::string_view bytes,
                                                         Missing missing = Missing::is_a_change,
                                                         FolderLocking locking = FolderLocking::none) {
    auto mark = sync_file_mark(r.store, r.folder, path);
    if (!mark) return std::unexpected(mark.error());
    const bool missing_ok = missing == Missing::means_nothing;
    if (!still_as_marked(path, *mark, missing_ok)) return std::nullopt;
    std::optional<FileStamp> written;
    auto done = write_file_atomically_if(path, bytes, [&](const fs::path& temp) {
        if (!still_as_marked(path, *mark, missing_ok)) return false;
        // A rename keeps the file's time and size: these are the written bytes'.
        written = file_stamp(temp);
        return true;
    }, {.locking = locking});
    if (!done) return std::unexpected(sync_io_error(done.error().message));
    if (!*done) return std::nullopt;
    if (!written) return file_mark_clear(r.folder, path);
    return file_mark_write(r.folder, path, *written, bytes);
}

// Removes the file unless it moved from its mark. The cleared mark, or none.
StoreResult<std::optional<MetaWrite>> remove_unless_moved(SyncRecorder& r, const fs::path& path) {
    auto mark = sync_file_mark(r.store, r.folder, path);
    if (!mark) return std::unexpected(mark.error());
    if (!file_matches_mark(path, *mark)) return std::nullopt;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(sync_io_error(std::strerror(errno)));
    return file_mark_clear(r.folder, path);
}

StoreResult<void> write_people(SyncRecorder& r, const PeopleLibraryView& view) {
    const fs::path path = people_path(r.folder);
    const std::vector<Person> persons = people_from_view(view, r.voice_model);
    const std::string text = people_json_text(persons);
    const std::string ids = detail::people_ids_text(persons);
    const std::optional<nlohmann::json> current = read_json_file(path);
    auto wanted = json::parse_json_value(text);
    if (!wanted) return std::unexpected(store_error::Message{wanted.error().message});
    if (current && *current == *wanted) {
        // The file lists these people, whoever wrote it.
        auto listed = sync_meta_get(r.store, meta_key::people_ids);
        if (!listed) return std::unexpected(listed.error());
        if (*listed == ids) return {};
        return sync_meta_set(r.store, meta_key::people_ids, ids);
    }
    if (persons.empty() && !path_exists(path)) return {};
    if (auto made = ensure_private_dir(r.folder); !made) return std::unexpected(sync_io_error(made.error().message));
    // A missing people.json is never a deletion of everybody: it may be
    // written again.
    auto mark = write_unless_moved(r, path, text, Missing::means_nothing);
    if (!mark) return std::unexpected(mark.error());
    if (!*mark) return {};
    const MetaWrite meta[] = {std::move(**mark), MetaWrite{std::string(meta_key::people_ids), ids}};
    return sync_meta_set_all(r.store, meta);
}

std::string reset_text(const PeopleLibraryView& view) {
    if (!view.memory_reset) return {};
    const Stamp& s = *view.memory_reset;
    return fmt::format("{}.{}.{}", s.ms, s.counter, encode_hex(s.device));
}

StoreResult<void> apply_memory_reset(SyncRecorder& r, const PeopleLibraryView& view) {
    const std::string wanted = reset_text(view);
    auto stored = sync_meta_get(r.store, meta_key::reset);
    if (!stored) return std::unexpected(stored.error());
    if (stored->value_or("") == wanted) return {};
    erase_memory_folder(r.folder);
    const MetaWrite meta[] = {MetaWrite{std::string(meta_key::reset), wanted},
                              file_mark_clear(r.folder, forgotten_path(r.folder))};
    return sync_meta_set_all(r.store, meta);
}

StoreResult<void> write_forgotten(SyncRecorder& r, const PeopleLibraryView& view) {
    auto salt = sync_store_salt(r);
    if (!salt) return std::unexpected(salt.error());
    const Forgotten wanted = forgotten_from_view(view, *salt);
    const fs::path path = forgotten_path(r.folder);
    std::optional<Forgotten> current;
    if (auto bytes = read_whole_file(path)) current = parse_forgotten_json(std::move(*bytes));
    if (!current && wanted.names.empty()) return {};
    if (current && ((current->names.empty() && wanted.names.empty()) || *current == wanted)) return {};
    if (auto made = ensure_private_dir(memory_dir(r.folder)); !made)
        return std::unexpected(sync_io_error(made.error().message));
    auto mark = write_unless_moved(r, path, forgotten_json_text(wanted));
    if (!mark) return std::unexpected(mark.error());
    if (!*mark) return {};
    return sync_meta_set(r.store, (*mark)->key, (*mark)->value);
}

// Blob contents named by a meeting's cell: the value when the cell holds a
// hash and the blob is here; `missing` when it names one that has not come.
struct NamedBlob {
    std::optional<std::string> bytes;
    bool missing = false;
};

StoreResult<NamedBlob> named_blob(SyncRecorder& r, const Row* row) {
    if (row == nullptr || !row->value.is_string()) return NamedBlob{};
    const std::string& hash = row->value.get_ref<const std::string&>();
    if (r.blob_at_hand && r.blob_at_hand->first == hash)
        return NamedBlob{.bytes = std::string(r.blob_at_hand->second), .missing = false};
    auto bytes = sync_blob_get(r.store, hash);
    if (!bytes) return std::unexpected(bytes.error());
    if (!*bytes) return NamedBlob{.bytes = std::nullopt, .missing = true};
    return NamedBlob{.bytes = std::move(*bytes), .missing = false};
}

// `held`: a deletion that waits while the meeting is recorded or processed
// here.
enum class MeetingWrite : std::uint8_t { nothing, written, moved, held };

// Whether meeting.json holds the built value already: its very bytes, or
// another text of the same value.
bool holds_meeting(const fs::path& path, const BuiltMeeting& built) {
    const std::optional<std::string> bytes = read_whole_file(path);
    if (!bytes) return false;
    if (*bytes == built.text) return true;
    auto value = json::parse_json_value(*bytes);
    return value && *value == built_meeting_value(built);
}

std::string built_key(std::string_view id) { return std::string(meta_key::built_prefix) + std::string(id); }

// What a meeting's files are built from: its rows (values and stamps), the
// people view, the writer's switch and whether its voice prints have come.
// Stored beside the files' marks once they hold what was built; while both
// still hold, a pass leaves the meeting alone without reading its take.
std::string built_from(std::span<const Row> rows, std::string_view view_fingerprint, bool meeting_switch,
                       bool voices_here) {
    std::string text;
    for (const Row& row : rows) {
        write_sync_row(text, row);
        text += '\n';
    }
    text += view_fingerprint;
    text += meeting_switch ? "\nmeeting\n" : "\nvalue\n";
    text += voices_here ? "voices" : "no voices";
    return blob_hash_hex(text);
}

StoreResult<bool> voices_blob_here(SyncStore& store, const Row* row) {
    if (row == nullptr || !row->value.is_string()) return false;
    return sync_blob_exists(store, row->value.get_ref<const std::string&>());
}

// Whether the files are still as built from `built`: the stored value and
// every file as its mark says.
StoreResult<bool> still_as_built(SyncRecorder& r, const detail::MeetingPaths& paths, std::string_view id,
                                 std::string_view built) {
    auto stored = sync_meta_get(r.store, built_key(id));
    if (!stored) return std::unexpected(stored.error());
    if (!*stored || **stored != built) return false;
    for (const fs::path* path : {&paths.meeting, &paths.voices, &paths.context}) {
        auto mark = sync_file_mark(r.store, r.folder, *path);
        if (!mark) return std::unexpected(mark.error());
        if (!file_matches_mark(*path, *mark)) return false;
    }
    return true;
}

// The base of a meeting's files as a write-back left them: meeting.json's
// value as the next recording will read it (the bytes written, else the
// value it was found to hold already) beside the context written, under the
// digest of the bytes its mark stands for. None when meeting.json has no
// mark to stand for. Bytes just written from a take whose text the files
// make again give their base from what the build knows: the value read back
// without its turns, and the take cell's hash (`take_hash`).
StoreResult<std::optional<MetaWrite>> written_base(SyncRecorder& r, std::string_view id,
                                                   const detail::MeetingPaths& paths, const BuiltMeeting& built,
                                                   const std::optional<std::string>& meeting_written,
                                                   const std::optional<std::string>& take_hash) {
    std::string digest;
    nlohmann::json value;
    if (meeting_written && built.read_back && built.makes_its_take && take_hash)
        return detail::meeting_base_write(id, *meeting_written, meeting_base_with_take(*built.read_back, *take_hash));
    if (meeting_written) {
        digest = *meeting_written;
        auto parsed = json::parse_json_value(built.text);
        if (!parsed) return std::nullopt;
        value = std::move(*parsed);
    } else {
        auto mark = sync_file_mark(r.store, r.folder, paths.meeting);
        if (!mark) return std::unexpected(mark.error());
        if (mark->empty()) return std::nullopt;
        digest = std::string(mark->digest());
        value = built_meeting_value(built);
    }
    return detail::meeting_base_write(id, digest, meeting_base(value, built.files.context));
}

StoreResult<MeetingWrite> write_one_meeting(SyncRecorder& r, const std::string& id, const PeopleLibraryView& view,
                                            std::string_view view_fingerprint) {
    const detail::MeetingPaths paths = detail::meeting_paths(r.folder, id);
    auto deleted = sync_object_deleted(r.store.db, "meeting", id);
    if (!deleted) return std::unexpected(deleted.error());
    if (*deleted) {
        if (!path_exists(paths.dir)) return MeetingWrite::nothing;
        // Never under a live recorder or processing child, whatever lock it
        // took: the deletion waits for the first pass after it lets go. Held
        // over the delete, so no child takes the meeting meanwhile.
        // (A link in the folder's place holds no lock and only loses itself.)
        std::optional<MeetingClaim> processing;
        if (struct stat st {}; ::lstat(paths.dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            processing.emplace(claim_meeting_for_change(r.folder, id));
            if (processing->held) return MeetingWrite::held;
        }
        if (auto gone = delete_meeting(r.folder, id); !gone)
            return std::unexpected(sync_io_error(gone.error().message));
        const MetaWrite meta[] = {file_mark_clear(r.folder, paths.meeting), file_mark_clear(r.folder, paths.voices),
                                  file_mark_clear(r.folder, paths.context), MetaWrite{built_key(id), ""},
                                  detail::meeting_base_clear(id)};
        if (auto m = sync_meta_set_all(r.store, meta); !m) return std::unexpected(m.error());
        return MeetingWrite::written;
    }

    auto rows = sync_rows_of_object(r.store, "meeting", id);
    if (!rows) return std::unexpected(rows.error());
    const Row* voices_row = detail::first_present_row(*rows, "voice_prints");
    auto voices_here = voices_blob_here(r.store, voices_row);
    if (!voices_here) return std::unexpected(voices_here.error());
    const std::string built = built_from(*rows, view_fingerprint, r.meeting_switch, *voices_here);
    auto unchanged = still_as_built(r, paths, id, built);
    if (!unchanged) return std::unexpected(unchanged.error());
    if (*unchanged) return MeetingWrite::nothing;

    auto take_blob = named_blob(r, detail::first_row(*rows, "take"));
    if (!take_blob) return std::unexpected(take_blob.error());
    // Without its take the meeting would lose its turns and voices; it is
    // written when the blob arrives.
    if (take_blob->missing) return MeetingWrite::nothing;
    auto voices_blob = named_blob(r, voices_row);
    if (!voices_blob) return std::unexpected(voices_blob.error());
    std::optional<BuiltMeeting> built_files =
        build_meeting_files(id, *rows, take_blob->bytes, voices_blob->bytes, view, r.meeting_switch);
    if (!built_files) return MeetingWrite::nothing;
    take_blob->bytes.reset();
    const MeetingFiles& files = built_files->files;

    std::vector<MetaWrite> marks;
    bool wrote = false;
    std::optional<std::string> meeting_written;  // the digest of the bytes written
    bool context_written = false;
    const auto finish = [&](MeetingWrite outcome) -> StoreResult<MeetingWrite> {
        // Only files that now hold what was built (none moved meanwhile) are
        // left alone by later passes.
        if (outcome != MeetingWrite::moved) marks.push_back(MetaWrite{built_key(id), built});
        // What the files hold now is what the next recording compares them
        // with, so that only what changes in them after is taken for this
        // device's edit.
        if (meeting_written || (context_written && outcome != MeetingWrite::moved)) {
            auto base = written_base(r, id, paths, *built_files, meeting_written, meeting_take_hash(*rows));
            if (!base) return std::unexpected(base.error());
            if (*base) marks.push_back(std::move(**base));
        }
        if (auto m = sync_meta_set_all(r.store, marks); !m) return std::unexpected(m.error());
        return outcome;
    };

    if (!holds_meeting(paths.meeting, *built_files)) {
        if (auto made = ensure_private_dir(paths.dir); !made)
            return std::unexpected(sync_io_error(made.error().message));
        auto mark = write_unless_moved(r, paths.meeting, built_files->text, Missing::is_a_change,
                                       FolderLocking::for_the_rename);
        if (!mark) return std::unexpected(mark.error());
        // Changed here meanwhile, or removed: the next change check records
        // it (or its removal) first.
        if (!*mark) return finish(MeetingWrite::moved);
        meeting_written = std::string(FileMark((*mark)->value).digest());
        marks.push_back(std::move(**mark));
        wrote = true;
    }

    struct Side {
        const fs::path& path;
        const std::optional<std::string>& built;
        bool unknown;  // its blob has not come: the file is left as it is
    };
    // Voice prints are not accepted while sharing is off, so a missing
    // voices.json blob keeps the local file rather than holding up the rest.
    const Side sides[] = {{paths.voices, files.voices, voices_blob->missing}, {paths.context, files.context, false}};
    for (const Side& side : sides) {
        if (side.unknown) continue;
        const std::optional<std::string> on_disk = read_whole_file(side.path);
        if (on_disk == side.built) continue;
        if (!side.built && !path_exists(side.path)) continue;
        auto mark = side.built ? write_unless_moved(r, side.path, *side.built) : remove_unless_moved(r, side.path);
        if (!mark) return std::unexpected(mark.error());
        if (!*mark) return finish(MeetingWrite::moved);
        context_written = context_written || &side.path == &paths.context;
        marks.push_back(std::move(**mark));
        wrote = true;
    }
    return finish(wrote ? MeetingWrite::written : MeetingWrite::nothing);
}

}  // namespace

std::optional<nlohmann::json> read_json_file(const fs::path& path) {
    std::optional<std::string> bytes = read_whole_file(path);
    if (!bytes) return std::nullopt;
    auto value = json::parse_json_value(*bytes);
    if (!value) return std::nullopt;
    return std::move(*value);
}

StoreError sync_io_error(std::string_view system_text) { return store_error::Io{std::string(system_text)}; }

StoreResult<std::vector<std::string>> sync_materialize_folder(SyncRecorder& r) {
    std::scoped_lock lock(sync_session_mutex());
    if (!r.recording) {
        // What changed in the files this pass may write becomes rows first,
        // so that nothing below writes over it: every file for a pass over
        // every meeting, else the shared files and the meetings to visit.
        // (A file written here meanwhile is still caught by its mark.)
        const IdSet touched = r.touched_meetings;
        auto recorded = sync_record_changed_files(r, detail::recorder_time(r), r.view_fingerprint ? &touched : nullptr);
        if (!recorded) return std::unexpected(recorded.error());
    }

    auto view = load_people_library_view(r.store);
    if (!view) return std::unexpected(view.error());
    if (auto s = write_people(r, *view); !s) return std::unexpected(s.error());
    if (auto s = apply_memory_reset(r, *view); !s) return std::unexpected(s.error());
    if (auto s = write_forgotten(r, *view); !s) return std::unexpected(s.error());
    if (auto s = sync_export_device_roster(r.store, r.folder); !s) return std::unexpected(s.error());

    const std::string fingerprint = people_view_fingerprints(*view).people;
    IdSet taken = std::exchange(r.touched_meetings, {});
    std::vector<std::string> ids;
    if (r.view_fingerprint == fingerprint) {
        ids.assign(taken.begin(), taken.end());
    } else {
        // Meeting files are built with the people view: a new view may change
        // any of them.
        r.view_fingerprint = fingerprint;
        auto all = sync_list_objects(r.store, "meeting");
        if (!all) return std::unexpected(all.error());
        ids = std::move(*all);
    }

    std::vector<std::string> written;
    for (const std::string& id : ids) {
        if (!valid_meeting_id(id)) continue;
        detail::keep_alive(r);
        auto outcome = write_one_meeting(r, id, *view, fingerprint);
        if (!outcome) {
            r.touched_meetings.insert(ids.begin(), ids.end());
            return std::unexpected(outcome.error());
        }
        if (*outcome == MeetingWrite::written) written.push_back(id);
        if (*outcome == MeetingWrite::moved || *outcome == MeetingWrite::held) r.touched_meetings.insert(id);
    }

    if (r.memory_switch) {
        auto settings = memory_settings_from_rows(r.store, *view);
        if (!settings) return std::unexpected(settings.error());
        // settings.json keeps its old mark when rewritten: the next change
        // check reads it once, finds the store's values and marks it then,
        // so a change made right after this write is never taken as ours.
        if (auto applied = apply_memory_settings(r.folder, *settings); !applied)
            return std::unexpected(sync_io_error(applied.error().message));
    }
    // Every meeting is as built for this view: a recorder opened later need
    // not visit them all again. Any row or blob stored after this clears it.
    if (r.touched_meetings.empty()) {
        auto stored = sync_meta_get(r.store, meta_key::built_view);
        if (!stored) return std::unexpected(stored.error());
        if (*stored != fingerprint) {
            if (auto s = sync_meta_set(r.store, meta_key::built_view, fingerprint); !s)
                return std::unexpected(s.error());
        }
    }
    return written;
}

}  // namespace vobi::sync
