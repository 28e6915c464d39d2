/*
 * Works out the row changes that follow from what the library knows about people.
 * merge_same_named_people joins people who share a folded name unless their voice prints tell them
 * apart, redact_forgotten_meeting_cells clears forgotten people from a meeting's rows, and
 * name_known_voices_in_meeting names the voices whose prints match a known person. All three start
 * from a finished PeopleLibraryView and return LocalChange lists for the caller to write. The
 * first two work purely on their arguments, while the last also reads the store for the take and
 * the meeting's prints.
 */
#include "vobi-core/sync/sync_people_rules.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "sync_values_detail.hpp"
#include "vobi-core/memory/memory_apply.hpp"
#include "vobi-core/memory/person_rows.hpp"
#include "vobi-core/naming/naming.hpp"
#include "vobi-core/records/record_readers.hpp"
#include "vobi-core/records/text_helpers.hpp"
#include "vobi-core/sync/sync_fields.hpp"
#include "vobi-core/sync/sync_meeting_files.hpp"
#include "vobi-core/sync/sync_people_rows.hpp"
#include "vobi-core/sync/sync_queries.hpp"
#include "vobi-core/sync/sync_row_table.hpp"
#include "vobi-core/sync/sync_take.hpp"
#include "vobi-core/sync/sync_voice_prints.hpp"

namespace vobi::sync {

namespace {

// Goes by the stamp in the cell, so a print counts even when its vector is not decoded;
// has_print_without_vector is the narrower test.
bool has_print_of_model(const LibraryPerson& person, std::string_view model) {
    return std::any_of(person.prints.begin(), person.prints.end(), [&](const auto& entry) {
        const auto stamp = voice_print_stamp(entry.second.value);
        return stamp && stamp->model == model;
    });
}

// In 32-bit floats, as the voice matcher compares prints; 0 when either
// vector has no length.
float cosine(const VoicePrint& a, const VoicePrint& b) {
    // Both vectors must have the same size, as b is read over a's range; voices_agree skips
    // unequal pairs. For (3, 4) and (4, 3) the result is 24 / (5 * 5) = 0.96.
    float dot = 0.0F;
    float na = 0.0F;
    float nb = 0.0F;
    for (std::size_t i = 0; i < a.size(); ++i) {
        dot += a[i] * b[i];
        na += a[i] * a[i];
        nb += b[i] * b[i];
    }
    if (na == 0.0F || nb == 0.0F) return 0.0F;
    return dot / (std::sqrt(na) * std::sqrt(nb));
}

// Whether the voices of two same-named people allow them to be one.
bool voices_agree(const LibraryPerson& a, const LibraryPerson& b, std::string_view model) {
    const auto pa = newest_prints_of_model(a, model);
    const auto pb = newest_prints_of_model(b, model);
    bool compared = false;
    // Starts below -1, the lowest cosine, so a real result replaces it.
    float best = -2.0F;
    for (const auto& [ka, va] : pa) {
        for (const auto& [kb, vb] : pb) {
            if (va.size() != vb.size()) continue;
            compared = true;
            // The best pair decides: cosines of 0.2 and 0.9 count as 0.9, so one close pair
            // outweighs the others.
            best = std::max(best, cosine(va, vb));
        }
    }
    // With no two prints of equal size to compare, the answer is yes and the shared name alone is
    // enough.
    return !compared || best >= same_person_similarity;
}

// The row type follows from the field name; the key stays empty except where a field has several
// rows, as notes/versions does.
LocalChange meeting_cell(std::string_view meeting_id, std::string field, nlohmann::json value,
                         std::string_view key = "") {
    const RowType ty = row_type_of("meeting", field);
    return LocalChange{.id = make_row_id("meeting", meeting_id, field, key), .value = std::move(value), .ty = ty};
}

// A cleared field, whose value is null, reads the same as an absent one. The pointer aims into the
// row and lives only as long as it.
const std::string* text_of(const Row* row) {
    if (row == nullptr || !row->value.is_string()) return nullptr;
    return &row->value.get_ref<const std::string&>();
}

}  // namespace

bool has_print_without_vector(const LibraryPerson& person, std::string_view model) {
    return std::any_of(person.prints.begin(), person.prints.end(), [&](const auto& entry) {
        const auto stamp = voice_print_stamp(entry.second.value);
        return stamp && stamp->model == model && !person.decoded_prints.contains(entry.first);
    });
}

LocalChange same_as_change(std::string_view a, std::string_view b) {
    // Sorting gives one key per pair: p5 with p2 and p2 with p5 both yield p2+p5, so two devices
    // that reach the same merge write the same row. people_library_view_from_rows splits the key
    // again at its first plus.
    const auto [low, high] = std::minmax(a, b);
    std::string key(low);
    key += '+';
    key += high;
    return LocalChange{.id = make_row_id("library", "library", "same_as", key), .value = true, .ty = RowType::set};
}

std::vector<LocalChange> merge_same_named_people(const PeopleLibraryView& view, std::string_view voice_model) {
    std::map<std::string, std::vector<const LibraryPerson*>> groups;
    for (const auto& [id, person] : view.people) {
        // me takes no part, so a shared name does not join anybody to it here.
        if (view.me && *view.me == id) continue;
        std::string folded = fold_name(person.name);
        if (folded.empty()) continue;
        groups[std::move(folded)].push_back(&person);
    }
    std::vector<LocalChange> out;
    for (const auto& [folded, members] : groups) {
        // Each pair is judged on its own, so three people can give up to three changes. If only
        // the first and second and the second and third agree, the view still joins all three
        // through the second.
        for (std::size_t i = 0; i < members.size(); ++i) {
            for (std::size_t j = i + 1; j < members.size(); ++j) {
                const LibraryPerson& a = *members[i];
                const LibraryPerson& b = *members[j];
                // A print whose vector has not come yet could still tell the
                // two apart: the comparison waits for it.
                if (has_print_without_vector(a, voice_model) && has_print_of_model(b, voice_model)) continue;
                // Waiting needs a print of this model on the other side too; without one there is
                // nothing to compare, and the pair goes on to the name rule.
                if (has_print_without_vector(b, voice_model) && has_print_of_model(a, voice_model)) continue;
                if (!voices_agree(a, b, voice_model)) continue;
                out.push_back(same_as_change(a.id, b.id));
            }
        }
    }
    return out;
}

std::vector<LocalChange> redact_forgotten_meeting_cells(std::string_view meeting_id, std::span<const Row> rows,
                                                        const PeopleLibraryView& view) {
    std::vector<LocalChange> out;
    // forgotten_links needs no check of its own: links are collected only from deletions that also
    // put their group into forgotten_ids.
    if (view.forgotten_ids.empty() && view.forgotten_names.empty()) return out;
    // A meeting with a tombstone among its rows gets no further cell changes.
    if (std::any_of(rows.begin(), rows.end(), [](const Row& r) { return r.ty == RowType::tombstone; })) return out;

    std::set<std::string> labels;
    for (const Row& r : rows) {
        if (!r.id.field.starts_with("voice/")) continue;
        const std::size_t last = r.id.field.rfind('/');
        // In voice/A/name the last slash is at 7, so the label is the one character from 6; in
        // voice/a/b/name it is a/b. A last slash at 5 means the field has no attribute part.
        if (last <= 5) continue;
        labels.insert(r.id.field.substr(6, last - 6));
    }
    const auto text = [&](const std::string& label, const char* attr) {
        return text_of(detail::first_row(rows, voice_field_name(label, attr)));
    };
    for (const std::string& label : labels) {
        // A set, because several rules below can name the same attribute and it should give one
        // change.
        std::set<std::string> clear;
        const std::string* person = text(label, "person");
        const std::string* name = text(label, "name");
        // The person id outranks the name: a voice tied to somebody who is not forgotten passes
        // this test even if its name matches a forgotten hash. The name is tested only when no id
        // is stored.
        const bool forgotten = person != nullptr ? is_forgotten_person(view, *person)
                                                 : (name != nullptr && is_forgotten_name(view, *name));
        if (forgotten) clear.insert({"name", "person", "why", "link"});
        if (const std::string* s = text(label, "suggestion"); s != nullptr && is_forgotten_name(view, *s)) {
            clear.insert({"suggestion", "why"});
            // An unnamed voice's link is taken to belong to the suggestion and goes with it; a
            // named voice keeps its link unless another rule clears it.
            if (forgotten || name == nullptr) clear.insert("link");
        }
        if (const std::string* w = text(label, "why"); w != nullptr && mentions_forgotten_name(view, *w))
            clear.insert("why");
        if (const std::string* l = text(label, "link"); l != nullptr && is_forgotten_link(view, *l))
            clear.insert("link");
        for (const std::string& attr : clear) {
            const std::string field = voice_field_name(label, attr);
            const Row* stored = detail::first_row(rows, field);
            // Absent and already null cells are passed over, so a second run over the cleared rows
            // adds nothing for them.
            if (stored != nullptr && !stored->value.is_null()) out.push_back(meeting_cell(meeting_id, field, nullptr));
        }
    }

    if (const Row* r = detail::first_row(rows, "invitees"); r != nullptr && r->value.is_array()) {
        nlohmann::json kept = nlohmann::json::array();
        for (const nlohmann::json& e : r->value) {
            if (!(e.is_string() && is_forgotten_name(view, e.get_ref<const std::string&>()))) kept.push_back(e);
        }
        // Entries are only ever dropped, so an equal size means there is nothing to write.
        if (kept.size() != r->value.size()) out.push_back(meeting_cell(meeting_id, "invitees", std::move(kept)));
    }
    if (const Row* r = detail::first_row(rows, "emails"); r != nullptr && r->value.is_object()) {
        nlohmann::json kept = nlohmann::json::object();
        for (const auto& [key, value] : r->value.items()) {
            // The key is tested as a name, and dropping it drops its value too.
            if (!is_forgotten_name(view, key)) kept[key] = value;
        }
        if (kept.size() != r->value.size()) out.push_back(meeting_cell(meeting_id, "emails", std::move(kept)));
    }
    if (const std::string* event = text_of(detail::first_row(rows, "event"));
        event != nullptr && is_forgotten_name(view, *event)) {
        out.push_back(meeting_cell(meeting_id, "event", nullptr));
    }
    for (const Row& r : rows) {
        if (r.id.field != "notes/versions" || r.value.is_null()) continue;
        auto version = read_version(r.value);
        if (!version || !version->body.names || !version->body.names->is_array()) continue;
        nlohmann::json kept = nlohmann::json::array();
        for (const nlohmann::json& e : *version->body.names) {
            // Entries without a text name are kept as they are.
            const std::string* name = detail::text_member(e, "name");
            if (!(name != nullptr && is_forgotten_name(view, *name))) kept.push_back(e);
        }
        if (kept.size() == version->body.names->size()) continue;
        version->body.names = std::move(kept);
        // Written under the version's own key, so the redacted version replaces the stored one
        // instead of standing beside it.
        out.push_back(meeting_cell(meeting_id, "notes/versions", version_to_value(*version), r.id.key));
    }
    return out;
}

// Needs a ready status, a take hash and a take blob that is present and parses with labels;
// lacking one of these it returns no changes. A failed blob read is passed on as an error.
StoreResult<std::vector<LocalChange>> name_known_voices_in_meeting(SyncStore& store, std::string_view voice_model,
                                                                   std::string_view meeting_id,
                                                                   std::span<const Row> rows,
                                                                   const PeopleLibraryView& view) {
    std::vector<LocalChange> out;
    const bool ready = std::any_of(rows.begin(), rows.end(), [](const Row& r) {
        return r.id.field == "status" && r.value.is_string() && r.value.get_ref<const std::string&>() == "ready";
    });
    const std::string* hash = text_of(detail::first_row(rows, "take"));
    if (hash == nullptr || !ready) return out;
    std::vector<KnownVoice> known;
    // me is not skipped here, unlike in merge_same_named_people, so that person's voice can be
    // named as well.
    for (const auto& [id, person] : view.people) {
        if (person.name.empty()) continue;
        KnownVoice k{.id = id, .name = person.name, .prints = {}};
        for (auto& [key, samples] : newest_prints_of_model(person, voice_model)) k.prints.push_back(std::move(samples));
        known.push_back(std::move(k));
    }
    // No print to recognise anyone by: the take, a long call's largest blob,
    // stays unread.
    if (std::all_of(known.begin(), known.end(), [](const KnownVoice& k) { return k.prints.empty(); })) return out;
    auto blob = sync_blob_get(store, *hash);
    if (!blob) return std::unexpected(blob.error());
    if (!*blob) return out;
    auto take = parse_take_json(**blob);
    if (!take || !take->labels) return out;

    const MeetingPrints prints = meeting_voice_prints(store, rows);
    // A working copy of the stored voices; the loop below updates it as names are given, and the
    // next person is matched against the updated copy.
    std::vector<Voice> voices;
    for (const std::string& label : *take->labels) {
        voices.push_back(Voice{.label = label,
                               .name = voice_field_text(rows, label, "name"),
                               .person = voice_field_text(rows, label, "person"),
                               .suggestion = voice_field_text(rows, label, "suggestion"),
                               .why = voice_field_text(rows, label, "why"),
                               .link = voice_field_text(rows, label, "link")});
    }
    const KnownVoiceMatcher match = known_voice_matcher();
    const std::map<std::string, VoicePrint> label_prints(prints.begin(), prints.end());
    for (const KnownVoice& p : known) {
        for (const std::string& label : suggest_known_voices(voices, label_prints, known, p.id, match)) {
            auto voice = std::find_if(voices.begin(), voices.end(), [&](const Voice& v) { return v.label == label; });
            if (voice == voices.end()) continue;
            const auto field = [&](const char* attr) { return voice_field_name(label, attr); };
            if (voice->suggestion) {
                // A link stored beside a suggestion of somebody else must not pass to this person;
                // when the suggestion already was this name, the link stays.
                if (fold_name(*voice->suggestion) != fold_name(p.name))
                    out.push_back(meeting_cell(meeting_id, field("link"), nullptr));
                out.push_back(meeting_cell(meeting_id, field("suggestion"), nullptr));
            }
            out.push_back(meeting_cell(meeting_id, field("name"), p.name));
            out.push_back(meeting_cell(meeting_id, field("person"), p.id));
            out.push_back(meeting_cell(meeting_id, field("why"), "Known voice"));
            // Named now: no later candidate takes the same voice.
            voice->name = p.name;
            voice->person = p.id;
            voice->why = "Known voice";
            voice->suggestion.reset();
        }
    }
    return out;
}

}  // namespace vobi::sync
