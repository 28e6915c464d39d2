#include "vobi-core/sync/sync_meeting_cells.hpp"

#include <algorithm>
#include <utility>

#include "sync_values_detail.hpp"
#include "vobi-core/records/hex_text.hpp"
#include "vobi-core/records/record_readers.hpp"
#include "vobi-core/records/small_utils.hpp"
#include "vobi-core/sync/sync_fields.hpp"
#include "vobi-core/sync/sync_notes.hpp"
#include "vobi-core/sync/sync_notes_view.hpp"
#include "vobi-core/sync/sync_row_table.hpp"
#include "vobi-core/sync/sync_take.hpp"

namespace vobi::sync {
namespace {

using detail::first_present_row;
using detail::first_row;
using detail::text_member;

// The voice attributes, in the order their cells come out.
constexpr const char* voice_attributes[] = {"name", "person", "suggestion", "why", "link"};

// Random bytes behind a new notes version's id and a step's id.
constexpr std::size_t version_id_bytes = 16;
constexpr std::size_t step_id_bytes = 8;

LocalChange meeting_cell(std::string_view meeting_id, std::string_view field, std::string_view key,
                         nlohmann::json value, RowType ty) {
    return LocalChange{.id = make_row_id("meeting", meeting_id, field, key), .value = std::move(value), .ty = ty};
}

LocalChange meeting_cell(std::string_view meeting_id, std::string_view field, nlohmann::json value) {
    return meeting_cell(meeting_id, field, "", std::move(value), row_type_of("meeting", field));
}

bool names_device(const nlohmann::json& value) {
    return value.is_string() && decode_hex_32(value.get_ref<const std::string&>()).has_value();
}

// A member of meeting.json that is mirrored by a register of its own.
bool plain_key(std::string_view key) {
    if (key == "recordedBy") return false;  // the origin cell's own rule
    const Row probe{.id = make_row_id("meeting", "", key, ""), .ty = row_type_of("meeting", key)};
    return is_plain_meeting_cell(probe);
}

const Row* stored_plain_row(std::span<const Row> rows, std::string_view field) {
    for (const Row& r : rows) {
        if (r.id.field == field && is_plain_meeting_cell(r)) return &r;
    }
    return nullptr;
}

bool removable_field(const Row& row) {
    if (row.ty != RowType::register_ || row.value.is_null()) return false;
    const std::string_view f = row.id.field;
    if (f.starts_with("voice/") || f.starts_with("notes/")) return false;
    for (const std::string_view kept : {"voices", "deleted", "turns", "notes", "id", "recordedBy"}) {
        if (f == kept) return false;
    }
    return true;
}

void voice_cells(std::string_view meeting_id, const nlohmann::json& voice, std::span<const Row> rows,
                 const PeopleLibraryView& view, std::vector<LocalChange>& out) {
    const std::string& label = voice.at("label").get_ref<const std::string&>();
    const std::string* person = text_member(voice, "person");
    for (const char* attribute : voice_attributes) {
        const std::string field = voice_field_name(label, attribute);
        const Row* row = first_row(rows, field);
        const nlohmann::json* stored = row != nullptr && !row->value.is_null() ? &row->value : nullptr;
        const auto member = voice.find(attribute);
        const nlohmann::json* current = member != voice.end() && !member->is_null() ? &*member : nullptr;
        if (stored == nullptr) {
            if (current != nullptr) out.push_back(meeting_cell(meeting_id, field, *current));
            continue;
        }
        if (current != nullptr && json_equal_strict(*current, *stored)) continue;
        // A file written from the rows carries the surviving id of a merged
        // person, and that person's current name.
        if (std::string_view(attribute) == "person" && stored->is_string() && person != nullptr &&
            people_canonical_id(view, stored->get_ref<const std::string&>()) == *person)
            continue;
        // A stored name the file no longer holds was taken off by the user
        // (forgetting the voice's person takes it): it is recorded as gone,
        // whatever the library knows, or the write-back would give it back
        // as soon as anyone of that name is known.
        if (std::string_view(attribute) == "name") {
            const LibraryPerson* known = person != nullptr ? people_view_person(view, *person) : nullptr;
            const std::string* name = text_member(voice, "name");
            if (known != nullptr && name != nullptr && *name == known->name) continue;
        }
        out.push_back(meeting_cell(meeting_id, field, current != nullptr ? *current : nlohmann::json(nullptr)));
    }
}

bool done(const Step& step) { return step.done.value_or(false); }

// The take a meeting's files make: its turns, the labels of its voices and
// the context beside it.
Take take_of_meeting(const nlohmann::json& meeting, std::optional<std::string> context) {
    Take take{.context = std::move(context)};
    if (const auto turns = meeting.find("turns"); turns != meeting.end()) take.turns = *turns;
    if (const auto voices = meeting.find("voices"); voices != meeting.end() && voices->is_array()) {
        take.labels.emplace();
        for (const nlohmann::json& voice : *voices) {
            if (!voice.is_object()) continue;
            if (const std::string* label = text_member(voice, "label")) take.labels->push_back(*label);
        }
    }
    return take;
}

// A member that holds something: a null one is as good as none, for a cell
// records both as null.
const nlohmann::json* present_member(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() || it->is_null() ? nullptr : &*it;
}

const nlohmann::json* voice_member(const nlohmann::json& meeting, std::string_view label, std::string_view attribute) {
    const nlohmann::json* voices = present_member(meeting, "voices");
    if (voices == nullptr || !voices->is_array()) return nullptr;
    for (const nlohmann::json& voice : *voices) {
        const std::string* own = voice.is_object() ? text_member(voice, "label") : nullptr;
        if (own != nullptr && *own == label) return present_member(voice, attribute);
    }
    return nullptr;
}

bool same_part(const nlohmann::json* a, const nlohmann::json* b) {
    if (a == nullptr || b == nullptr) return a == b;
    return json_equal_strict(*a, *b);
}

// Whether the part of the files a cell stands for differs from the base.
bool edited_here(const LocalChange& cell, const MeetingBase& files, const MeetingBase& base) {
    const std::string_view field = cell.id.field;
    if (field == "take") return files.take != base.take;
    if (field == "recordedBy" || field == "voice_prints") return true;
    if (field.starts_with("voice/")) {
        // "voice/<label>/<attribute>": a label may hold "/", an attribute not.
        const std::string_view rest = field.substr(6);
        const std::size_t slash = rest.rfind('/');
        if (slash == std::string_view::npos) return true;
        const std::string_view label = rest.substr(0, slash);
        const std::string_view attribute = rest.substr(slash + 1);
        return !same_part(voice_member(files.value, label, attribute), voice_member(base.value, label, attribute));
    }
    return !same_part(present_member(files.value, field), present_member(base.value, field));
}

// Items compared pairwise when two lists of the notes are aligned. Notes
// hold tens of items; a longer pair of lists is merged whole, which can cost
// a peer's change in it but never this device's.
constexpr std::size_t aligned_pairs_limit = std::size_t{1} << 20;

using nlohmann::json;

std::optional<json> copy_of(const json* value) {
    if (value == nullptr) return std::nullopt;
    return *value;
}

const json* member_of(const json& object, const std::string& key) {
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// What an item of a list is, apart from a next step's mark: a step ticked
// is still the same step.
json item_content(const json& item) {
    if (!item.is_object() || !item.contains("done")) return item;
    json out = item;
    out.erase("done");
    return out;
}

// For each item of `base`, the item of `other` it became: the longest run of
// items alike in both, in order.
std::vector<std::optional<std::size_t>> aligned(const json& base, const json& other) {
    const std::size_t n = base.size();
    const std::size_t m = other.size();
    std::vector<std::optional<std::size_t>> out(n);
    if (n == 0 || m == 0 || n > aligned_pairs_limit / m) return out;
    std::vector<json> a;
    std::vector<json> b;
    for (const json& item : base) a.push_back(item_content(item));
    for (const json& item : other) b.push_back(item_content(item));
    std::vector<bool> alike(n * m);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < m; ++j) alike[i * m + j] = json_equal_strict(a[i], b[j]);
    }
    // run[i][j]: the longest run alike in base[i..] and other[j..].
    std::vector<std::uint32_t> run((n + 1) * (m + 1), 0);
    const auto at = [&](std::size_t i, std::size_t j) -> std::uint32_t& { return run[i * (m + 1) + j]; };
    for (std::size_t i = n; i-- > 0;) {
        for (std::size_t j = m; j-- > 0;)
            at(i, j) = alike[i * m + j] ? at(i + 1, j + 1) + 1 : std::max(at(i + 1, j), at(i, j + 1));
    }
    for (std::size_t i = 0, j = 0; i < n && j < m;) {
        if (alike[i * m + j]) {
            out[i] = j++;
            ++i;
        } else if (at(i + 1, j) >= at(i, j + 1)) {
            ++i;
        } else {
            ++j;
        }
    }
    return out;
}

std::optional<json> merged_value(const json* base, const json* files, const json* rows);

bool ticked(const json* mark) { return mark != nullptr && mark->is_boolean() && mark->get<bool>(); }

json merged_object(const json& base, const json& files, const json& rows) {
    std::vector<std::string> keys;
    for (const json* object : {&base, &files, &rows}) {
        for (auto it = object->begin(); it != object->end(); ++it) {
            if (std::find(keys.begin(), keys.end(), it.key()) == keys.end()) keys.push_back(it.key());
        }
    }
    json out = json::object();
    for (const std::string& key : keys) {
        const json* b = member_of(base, key);
        const json* f = member_of(files, key);
        const json* r = member_of(rows, key);
        // A step's mark: none and false are alike, as the editor writes false
        // only where the step was done.
        std::optional<json> value =
            key == "done" ? copy_of(ticked(f) != ticked(b) || ticked(f) == ticked(r) ? f : r) : merged_value(b, f, r);
        if (value) out[key] = std::move(*value);
    }
    return out;
}

bool same_run(const json& a, std::size_t a0, std::size_t a1, const json& b, std::size_t b0, std::size_t b1) {
    if (a1 - a0 != b1 - b0) return false;
    for (std::size_t k = 0; k < a1 - a0; ++k) {
        if (!json_equal_strict(a[a0 + k], b[b0 + k])) return false;
    }
    return true;
}

// One change a side made to a list: the base's items [b0, b1) became its
// items [s0, s1). An insert has b0 == b1.
struct ListChange {
    std::size_t b0 = 0;
    std::size_t b1 = 0;
    std::size_t s0 = 0;
    std::size_t s1 = 0;
    bool in_files = false;
};

// The changes from `base` to `side`, in order: the stretches between the
// items that stayed, and each item that stayed with a new mark, on its own,
// so that a tick meets a peer's rewording of the same step item to item.
void list_changes(const json& base, const json& side, bool in_files, std::vector<ListChange>& out) {
    const std::vector<std::optional<std::size_t>> in_side = aligned(base, side);
    std::size_t b = 0;
    std::size_t s = 0;
    const auto until = [&](std::size_t b_end, std::size_t s_end) {
        if (b_end > b || s_end > s) out.push_back({b, b_end, s, s_end, in_files});
    };
    for (std::size_t j = 0; j < base.size(); ++j) {
        if (!in_side[j]) continue;
        until(j, *in_side[j]);
        if (!json_equal_strict(base[j], side[*in_side[j]]))
            out.push_back({j, j + 1, *in_side[j], *in_side[j] + 1, in_files});
        b = j + 1;
        s = *in_side[j] + 1;
    }
    until(base.size(), side.size());
}

// A list changed on both sides: what only one side changed is taken from
// it, and items added at one place by both are all kept, the rows' first, as
// a save made after the peer's would leave them. Where both changed the same
// items, they are merged one by one when both kept their number, and else
// the files' stand: the change being recorded now wins.
json merged_list(const json& base, const json& files, const json& rows) {
    std::vector<ListChange> changes;
    list_changes(base, files, true, changes);
    list_changes(base, rows, false, changes);
    // By where they start; at one place an insert first, as it comes before
    // the item there.
    std::stable_sort(changes.begin(), changes.end(), [](const ListChange& x, const ListChange& y) {
        return std::pair(x.b0, x.b1 != x.b0) < std::pair(y.b0, y.b1 != y.b0);
    });
    json out = json::array();
    const auto copy = [&](const json& from, std::size_t begin, std::size_t end) {
        for (std::size_t k = begin; k < end; ++k) out.push_back(from[k]);
    };
    std::size_t kept = 0;  // the base's items before it are out
    for (std::size_t k = 0; k < changes.size();) {
        // The changes that meet: ranges that overlap, or inserts at one place.
        const std::size_t b0 = changes[k].b0;
        std::size_t b1 = changes[k].b1;
        std::size_t end = k + 1;
        for (; end < changes.size(); ++end) {
            const ListChange& c = changes[end];
            const bool meets = b1 == b0 ? c.b0 == b0 && c.b1 == b0 : c.b0 < b1;
            if (!meets) break;
            b1 = std::max(b1, c.b1);
        }
        copy(base, kept, b0);
        kept = b1;
        // Each side's items for the base's [b0, b1): around its changes, the
        // items it left as they were.
        std::optional<std::pair<std::size_t, std::size_t>> in_files;
        std::optional<std::pair<std::size_t, std::size_t>> in_rows;
        for (std::size_t j = k; j < end; ++j) {
            const ListChange& c = changes[j];
            auto& range = c.in_files ? in_files : in_rows;
            if (!range) range.emplace(c.s0 - (c.b0 - b0), 0);
            range->second = c.s1 + (b1 - c.b1);
        }
        k = end;
        if (!in_rows) {
            copy(files, in_files->first, in_files->second);
        } else if (!in_files) {
            copy(rows, in_rows->first, in_rows->second);
        } else if (b0 == b1) {
            if (!same_run(rows, in_rows->first, in_rows->second, files, in_files->first, in_files->second))
                copy(rows, in_rows->first, in_rows->second);
            copy(files, in_files->first, in_files->second);
        } else if (in_files->second - in_files->first == b1 - b0 && in_rows->second - in_rows->first == b1 - b0) {
            for (std::size_t j = 0; j < b1 - b0; ++j) {
                if (auto item = merged_value(&base[b0 + j], &files[in_files->first + j], &rows[in_rows->first + j]))
                    out.push_back(std::move(*item));
            }
        } else {
            copy(files, in_files->first, in_files->second);
        }
    }
    copy(base, kept, base.size());
    return out;
}

// The rows' value with this device's change since the base made on it; where
// both changed the same thing, the change being recorded now wins, as it
// would as a later save.
std::optional<json> merged_value(const json* base, const json* files, const json* rows) {
    if (same_part(files, base)) return copy_of(rows);
    if (same_part(rows, base) || same_part(rows, files)) return copy_of(files);
    // A list the meeting writer leaves out when empty (the sections, an
    // item's details): none is an empty list.
    const auto list_or_none = [](const json* value) { return value == nullptr || value->is_array(); };
    if (list_or_none(base) && list_or_none(files) && list_or_none(rows)) {
        const json none = json::array();
        json out = merged_list(base != nullptr ? *base : none, files != nullptr ? *files : none,
                               rows != nullptr ? *rows : none);
        if (out.empty() && (base == nullptr || files == nullptr || rows == nullptr)) return std::nullopt;
        return out;
    }
    if (base != nullptr && files != nullptr && rows != nullptr && base->is_object() && files->is_object() &&
        rows->is_object())
        return merged_object(*base, *files, *rows);
    return copy_of(files);
}

// Notes in the one form they are compared in: as the meeting writer writes
// them.
std::optional<json> written_notes(const json& notes) {
    const std::optional<Body> body = notes_from_value(notes);
    if (!body) return std::nullopt;
    return detail::notes_as_written(notes_view_to_value(*body));
}

// Whether two notes say the same, a step marked false being a step not done.
bool same_notes(json a, json b) {
    for (json* notes : {&a, &b}) {
        const auto actions = notes->find("actions");
        if (actions == notes->end() || !actions->is_array()) continue;
        for (json& step : *actions) {
            if (step.is_object() && !ticked(member_of(step, "done"))) step.erase("done");
        }
    }
    return json_equal_strict(a, b);
}

struct NotesOnRows {
    json notes;
    bool shown_as_base = false;  // the rows show the version the base showed, marks aside
};

// Notes edited in files that lag behind the rows: the notes shown with the
// changes made here since the base; none when the rows show what the base
// held, and the files' notes are the edit as they stand.
std::optional<NotesOnRows> notes_on_rows(const json& base, const json& files, const json& shown) {
    const std::optional<json> b = written_notes(base);
    const std::optional<json> f = written_notes(files);
    const std::optional<json> s = written_notes(shown);
    if (!b || !f || !s || same_notes(*s, *b)) return std::nullopt;
    std::optional<json> merged = merged_value(&*b, &*f, &*s);
    if (!merged) return std::nullopt;
    return NotesOnRows{std::move(*merged),
                       json_equal_strict(notes_value_without_done(*s), notes_value_without_done(*b))};
}

}  // namespace

MeetingCells meeting_to_cells(std::string_view meeting_id, const nlohmann::json& meeting,
                              std::optional<std::string> context, std::span<const Row> rows, double now,
                              const PeopleLibraryView& view, std::string_view own_device_hex) {
    MeetingCells out;
    if (!meeting.is_object()) return out;

    const auto voices = meeting.find("voices");
    const bool has_voices = voices != meeting.end() && voices->is_array();
    const Take take = take_of_meeting(meeting, std::move(context));
    std::optional<std::string> take_hash = meeting_take_hash(rows);
    if (take_worth_recording(take)) {
        std::string text = take_to_json_text(take);
        std::string hash = take_blob_hash(text);
        if (hash != take_hash) {
            out.cells.push_back(meeting_cell(meeting_id, "take", "", hash, RowType::blob));
            out.take = std::move(text);
        }
        out.files_take = hash;
        take_hash = std::move(hash);
    }

    for (auto it = meeting.begin(); it != meeting.end(); ++it) {
        if (!plain_key(it.key())) continue;
        const Row* stored = stored_plain_row(rows, it.key());
        if (stored != nullptr && json_equal_strict(stored->value, it.value())) continue;
        out.cells.push_back(meeting_cell(meeting_id, it.key(), it.value()));
    }

    if (meeting.contains("startedAt")) {
        if (auto origin = local_recorded_by_cell(meeting_id, meeting, rows, own_device_hex))
            out.cells.push_back(std::move(*origin));
    }

    for (const Row& r : rows) {
        if (removable_field(r) && !meeting.contains(r.id.field))
            out.cells.push_back(meeting_cell(meeting_id, r.id.field, nullptr));
    }

    if (has_voices) {
        for (const nlohmann::json& voice : *voices) {
            if (voice.is_object() && text_member(voice, "label") != nullptr)
                voice_cells(meeting_id, voice, rows, view, out.cells);
        }
    }

    std::vector<LocalChange> notes = meeting_notes_cells(meeting_id, rows, meeting, take_hash, now, own_device_hex);
    out.cells.insert(out.cells.end(), std::make_move_iterator(notes.begin()), std::make_move_iterator(notes.end()));
    return out;
}

std::optional<VoicePrintsCell> voice_prints_cell(std::string_view meeting_id, std::span<const Row> rows,
                                                 const std::optional<std::string>& voices) {
    std::optional<std::string> stored;
    if (const Row* r = first_row(rows, "voice_prints"); r != nullptr && r->value.is_string())
        stored = r->value.get<std::string>();
    if (voices) {
        std::string hash = blob_hash_hex(*voices);
        if (hash == stored) return std::nullopt;
        return VoicePrintsCell{meeting_cell(meeting_id, "voice_prints", "", std::move(hash), RowType::blob), *voices};
    }
    if (!stored) return std::nullopt;
    return VoicePrintsCell{meeting_cell(meeting_id, "voice_prints", "", nullptr, RowType::blob), std::nullopt};
}

std::optional<std::string> meeting_recorded_by(std::span<const Row> rows) {
    const Row* r = first_present_row(rows, "recordedBy");
    if (r == nullptr || !names_device(r->value)) return std::nullopt;
    return r->value.get<std::string>();
}

LocalChange recorded_by_cell(std::string_view meeting_id, std::string_view device_hex) {
    return meeting_cell(meeting_id, "recordedBy", "", device_hex, RowType::register_);
}

std::optional<LocalChange> local_recorded_by_cell(std::string_view meeting_id, const nlohmann::json& meeting,
                                                  std::span<const Row> rows, std::string_view own_device_hex) {
    if (meeting_recorded_by(rows)) return std::nullopt;  // set once, never rewritten here
    if (meeting.is_object()) {
        if (const auto own = meeting.find("recordedBy"); own != meeting.end() && names_device(*own))
            return recorded_by_cell(meeting_id, own->get_ref<const std::string&>());
    }
    if (auto first = incoming_recorded_by_cell(meeting_id, rows)) return first;
    return recorded_by_cell(meeting_id, own_device_hex);
}

std::optional<LocalChange> incoming_recorded_by_cell(std::string_view meeting_id, std::span<const Row> rows) {
    if (meeting_recorded_by(rows)) return std::nullopt;
    const Row* started = first_present_row(rows, "startedAt");
    if (started == nullptr) return std::nullopt;
    return recorded_by_cell(meeting_id, encode_hex(started->stamp.device));
}

std::vector<LocalChange> meeting_notes_cells(std::string_view meeting_id, std::span<const Row> rows,
                                             const nlohmann::json& meeting, const std::optional<std::string>& take_hash,
                                             double now, std::string_view own_device_hex, const nlohmann::json* base) {
    std::vector<LocalChange> out;
    const nlohmann::json* notes = present_member(meeting, "notes");
    std::optional<std::string> model;
    if (const std::string* m = text_member(meeting, "model")) model = *m;
    const nlohmann::json* base_notes = base != nullptr ? present_member(*base, "notes") : nullptr;
    // Notes as they were: only the rows moved since.
    if (base != nullptr && same_part(notes, base_notes)) return out;
    const std::optional<NotesView> view = current_notes_view(rows, take_hash);

    if (notes == nullptr) {
        if (!view) return out;
        for (const StoredVersion& v : notes_versions(rows))
            out.push_back(meeting_cell(meeting_id, "notes/versions", v.key, nullptr, RowType::set));
        return out;
    }
    if (view && json_equal_strict(view->notes, *notes)) return out;
    std::optional<Body> next = notes_from_value(*notes);
    if (!next) return out;

    // A tick pins the version ticked; one made on notes that lag behind
    // another version pins nothing: the user never saw that one.
    bool ticks_pin = true;
    if (view && base_notes != nullptr) {
        if (std::optional<NotesOnRows> merged = notes_on_rows(*base_notes, *notes, view->notes)) {
            if (std::optional<Body> body = notes_from_value(merged->notes)) next = std::move(body);
            ticks_pin = merged->shown_as_base;
            const std::string* base_model = text_member(*base, "model");
            if (base_model == nullptr ? !model : model == *base_model) model = view->version.version.model;
        }
    }

    if (view) {
        const Body shown = notes_of_version(view->version, rows);
        if (notes_equal_ignoring_done(shown, *next)) {
            const std::size_t n = std::min(shown.actions.size(), next->actions.size());
            bool marked = false;
            for (std::size_t i = 0; i < n; ++i) {
                const Step& was = shown.actions[i];
                const Step& is = next->actions[i];
                marked = marked || was.done != is.done;
                if (done(was) == done(is)) continue;  // false and none are alike
                out.push_back(meeting_cell(meeting_id, "notes/step/" + was.id + "/done",
                                           is.done ? nlohmann::json(*is.done) : nlohmann::json(nullptr)));
            }
            // A mark set or taken off pins the version the user marked, also
            // when it is no tick (false where the version has none): the
            // notes the user saw stay the notes shown. Notes that differ in
            // how the file writes them and in no mark are no edit: a pin
            // would fix the version for nothing, and hide a better one that
            // arrives later.
            if (!marked || !ticks_pin) return out;
            const Row* pin = first_row(rows, "notes/pin");
            const bool pinned = pin != nullptr && pin->value.is_string() &&
                                pin->value.get_ref<const std::string&>() == view->version.key;
            if (!pinned) out.push_back(meeting_cell(meeting_id, "notes/pin", view->version.key));
            return out;
        }
    }

    Version version{.id = random_bytes(version_id_bytes),
                    .take = take_hash,
                    .model = model,
                    .rank = notes_rank(model),
                    .by = std::string(own_device_hex),
                    .made_at = now,
                    .body = std::move(*next)};
    out.push_back(meeting_cell(meeting_id, "notes/versions", version.id, version_to_value(version), RowType::set));
    // Notes saved here are the notes shown, whether a step is ticked or not:
    // a pin left on another version by an earlier tick would otherwise show
    // that version over them, and the next write-back would put it back.
    out.push_back(meeting_cell(meeting_id, "notes/pin", version.id));
    return out;
}

std::optional<Body> notes_from_value(const nlohmann::json& notes) {
    if (!notes.is_object()) return std::nullopt;
    const std::string* title = text_member(notes, "title");
    if (title == nullptr) return std::nullopt;
    auto summary = read_json_list_field(notes, "summary");
    auto decisions = read_json_list_field(notes, "decisions");
    if (!summary || !decisions) return std::nullopt;
    const auto actions = notes.find("actions");
    if (actions == notes.end() || !actions->is_array()) return std::nullopt;

    Body body{.title = *title, .summary = std::move(*summary), .decisions = std::move(*decisions)};
    for (const nlohmann::json& action : *actions) {
        if (!action.is_object()) return std::nullopt;
        const std::string* owner = text_member(action, "owner");
        const std::string* task = text_member(action, "task");
        if (owner == nullptr || task == nullptr) return std::nullopt;
        Step step{.id = random_bytes(step_id_bytes), .owner = *owner, .task = *task};
        if (const auto d = action.find("done"); d != action.end() && d->is_boolean()) step.done = d->get<bool>();
        if (const auto at = action.find("at"); at != action.end() && at->is_number())
            step.at = detail::number_as_f64(*at);
        if (const std::string* deadline = text_member(action, "deadline")) step.deadline = *deadline;
        body.actions.push_back(std::move(step));
    }
    for (auto [key, into] : {std::pair{"names", &body.names}, std::pair{"sections", &body.sections}}) {
        if (const auto it = notes.find(key); it != notes.end() && !it->is_null()) *into = *it;
    }
    return body;
}

std::uint32_t notes_rank(const std::optional<std::string>& model) {
    if (!model || model->empty()) return 0;
    if (*model == "precise") return 3;
    if (*model == "fast") return 2;
    return 1;
}

MeetingBase meeting_base(const nlohmann::json& meeting, const std::optional<std::string>& context) {
    if (!meeting.is_object()) return {};
    std::optional<std::string> hash;
    if (const Take take = take_of_meeting(meeting, context); take_worth_recording(take))
        hash = take_blob_hash(take_to_json_text(take));
    return meeting_base_with_take(meeting, std::move(hash));
}

MeetingBase meeting_base_with_take(const nlohmann::json& meeting, std::optional<std::string> take_hash) {
    MeetingBase out;
    if (!meeting.is_object()) return out;
    out.take = std::move(take_hash);
    for (auto it = meeting.begin(); it != meeting.end(); ++it) {
        if (it.key() != "turns") out.value[it.key()] = it.value();
    }
    return out;
}

void keep_own_edits(MeetingCells& cells, const MeetingBase& files, const MeetingBase& base, const NotesInputs& inputs) {
    // The notes cells are made again, each against the base.
    std::erase_if(cells.cells, [&](const LocalChange& c) {
        return c.id.field.starts_with("notes/") || !edited_here(c, files, base);
    });
    const auto take =
        std::find_if(cells.cells.begin(), cells.cells.end(), [](const LocalChange& c) { return c.id.field == "take"; });
    if (take == cells.cells.end()) cells.take.reset();
    const std::optional<std::string> take_hash = take != cells.cells.end() && take->value.is_string()
                                                     ? std::optional<std::string>(take->value.get<std::string>())
                                                     : meeting_take_hash(inputs.rows);
    std::vector<LocalChange> notes = meeting_notes_cells(inputs.meeting_id, inputs.rows, files.value, take_hash,
                                                         inputs.now, inputs.own_device_hex, &base.value);
    cells.cells.insert(cells.cells.end(), std::make_move_iterator(notes.begin()), std::make_move_iterator(notes.end()));
}

}  // namespace vobi::sync
