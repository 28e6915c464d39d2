/*
 * Builds the JSON that describes a call's notes as a printed sheet: headings already translated,
 * people, summary, decisions, next steps and, on request, the transcript. build_print_sheet checks
 * the id, loads the meeting and makes a notes document of it, which print_sheet_view then lays out
 * as JSON. The keys of the sheet are set on each path, so a call without notes gives empty lists,
 * not absent keys.
 */
#include "vobi-window/print_sheet.hpp"

#include <algorithm>

#include <vobi-core/records/meeting_store.hpp>

#include "vobi-window/call_page.hpp"
#include "vobi-window/calls_list.hpp"
#include "vobi-window/state.hpp"

namespace vobi::window {
namespace {

using nlohmann::ordered_json;

// An A4 page in points.
constexpr double paper_width = 595.28;
constexpr double paper_height = 841.89;

// The number read from a speaker label, or JSON null for a label that gives none, so "colour" is
// present either way.
ordered_json colour_of(std::string_view label) {
    const auto n = speaker_number_from_label(label);
    return n ? ordered_json(*n) : ordered_json();
}

}  // namespace

ordered_json print_sheet_view(const kit::words::Words& words, const NotesDocument& document, bool transcript,
                              bool hour24) {
    ordered_json sheet;
    sheet["title"] = document.title;
    sheet["at"] = document.start;
    // A call shorter than a minute is shown as 1 minute: 0 becomes 1, while 12 stays 12.
    sheet["minutes"] = minutes_text(words, std::max<std::uint64_t>(document.whole_minutes(), 1));
    ordered_json people = ordered_json::array();
    for (const NamedPerson& person : document.people) people.push_back(person.name);
    sheet["people"] = std::move(people);
    sheet["with"] = translate(words, "With %@");
    ordered_json summary = ordered_json::array();
    ordered_json decisions = ordered_json::array();
    ordered_json steps = ordered_json::array();
    // Without notes the three lists above stay empty arrays.
    if (document.notes) {
        summary = document.notes->summary;
        decisions = document.notes->decisions;
        for (const NamedAction& step : document.notes->steps) {
            ordered_json s;
            s["task"] = step.task;
            s["owner"] = step.owner;
            // The colour comes from the owner's label, since the name in "owner" is only the text
            // to show.
            s["colour"] = colour_of(step.owner_label);
            s["done"] = step.done;
            steps.push_back(std::move(s));
        }
    }
    sheet["summary_title"] = translate(words, "Summary");
    sheet["summary"] = std::move(summary);
    sheet["decisions_title"] = translate(words, "Decisions");
    sheet["decisions"] = std::move(decisions);
    sheet["steps_title"] = translate(words, "Next steps");
    sheet["steps"] = std::move(steps);
    sheet["transcript_title"] = translate(words, "Transcript");
    ordered_json lines = ordered_json::array();
    // When the transcript isn't asked for, its title stays in the sheet beside an empty list.
    if (transcript) {
        for (const NamedLine& line : document.lines) {
            ordered_json turn;
            turn["name"] = line.name;
            turn["colour"] = colour_of(line.speaker);
            turn["clock"] = line.time;
            turn["text"] = line.text;
            lines.push_back(std::move(turn));
        }
    }
    sheet["transcript"] = std::move(lines);
    sheet["footer"] = translate(words, "Notes by Vobi");
    // Width first, then height.
    sheet["paper"] = ordered_json::array({paper_width, paper_height});
    sheet["hour12"] = !hour24;
    return sheet;
}

std::optional<ordered_json> build_print_sheet(const Vobi& state, std::string_view id, bool transcript) {
    // Checked before the id is used to find anything under the support folder.
    if (!valid_meeting_id(id)) return std::nullopt;
    const auto meeting = load_meeting_with_turns(state.support, id);
    if (!meeting) return std::nullopt;
    return print_sheet_view(state.words, share_document_for_call(state, *meeting, ""), transcript, state.hour24);
}

}  // namespace vobi::window
