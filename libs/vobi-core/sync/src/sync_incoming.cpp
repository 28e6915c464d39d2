/*
 * Does the follow-up work once rows from other devices have been applied. Contested rows become
 * local changes, some of them saying that two person ids are the same person, and the ids of
 * meetings that arrived are kept in the meta table across batches. A later call, after the vector
 * update, works through that list, lets voices in those meetings be named, and empties it. Both
 * paths share one reconcile step, which settles people first and then redacts meetings against the
 * refreshed people view. Each stage records its changes before the next one reads the store.
 */
#include "vobi-core/sync/sync_incoming.hpp"

#include <map>

#include "sync_recorder_detail.hpp"

#include "vobi-core/records/json_record.hpp"
#include "vobi-core/sync/sync_fields.hpp"
#include "vobi-core/sync/sync_meeting_cells.hpp"
#include "vobi-core/sync/sync_notes_view.hpp"
#include "vobi-core/sync/sync_people_rows.hpp"
#include "vobi-core/sync/sync_people_rules.hpp"
#include "vobi-core/sync/sync_queries.hpp"
#include "vobi-core/sync/sync_redaction.hpp"
#include "vobi-core/sync/sync_voice_prints.hpp"

namespace vobi::sync {

namespace {

constexpr std::string_view voice_prefix = "voice/";
constexpr std::string_view person_suffix = "/person";

// "voice/person" passes as well, because prefix and suffix may share the slash; voice_person_test
// treats its label as empty.
bool is_voice_person_field(std::string_view field) {
    return field.size() > 6 && field.starts_with(voice_prefix) && field.ends_with(person_suffix);
}

// The meetings' rows, read once for every contested voice of a batch.
class MeetingRowsCache {
public:
    explicit MeetingRowsCache(SyncStore& store) : store_(store) {}

    // The map is filled on the first call, and loaded_ is set only once all meetings are read, so
    // a failed read is not mistaken for a complete map. The returned pointer is good as long as
    // the cache lives.
    StoreResult<const std::map<std::string, std::vector<Row>>*> all() {
        if (loaded_) return &rows_;
        auto ids = sync_list_objects(store_, "meeting");
        if (!ids) return std::unexpected(ids.error());
        for (const std::string& id : *ids) {
            auto rows = sync_rows_of_object(store_, "meeting", id);
            if (!rows) return std::unexpected(rows.error());
            rows_.emplace(id, std::move(*rows));
        }
        loaded_ = true;
        return &rows_;
    }

private:
    SyncStore& store_;
    std::map<std::string, std::vector<Row>> rows_;
    bool loaded_ = false;
};

// Whether the losing person of a contested voice has nothing of its own: no
// other voice names it and it holds no print but this voice's.
StoreResult<bool> voice_person_test(SyncRecorder& r, MeetingRowsCache& cache, const Row& losing) {
    // The losing value must be a string, because get_ref throws on any other type. The caller
    // checks this before the test.
    const std::string& p = losing.value.get_ref<const std::string&>();
    auto all = cache.all();
    if (!all) return std::unexpected(all.error());
    for (const auto& [id, rows] : **all) {
        for (const Row& row : rows) {
            // The contested cell itself is left out; any other voice that names the person, in
            // this meeting or another, ends the test with false.
            if (id == losing.id.object && row.id.field == losing.id.field) continue;
            if (row.id.field.ends_with(person_suffix) && row.value.is_string() &&
                row.value.get_ref<const std::string&>() == p)
                return false;
        }
    }
    const auto own = (*all)->find(losing.id.object);
    const std::vector<Row> none;
    const std::vector<Row>& meeting_rows = own == (*all)->end() ? none : own->second;
    const MeetingPrints prints = meeting_voice_prints(r.store, meeting_rows);
    const std::string& field = losing.id.field;
    // 13 is the length of "voice/" (6) plus "/person" (7). "voice/S1/person" has 15 characters, so
    // 2 are taken from position 6, giving "S1". The size check keeps the unsigned subtraction from
    // wrapping on the 12 characters of "voice/person".
    const std::string label = field.size() < 13 ? std::string() : field.substr(voice_prefix.size(), field.size() - 13);
    std::optional<std::string> digest;
    if (auto it = prints.find(label); it != prints.end()) digest = voice_print_digest_hex(r.voice_model, it->second);

    auto person_rows = sync_rows_of_object(r.store, "person", p);
    if (!person_rows) return std::unexpected(person_rows.error());
    // The print made from this very voice is excused by its digest. If the voice has no print,
    // there is no digest to excuse, and any non-null print of the person makes the answer false.
    return !has_prints_field(*person_rows, digest ? std::optional<std::string_view>(*digest) : std::nullopt);
}

// True when the winner names the losing version as the one it replaced. A winner without prev
// counts as written independently.
bool written_on_top(const Row& winning, const Row& losing) { return winning.prev && *winning.prev == losing.stamp; }

// Replaces the whole stored list. An empty set is stored as "[]", which reads back as empty.
StoreResult<void> write_arrived(SyncRecorder& r, const IdSet& arrived) {
    nlohmann::json list = nlohmann::json::array();
    for (const std::string& id : arrived) list.push_back(id);
    return sync_meta_set(r.store, meta_key::arrived, list.dump());
}

}  // namespace

// Only a failing store is an error. An absent, unparsable or non-array value counts as an empty
// list, and a single entry that is not a string discards all the others.
StoreResult<IdSet> read_arrived_meetings(SyncRecorder& recorder) {
    auto stored = sync_meta_get(recorder.store, meta_key::arrived);
    if (!stored) return std::unexpected(stored.error());
    IdSet out;
    if (!*stored) return out;
    auto value = json::parse_json_value(**stored);
    if (!value || !value->is_array()) return out;
    for (const nlohmann::json& id : *value) {
        if (!id.is_string()) return IdSet{};
        out.insert(id.get<std::string>());
    }
    return out;
}

// No scope means every meeting in the store, whereas an empty scope means none at all.
StoreResult<std::vector<std::string>> list_sync_meeting_ids(const std::optional<IdSet>& scope, SyncStore& store) {
    if (scope) return std::vector<std::string>(scope->begin(), scope->end());
    return sync_list_objects(store, "meeting");
}

StoreResult<void> sync_after_incoming_batch(SyncRecorder& recorder, const ApplyOutcome& outcome, double now) {
    // Meetings are touched up front because the reconcile at the end passes
    // recorder.touched_meetings on to the redaction scope.
    for (const Row& row : outcome.applied) {
        if (row.id.kind == "meeting") sync_touch_meeting(recorder, row.id.object);
    }
    for (const ObjectKey& key : outcome.tombstoned) {
        if (key.kind == "meeting") sync_touch_meeting(recorder, key.object);
    }

    std::vector<LocalChange> changes = notes_conflict_cells(outcome.contested);
    // Filled only when a contested voice needs it, so a batch without one does not pay for reading
    // all meetings. Nothing is recorded inside the loop, so the cached rows stay current while it
    // runs.
    MeetingRowsCache cache(recorder.store);
    for (const ContestedRows& pair : outcome.contested) {
        const Row& l = pair.losing;
        const Row& w = pair.winning;
        // Both sides must name a person, and a different one, for there to be anything to join.
        if (!l.value.is_string() || !w.value.is_string() || l.value == w.value) continue;
        // A correction made on top of the losing version says the person
        // was wrong, not that the two are one.
        if (written_on_top(w, l)) continue;
        bool same = false;
        // Two values of the library's "me" are joined without a further test, while two persons on
        // a voice are joined only if the losing one has nothing of its own.
        if (l.id.kind == "library" && l.id.field == "me") {
            same = true;
        } else if (l.id.kind == "meeting" && is_voice_person_field(l.id.field)) {
            auto test = voice_person_test(recorder, cache, l);
            if (!test) return std::unexpected(test.error());
            same = *test;
        }
        if (same)
            changes.push_back(
                same_as_change(l.value.get_ref<const std::string&>(), w.value.get_ref<const std::string&>()));
    }
    if (auto rows = sync_record_changes(recorder, changes, now); !rows) return std::unexpected(rows.error());

    // The new ids are added to the stored list instead of replacing it, so meetings from earlier
    // batches keep waiting until sync_after_vector_update has handled them. Tombstoned meetings
    // are touched above but not added here.
    auto arrived = read_arrived_meetings(recorder);
    if (!arrived) return std::unexpected(arrived.error());
    for (const Row& row : outcome.applied) {
        if (row.id.kind == "meeting") arrived->insert(row.id.object);
    }
    if (auto w = write_arrived(recorder, *arrived); !w) return w;
    // The empty set means that no voices are named in this pass; that waits for
    // sync_after_vector_update, which passes the arrived meetings.
    return sync_reconcile_people_and_meetings(recorder, {}, now);
}

StoreResult<void> sync_after_vector_update(SyncRecorder& recorder, double now) {
    auto arrived = read_arrived_meetings(recorder);
    if (!arrived) return std::unexpected(arrived.error());
    // With no meetings waiting, merging people of the same name is the only step taken, and the
    // full reconcile is skipped.
    if (arrived->empty()) {
        auto view = load_people_library_view(recorder.store);
        if (!view) return std::unexpected(view.error());
        const std::vector<LocalChange> merges = merge_same_named_people(*view, recorder.voice_model);
        if (auto rows = sync_record_changes(recorder, merges, now); !rows) return std::unexpected(rows.error());
        return {};
    }
    // The cells from incoming_recorded_by_cell are gathered for all arrived meetings and recorded
    // in one go, before the reconcile reads those meetings again.
    std::vector<LocalChange> origins;
    for (const std::string& id : *arrived) {
        detail::keep_alive(recorder);
        auto rows = sync_rows_of_object(recorder.store, "meeting", id);
        if (!rows) return std::unexpected(rows.error());
        if (auto cell = incoming_recorded_by_cell(id, *rows)) origins.push_back(std::move(*cell));
    }
    if (auto rows = sync_record_changes(recorder, origins, now); !rows) return std::unexpected(rows.error());
    if (auto r = sync_reconcile_people_and_meetings(recorder, *arrived, now); !r) return r;
    // The list is emptied last. If any earlier step fails, the function returns with the list
    // intact, and the next call takes up the same meetings again.
    return write_arrived(recorder, {});
}

StoreResult<void> sync_reconcile_people_and_meetings(SyncRecorder& recorder, const IdSet& arrived, double now) {
    auto view = load_people_library_view(recorder.store);
    if (!view) return std::unexpected(view.error());
    auto salt = sync_store_salt(recorder);
    if (!salt) return std::unexpected(salt.error());

    std::vector<LocalChange> people;
    for (const std::string& id : view->forgotten_ids) {
        // A member of a forgotten person that does not carry the deletion
        // itself yet: a device that knew it only by this id must forget it.
        if (view->deleted_ids.contains(id)) continue;
        auto rows = sync_rows_of_object(recorder.store, "person", id);
        if (!rows) return std::unexpected(rows.error());
        // The person is built from the rows of this one id, not of the whole group, so the
        // deletion changes are made for the id that still lacks them.
        const std::string members[] = {id};
        const LibraryPerson person = person_from_rows(id, members, *rows);
        for (LocalChange& c : person_deletion_changes(person, *salt)) people.push_back(std::move(c));
        if (auto name = forgotten_name_change(*view, person, *salt, now)) people.push_back(std::move(*name));
    }
    for (LocalChange& c : merge_same_named_people(*view, recorder.voice_model)) people.push_back(std::move(c));
    if (auto rows = sync_record_changes(recorder, people, now); !rows) return std::unexpected(rows.error());

    // The deletions and merges just recorded can change who counts as forgotten or joined, so the
    // view is loaded again before any meeting is judged by it.
    view = load_people_library_view(recorder.store);
    if (!view) return std::unexpected(view.error());
    auto scope = sync_redaction_scope(recorder.store, recorder.redaction, recorder.touched_meetings, *view, arrived);
    if (!scope) return std::unexpected(scope.error());
    // When the scope asks for every meeting, the empty optional makes list_sync_meeting_ids return
    // all ids from the store.
    auto ids = list_sync_meeting_ids(scope->every_meeting ? std::nullopt : std::optional<IdSet>(scope->meetings),
                                     recorder.store);
    if (!ids) return std::unexpected(ids.error());

    std::vector<LocalChange> meetings;
    for (const std::string& id : *ids) {
        detail::keep_alive(recorder);
        auto rows = sync_rows_of_object(recorder.store, "meeting", id);
        if (!rows) return std::unexpected(rows.error());
        for (LocalChange& c : redact_forgotten_meeting_cells(id, *rows, *view)) meetings.push_back(std::move(c));
        // Redaction covers each meeting in scope, but voices are named only in those that arrived.
        // Both work from the same rows, read before either set of changes is recorded.
        if (arrived.contains(id)) {
            auto named = name_known_voices_in_meeting(recorder.store, recorder.voice_model, id, *rows, *view);
            if (!named) return std::unexpected(named.error());
            for (LocalChange& c : *named) meetings.push_back(std::move(c));
        }
    }
    if (auto rows = sync_record_changes(recorder, meetings, now); !rows) return std::unexpected(rows.error());
    // Reached only after the meeting changes are recorded, so a failure above leaves the redaction
    // unfinished. It is given the number of meetings gone through.
    return sync_finish_redaction(recorder.store, recorder.redaction, ids->size());
}

}  // namespace vobi::sync
