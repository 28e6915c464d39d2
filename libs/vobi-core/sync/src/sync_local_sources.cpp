/*
 * Records local edits to the people file, the forgotten record, each meeting's three files and
 * settings.json as rows of the sync store. For each file a stored mark says which contents were
 * last recorded. A file that no longer matches its mark is read, turned into cells against the
 * current rows, and handed over with its new mark, so the next pass skips it.
 * sync_record_changed_files drives a pass: it picks the sources, records each one, then looks for
 * deleted meetings, then for changed settings. Meetings also keep a base, the values their files
 * held when last recorded or written, which separates a local edit from rows that moved meanwhile.
 */
#include "vobi-core/sync/sync_local_sources.hpp"

#include <algorithm>
#include <set>

#include <sys/stat.h>

#include "sync_recorder_detail.hpp"
#include "sync_values_detail.hpp"
#include "vobi-core/memory/memory_names.hpp"
#include "vobi-core/memory/memory_people.hpp"
#include "vobi-core/records/atomic_file.hpp"
#include "vobi-core/records/hex_text.hpp"
#include "vobi-core/records/json_record.hpp"
#include "vobi-core/records/meeting_store.hpp"
#include "vobi-core/sync/sync_fields.hpp"
#include "vobi-core/sync/sync_file_marks.hpp"
#include "vobi-core/sync/sync_meeting_cells.hpp"
#include "vobi-core/sync/sync_queries.hpp"
#include "vobi-core/sync/sync_row_table.hpp"
#include "vobi-core/sync/sync_take.hpp"
#include "vobi-core/sync/sync_voice_prints.hpp"
#include "sync_local_sources_detail.hpp"

namespace vobi::sync {

namespace fs = std::filesystem;

namespace detail {

StoreResult<IdSet> read_people_ids(SyncStore& store) {
    auto stored = sync_meta_get(store, meta_key::people_ids);
    if (!stored) return std::unexpected(stored.error());
    IdSet out;
    if (!*stored) return out;
    auto value = json::parse_json_value(**stored);
    if (!value || !value->is_array()) return out;
    for (const nlohmann::json& id : *value) {
        // An entry that is not a string is skipped alone, and the other ids still count.
        if (id.is_string()) out.insert(id.get<std::string>());
    }
    return out;
}

std::string people_ids_text(std::span<const Person> persons) {
    // The set sorts and drops duplicates, so the same people give the same text whatever their
    // order in the file: ids b, a, b become ["a","b"].
    std::set<std::string> ids;
    for (const Person& p : persons) ids.insert(p.id);
    nlohmann::json list = nlohmann::json::array();
    for (const std::string& id : ids) list.push_back(id);
    return compact_json_text(list);
}

std::string meeting_base_key(std::string_view id) { return std::string(meta_key::base_prefix) + std::string(id); }

MetaWrite meeting_base_write(std::string_view id, std::string_view digest, const MeetingBase& base) {
    // A base without a take stores an explicit null. The reader refuses a record that has no
    // "take" key at all, so leaving the key out would lose the whole base.
    const nlohmann::json record = {{"take", base.take ? nlohmann::json(*base.take) : nlohmann::json(nullptr)},
                                   {"value", base.value}};
    // The digest comes first so that a base taken of other bytes can be turned down without
    // parsing its JSON.
    std::string text(digest);
    text += '\n';
    text += compact_json_text(record);
    return MetaWrite{meeting_base_key(id), std::move(text)};
}

MetaWrite meeting_base_clear(std::string_view id) { return MetaWrite{meeting_base_key(id), ""}; }

// An error means the store could not be read. A base that is absent, was taken of other bytes or
// is malformed comes back as none, and record_meeting then keeps its cells as they are.
StoreResult<std::optional<MeetingBase>> read_meeting_base(SyncStore& store, std::string_view id,
                                                          std::string_view digest) {
    auto stored = sync_meta_get(store, meeting_base_key(id));
    if (!stored) return std::unexpected(stored.error());
    // The empty digest is ruled out here because it would equal the empty first line of a text
    // that starts with a line feed.
    if (!*stored || digest.empty()) return std::nullopt;
    const std::string_view text = **stored;
    const std::size_t line = text.find('\n');
    // The whole first line must match: a text of "ab12", a line feed and the record is accepted
    // for the digest ab12 and for no other, not even ab1.
    if (line == std::string_view::npos || text.substr(0, line) != digest) return std::nullopt;
    auto record = json::parse_json_value(text.substr(line + 1));
    if (!record || !record->is_object()) return std::nullopt;
    const auto value = record->find("value");
    const auto take = record->find("take");
    if (value == record->end() || !value->is_object() || take == record->end()) return std::nullopt;
    if (!take->is_string() && !take->is_null()) return std::nullopt;
    // The value is moved out of the parsed record, which is why both fields are checked first.
    // Moving one member leaves the iterator to "take" valid.
    MeetingBase base{.value = std::move(*value), .take = std::nullopt};
    if (take->is_string()) base.take = take->get<std::string>();
    return base;
}

// The id goes into the paths as given. sync_record_meeting_deleted and sync_record_changed_files
// therefore put the ids they receive through valid_meeting_id before they call this.
MeetingPaths meeting_paths(const fs::path& support, std::string_view id) {
    const fs::path dir = meeting_dir(support, id);
    return {dir, meeting_json_path(support, id), dir / "voices.json", dir / "context.json"};
}

}  // namespace detail

namespace {

using detail::MeetingPaths;

// lstat does not follow links, so a dangling symbolic link still counts as something at the path
// and is not taken for a removal.
bool path_exists(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// The marks a pass read at its start, or each read when needed.
class Marks {
public:
    // Keeps a reference and a pointer, not copies: the recorder and the preloaded marks must
    // outlive this object.
    Marks(SyncRecorder& r, const FileMarks* preloaded) : r_(r), preloaded_(preloaded) {}

    // Preloaded marks are a snapshot and cost no query here. A mark stored later in the same pass
    // does not show in them.
    StoreResult<FileMark> of(const fs::path& path) const {
        if (preloaded_ != nullptr) return mark_of(*preloaded_, r_.folder, path);
        return sync_file_mark(r_.store, r_.folder, path);
    }
    // The result is empty when there is nothing to record for the path, and otherwise holds the
    // file's stamp and bytes, which the caller needs for both the cells and the new mark.
    StoreResult<std::optional<ChangedFile>> changed(const fs::path& path) const {
        // With no preloaded marks, finding the mark means a store query, so a path without a stamp
        // is settled before it. Many meetings may lack voices.json or context.json.
        if (preloaded_ == nullptr && !file_stamp(path)) return std::nullopt;
        auto mark = of(path);
        if (!mark) return std::unexpected(mark.error());
        return sync_file_unchanged(r_.store, r_.folder, path, *mark);
    }
    // A marked file that is gone: a removal nobody recorded yet.
    StoreResult<bool> removed(const fs::path& path) const {
        if (path_exists(path)) return false;
        auto mark = of(path);
        if (!mark) return std::unexpected(mark.error());
        // An absent file with no mark was not recorded from here, so its absence says nothing.
        return !mark->empty();
    }

private:
    SyncRecorder& r_;
    // Null means that each mark is queried when asked for.
    const FileMarks* preloaded_;
};

// Compares the people file with the library in the store and records the differences. Returns
// whether any row was written, which can be false for a file that did change.
StoreResult<bool> record_people(SyncRecorder& r, double now) {
    const fs::path path = people_path(r.folder);
    auto changed = sync_file_unchanged(r.store, r.folder, path);
    if (!changed) return std::unexpected(changed.error());
    // Despite the name of the call, a value here means the file needs recording, and an empty
    // result means it stands as marked.
    if (!*changed) return false;
    auto persons = parse_people_json((*changed)->bytes);
    // A file that does not parse is left without a new mark, so later passes look at it again.
    if (!persons) return false;

    auto view = load_people_library_view(r.store);
    if (!view) return std::unexpected(view.error());
    auto salt = sync_store_salt(r);
    if (!salt) return std::unexpected(salt.error());
    // These are the ids stored by the previous recording. They must be read before the write below
    // replaces them with the ids now in the file.
    auto listed = detail::read_people_ids(r.store);
    if (!listed) return std::unexpected(listed.error());

    const std::vector<LocalChange> changes = people_file_changes(
        *persons, *view, r.voice_model, *salt, print_device_hex(r, true, r.store.device), now, *listed);

    // The prints' contents go with the rows that name them.
    std::map<std::string, std::string, std::less<>> by_hash;
    for (const Person& p : *persons) {
        // Keyed by hash, so prints with the same hash are kept once, however many persons carry
        // them.
        for (auto& [hash, bytes] : print_blobs(r.voice_model, p.prints)) by_hash.emplace(hash, std::move(bytes));
    }
    std::vector<std::string> blobs;
    for (const LocalChange& c : changes) {
        // The key of a prints cell is the hash of its contents. A null value names no contents, so
        // it needs no blob.
        if (c.id.kind != "person" || c.id.field != "prints" || c.value.is_null()) continue;
        if (auto it = by_hash.find(c.id.key); it != by_hash.end()) blobs.push_back(it->second);
    }
    // The mark and the id list are handed over even when no cell changed. The list must describe
    // the same bytes as the mark, because the next comparison starts from both.
    const std::vector<MetaWrite> meta{
        file_mark_write(r.folder, path, (*changed)->stamp, (*changed)->bytes),
        MetaWrite{std::string(meta_key::people_ids), detail::people_ids_text(*persons)},
    };
    auto rows = sync_record_changes(r, changes, now, {.blobs = blobs, .meta = meta});
    if (!rows) return std::unexpected(rows.error());
    return !rows->empty();
}

// Handles three states: a changed file gives cells from its contents, a missing file that has a
// mark gives the cells of a reset, and a missing file without a mark gives nothing.
StoreResult<bool> record_forgotten(SyncRecorder& r, double now) {
    const fs::path path = forgotten_path(r.folder);
    auto view = load_people_library_view(r.store);
    if (!view) return std::unexpected(view.error());
    std::vector<LocalChange> cells;
    std::vector<MetaWrite> meta;
    if (file_stamp(path)) {
        auto changed = sync_file_unchanged(r.store, r.folder, path);
        if (!changed) return std::unexpected(changed.error());
        if (!*changed) return false;
        std::optional<Forgotten> record = parse_forgotten_json((*changed)->bytes);
        // As with the people file, contents that do not parse leave the old mark in place.
        if (!record) return false;
        cells = forgotten_to_cells(record, *view, false, now);
        meta.push_back(file_mark_write(r.folder, path, (*changed)->stamp, (*changed)->bytes));
    } else {
        auto marked = sync_has_file_mark(r.store, r.folder, path);
        if (!marked) return std::unexpected(marked.error());
        if (!*marked) return false;
        // The memory was reset here: the mark goes with the reset's cell.
        cells = forgotten_to_cells(std::nullopt, *view, false, now);
        meta.push_back(file_mark_clear(r.folder, path));
    }
    auto rows = sync_record_changes(r, cells, now, {.blobs = {}, .meta = meta});
    if (!rows) return std::unexpected(rows.error());
    return !rows->empty();
}

// Gathers what changed among the three files, builds cells from all of them together, trims these
// to the local edits, and records them with blobs, marks and a new base. A missing meeting.json is
// not treated as a deletion here; sync_record_meeting_deleted decides that.
StoreResult<bool> record_meeting(SyncRecorder& r, const std::string& id, double now, const Marks& marks) {
    const MeetingPaths files = detail::meeting_paths(r.folder, id);
    auto meeting = marks.changed(files.meeting);
    if (!meeting) return std::unexpected(meeting.error());
    auto voices = marks.changed(files.voices);
    if (!voices) return std::unexpected(voices.error());
    auto context = marks.changed(files.context);
    if (!context) return std::unexpected(context.error());
    auto voices_removed = marks.removed(files.voices);
    if (!voices_removed) return std::unexpected(voices_removed.error());
    auto context_removed = marks.removed(files.context);
    if (!context_removed) return std::unexpected(context_removed.error());
    // One changed or removed file is enough to go on, since the cells of a meeting depend on
    // meeting.json and context.json together. The store's rows are not read before this test.
    if (!*meeting && !*voices && !*context && !*voices_removed && !*context_removed) return false;

    auto rows = sync_rows_of_object(r.store, "meeting", id);
    if (!rows) return std::unexpected(rows.error());
    // A meeting deleted anywhere is never brought back by a local file.
    auto deleted = sync_object_deleted(r.store.db, "meeting", id);
    if (!deleted) return std::unexpected(deleted.error());
    if (*deleted) return false;

    std::optional<Take> take;
    // The take row holds a hash, and the contents lie in a blob. A blob that is absent or does not
    // parse leaves the take empty and recording goes on; a failed read of the store ends it.
    if (const Row* t = detail::first_row(*rows, "take"); t != nullptr && t->value.is_string()) {
        auto text = sync_blob_get(r.store, t->value.get_ref<const std::string&>());
        if (!text) return std::unexpected(text.error());
        if (*text) {
            if (auto parsed = parse_take_json(**text)) take = std::move(*parsed);
        }
    }

    // Unchanged, meeting.json's mark already stands for its bytes.
    const std::string meeting_text =
        *meeting ? (*meeting)->bytes : read_whole_file(files.meeting).value_or(std::string{});
    auto value = json::parse_json_value(meeting_text);
    // An unreadable meeting.json became empty text above, which is not JSON, so it ends here too.
    // No mark is written, not even for a changed voices.json or context.json, and the meeting is
    // tried again later.
    if (!value) return false;
    std::optional<std::string> context_bytes;
    // Copied, not moved: the same bytes are needed below for the base and for the mark of
    // context.json.
    if (*context) context_bytes = (*context)->bytes;
    const std::optional<std::string> context_text =
        read_text_unless_given(false, std::move(context_bytes), files.context, take ? take->context : std::nullopt);

    auto view = load_people_library_view(r.store);
    if (!view) return std::unexpected(view.error());
    MeetingCells cells = meeting_to_cells(id, *value, context_text, *rows, now, *view, encode_hex(r.store.device));
    // Only what changed here since the files were last written or recorded
    // is this device's: the rest lags behind rows that moved meanwhile (a
    // peer's edit the write-back found the file too new to write), and
    // recording it would take the peer's edit back.
    // Its take as context.json makes it, which the cells' own is unless
    // they took the context from the stored take.
    std::optional<std::string> context_here =
        *context ? std::optional<std::string>((*context)->bytes) : read_whole_file(files.context);
    // Two absent texts compare equal and take the first branch. With no context.json but a context
    // in the stored take, the texts differ, and the base is built from what the folder really
    // holds.
    const MeetingBase files_now = context_here == context_text ? meeting_base_with_take(*value, cells.files_take)
                                                               : meeting_base(*value, context_here);
    context_here.reset();
    // This is still the old mark, so its digest leads to the base from before the edit. Say the
    // mark and base carry digest D1 and the file now hashes to D2: the base tells what the files
    // held at D1, and its difference from files_now is the local edit. The new base is stored
    // under D2 further down.
    auto marked = marks.of(files.meeting);
    if (!marked) return std::unexpected(marked.error());
    auto base = detail::read_meeting_base(r.store, id, marked->digest());
    if (!base) return std::unexpected(base.error());
    if (*base) {
        const std::string own = encode_hex(r.store.device);
        keep_own_edits(cells, files_now, **base, {.meeting_id = id, .rows = *rows, .now = now, .own_device_hex = own});
    }
    std::vector<std::string> blobs;
    std::optional<VoicePrintsCell> prints;
    // New bytes replace the prints, and a removed file is passed on as no bytes. If voices.json
    // did neither, no prints cell is added and its rows stay untouched.
    if (*voices)
        prints = voice_prints_cell(id, *rows, (*voices)->bytes);
    else if (*voices_removed)
        prints = voice_prints_cell(id, *rows, std::nullopt);
    if (prints) {
        if (prints->blob) blobs.push_back(*prints->blob);
        cells.cells.push_back(std::move(prints->cell));
    }
    if (cells.take) blobs.push_back(*cells.take);

    std::vector<MetaWrite> meta;
    if (*meeting) {
        MetaWrite mark = file_mark_write(r.folder, files.meeting, (*meeting)->stamp, (*meeting)->bytes);
        // The base must carry the digest of the very mark it is stored with, so it is taken from
        // that mark's text, before the mark is moved into the list.
        MetaWrite base_mark = detail::meeting_base_write(id, FileMark(mark.value).digest(), files_now);
        meta.push_back(std::move(mark));
        meta.push_back(std::move(base_mark));
    } else {
        // Here voices.json or context.json changed but meeting.json did not, so its mark stays.
        // The hash of the text must equal that mark's digest, or read_meeting_base would find no
        // base next time.
        meta.push_back(detail::meeting_base_write(id, blob_hash_hex(meeting_text), files_now));
    }
    // Each file's mark is set or cleared on its own, so an untouched file keeps the one it has.
    if (*voices) meta.push_back(file_mark_write(r.folder, files.voices, (*voices)->stamp, (*voices)->bytes));
    if (*voices_removed) meta.push_back(file_mark_clear(r.folder, files.voices));
    if (*context) meta.push_back(file_mark_write(r.folder, files.context, (*context)->stamp, (*context)->bytes));
    if (*context_removed) meta.push_back(file_mark_clear(r.folder, files.context));

    // Rows, blobs and marks go in one call: a mark stored without its rows would make the edit
    // look recorded.
    auto written = sync_record_changes(r, cells.cells, now, {.blobs = blobs, .meta = meta});
    if (!written) return std::unexpected(written.error());
    sync_touch_meeting(r, id);
    return !written->empty();
}

// A folder of Meetings/ with a valid id that holds a regular meeting.json,
// and that file's stamp when listed.
struct MeetingFolder {
    std::string id;
    FileStamp meeting;
};

// The meeting folders, by ascending id.
std::vector<MeetingFolder> meeting_folders(const fs::path& support) {
    std::vector<MeetingFolder> out;
    const fs::path root = support / "Meetings";
    auto listing = DirListing::open(root);
    if (!listing) return out;
    std::string path = root.native() + '/';
    const std::size_t base = path.size();
    while (auto name = listing->next_dir_entry_name()) {
        if (!valid_meeting_id(*name)) continue;
        // One buffer serves all entries: it is cut back to the root and its slash, then the next
        // id and "/meeting.json" are added.
        path.resize(base);
        path += *name;
        path += "/meeting.json";
        if (auto stamp = file_state(path.c_str()).stamp) out.push_back({std::move(*name), *stamp});
    }
    std::sort(out.begin(), out.end(), [](const MeetingFolder& a, const MeetingFolder& b) { return a.id < b.id; });
    return out;
}

// Whether a listed meeting's three files are as their marks say, told from
// one look at each (meeting.json's from the listing): what a pass over many
// meetings mostly finds. Anything else is left to `record_meeting`, which
// looks again and reads what changed.
class MarkedMeetings {
public:
    MarkedMeetings(const fs::path& support, const FileMarks& marks)
        : marks_(marks), folder_((support / "Meetings").native() + '/') {
        // Marks are keyed by the path below the support folder: checked
        // once for this folder, so that no path is built per meeting.
        plain_keys_ = sync_mark_key(support, meeting_json_path(support, "0")) == "mark:Meetings/0/meeting.json";
    }

    bool as_marked(const MeetingFolder& meeting) {
        if (!plain_keys_) return false;
        // Both buffers end in the meeting's folder and a slash while the loop runs. Each file name
        // is appended and then cut off again, 11 characters for voices.json and 12 for
        // context.json.
        key_.assign("mark:Meetings/").append(meeting.id) += '/';
        path_.assign(folder_).append(meeting.id) += '/';
        if (!mark("meeting.json").has_stamp(meeting.meeting)) return false;
        for (const std::string_view name : {std::string_view("voices.json"), std::string_view("context.json")}) {
            const FileState state = file_state(path_.append(name).c_str());
            path_.resize(path_.size() - name.size());
            const FileMark& marked = mark(name);
            // Changed, or a marked file gone; neither a file nor gone (a
            // folder, a dangling link) is neither.
            if (state.stamp ? !marked.has_stamp(*state.stamp) : !state.present && !marked.empty()) return false;
        }
        return true;
    }

private:
    // Returns a reference into the map, or to a shared empty mark when the key is absent, so the
    // caller can test either without a copy.
    const FileMark& mark(std::string_view name) {
        static const FileMark none;
        const std::size_t base = key_.size();
        key_ += name;
        const auto it = marks_.find(key_);
        key_.resize(base);
        return it == marks_.end() ? none : it->second;
    }

    // Held by reference: the map must outlive this object and stay unchanged while a returned mark
    // is in use.
    const FileMarks& marks_;
    std::string folder_;
    bool plain_keys_ = false;
    // Kept between calls so that a long listing reuses the same memory.
    std::string key_;
    std::string path_;
};

}  // namespace

// The preloaded marks serve meetings alone; the people and forgotten recorders query their own.
// Passing null is valid and makes each meeting mark a query.
StoreResult<bool> sync_record_local_source(SyncRecorder& recorder, const LocalSource& source, double now,
                                           const FileMarks* marks) {
    if (std::holds_alternative<PeopleSource>(source)) return record_people(recorder, now);
    if (std::holds_alternative<ForgottenSource>(source)) return record_forgotten(recorder, now);
    return record_meeting(recorder, std::get<MeetingSource>(source).id, now, Marks(recorder, marks));
}

// Returns the number of rows written, which is not the number of ids given. Ids that turn out not
// to be deletions are passed over without an error.
StoreResult<std::size_t> sync_record_meeting_deleted(SyncRecorder& recorder, const std::vector<std::string>& ids,
                                                     double now, const FileMarks* preloaded) {
    const Marks marks(recorder, preloaded);
    std::vector<LocalChange> tombstones;
    std::vector<MetaWrite> meta;
    for (const std::string& id : ids) {
        // Such an id names no folder here, and must not name a path.
        if (!valid_meeting_id(id)) continue;
        const MeetingPaths files = detail::meeting_paths(recorder.folder, id);
        // Anything at the path, even a link that leads nowhere, keeps the meeting from being
        // recorded as deleted.
        if (path_exists(files.meeting)) continue;
        auto deleted = sync_object_deleted(recorder.store.db, "meeting", id);
        if (!deleted) return std::unexpected(deleted.error());
        if (*deleted) continue;
        // Without a mark the meeting never came from a file here (it arrived
        // and was not written yet): its absence is no deletion.
        auto marked = marks.of(files.meeting);
        if (!marked) return std::unexpected(marked.error());
        if (marked->empty()) continue;
        // One row stands for the deletion of the whole meeting; the rows of its fields are not
        // listed here.
        tombstones.push_back(
            LocalChange{.id = make_row_id("meeting", id, "deleted", ""), .value = true, .ty = RowType::tombstone});
        for (const fs::path& p : {files.meeting, files.voices, files.context})
            meta.push_back(file_mark_clear(recorder.folder, p));
        meta.push_back(detail::meeting_base_clear(id));
    }
    // With no deletion found, no write to the store is attempted.
    if (tombstones.empty()) return 0;
    // The tombstones and the clearing of their marks commit together: a mark
    // cleared without its tombstone would let the folder's absence go unseen.
    auto rows = sync_record_changes(recorder, tombstones, now, {.blobs = {}, .meta = meta});
    if (!rows) return std::unexpected(rows.error());
    return rows->size();
}

// Does nothing while the recorder's memory switch is off, and leaves the mark alone, so a change
// made meanwhile is still noticed once it is on.
StoreResult<bool> sync_record_settings(SyncRecorder& recorder, double now) {
    if (!recorder.memory_switch) return false;
    const fs::path path = recorder.folder / "settings.json";
    auto changed = sync_file_unchanged(recorder.store, recorder.folder, path);
    if (!changed) return std::unexpected(changed.error());
    if (!*changed) return false;
    const std::optional<MemorySettings> settings = load_memory_settings(recorder.folder);
    if (!settings) return false;
    auto rows = sync_record_memory_settings(recorder, *settings, now);
    if (!rows) return std::unexpected(rows.error());
    // The mark is stored after the rows and in a call of its own. If recording the rows fails, the
    // file keeps its old mark and is tried again.
    if (auto r = sync_store_file_mark(recorder.store, recorder.folder, path, (*changed)->stamp, (*changed)->bytes); !r)
        return std::unexpected(r.error());
    return *rows > 0;
}

// Without a set of meetings the whole folder is scanned; with one, just those meetings are looked
// at, along with people, forgotten and settings. The result adds one per source that wrote rows,
// the deletion rows, and one for settings: people, two meetings and one deletion make 4.
StoreResult<std::size_t> sync_record_changed_files(SyncRecorder& recorder, double now, const IdSet* meetings) {
    detail::RecordingScope recording(recorder);
    std::size_t count = 0;
    // People and forgotten come before the meetings, because record_meeting loads the people
    // library from the store and so sees what they have just recorded.
    std::vector<LocalSource> sources{PeopleSource{}, ForgottenSource{}};
    std::optional<FileMarks> marks;
    std::vector<std::string> ids;
    if (meetings == nullptr) {
        // One query for the marks of every file: a pass over a thousand
        // meetings then reads metadata and nothing else. Recording a source
        // changes only its own marks, read before.
        auto all = sync_load_file_marks(recorder.store);
        if (!all) return std::unexpected(all.error());
        marks = std::move(*all);
        const std::vector<MeetingFolder> folders = meeting_folders(recorder.folder);
        MarkedMeetings marked(recorder.folder, *marks);
        for (const MeetingFolder& folder : folders) {
            if (!marked.as_marked(folder)) sources.emplace_back(MeetingSource{folder.id});
        }
        auto stored = sync_list_objects(recorder.store, "meeting");
        if (!stored) return std::unexpected(stored.error());
        // A listed folder holds its meeting.json: no deletion to look for.
        for (std::string& id : *stored) {
            const auto listed = std::lower_bound(folders.begin(), folders.end(), id,
                                                 [](const MeetingFolder& f, const std::string& v) { return f.id < v; });
            // Keeps the stored ids that have no listed folder: with a, b and c stored and folders
            // a and c, only b is checked for deletion.
            if (listed == folders.end() || listed->id != id) ids.push_back(std::move(id));
        }
    } else {
        for (const std::string& id : *meetings) {
            if (!valid_meeting_id(id)) continue;
            if (file_stamp(detail::meeting_paths(recorder.folder, id).meeting)) sources.emplace_back(MeetingSource{id});
            // Added even when the file exists, since sync_record_meeting_deleted passes over a
            // meeting whose meeting.json is there.
            ids.push_back(id);
        }
    }
    // Stays null when particular meetings were asked for, so a few marks are queried one by one
    // instead of loading them all.
    const FileMarks* preloaded = marks ? &*marks : nullptr;
    for (const LocalSource& source : sources) {
        detail::keep_alive(recorder);
        auto wrote = sync_record_local_source(recorder, source, now, preloaded);
        if (!wrote) return std::unexpected(wrote.error());
        if (*wrote) ++count;
    }
    // The snapshot of marks still holds for these ids: a meeting whose file is gone was not among
    // the sources recorded above.
    auto tombstones = sync_record_meeting_deleted(recorder, ids, now, preloaded);
    if (!tombstones) return std::unexpected(tombstones.error());
    count += *tombstones;
    auto settings = sync_record_settings(recorder, now);
    if (!settings) return std::unexpected(settings.error());
    if (*settings) ++count;
    return count;
}

}  // namespace vobi::sync
