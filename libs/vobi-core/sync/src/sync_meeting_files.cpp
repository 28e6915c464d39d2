#include "vobi-core/sync/sync_meeting_files.hpp"

#include <algorithm>

#include "sync_values_detail.hpp"
#include "vobi-core/sync/sync_fields.hpp"
#include "vobi-core/sync/sync_notes_view.hpp"
#include "vobi-core/sync/sync_row_table.hpp"

namespace vobi::sync {
namespace {

// The voice fields in the order they are looked up.
constexpr const char* voice_fields[] = {"name", "person", "suggestion", "why", "link"};

nlohmann::json voice_of(std::string_view label, std::span<const Row> rows, const PeopleLibraryView& view) {
    nlohmann::json voice = {{"label", label}};
    for (const char* name : voice_fields) {
        if (const Row* r = detail::first_present_row(rows, voice_field_name(label, name))) voice[name] = r->value;
    }
    if (const auto person = voice.find("person"); person != voice.end() && person->is_string()) {
        std::string canonical = people_canonical_id(view, person->get_ref<const std::string&>());
        if (voice.contains("name")) {
            if (const LibraryPerson* known = people_view_person(view, canonical)) voice["name"] = known->name;
        }
        voice["person"] = std::move(canonical);
    }
    return voice;
}

}  // namespace

std::optional<MeetingFiles> meeting_files_from_rows(std::string_view meeting_id, std::span<const Row> rows,
                                                    const std::optional<Take>& take,
                                                    const std::optional<std::string>& voices,
                                                    const PeopleLibraryView& view) {
    if (rows.empty()) return std::nullopt;
    if (std::any_of(rows.begin(), rows.end(), [](const Row& r) { return r.ty == RowType::tombstone; }))
        return std::nullopt;
    if (detail::first_row(rows, "startedAt") == nullptr) return std::nullopt;

    nlohmann::json meeting = {{"id", meeting_id}};
    for (const Row& r : rows) {
        if (is_plain_meeting_cell(r) && !r.value.is_null()) meeting[r.id.field] = r.value;
    }
    if (take) {
        if (!take->turns.is_null()) meeting["turns"] = take->turns;
        if (take->labels) {
            nlohmann::json list = nlohmann::json::array();
            for (const std::string& label : *take->labels) list.push_back(voice_of(label, rows, view));
            meeting["voices"] = std::move(list);
        }
    }
    if (std::optional<NotesView> notes = current_notes_view(rows, meeting_take_hash(rows))) {
        meeting["notes"] = std::move(notes->notes);
        if (notes->version.version.model) meeting["model"] = *notes->version.version.model;
    }

    MeetingFiles files{.voices = voices, .context = take ? take->context : std::nullopt, .meeting = std::move(meeting)};
    redact_forgotten_people(files, view);
    return files;
}

}  // namespace vobi::sync
