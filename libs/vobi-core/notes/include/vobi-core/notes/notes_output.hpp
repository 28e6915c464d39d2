#pragma once
// Notes turned back into text for the places that show or quote them.
//
//   format_timestamp_label   seconds -> "[m:ss]" or "[h:mm:ss]"
//   notes_to_markdown        compact Markdown of notes (quoted by the ask prompt)
//   ExportCall               what the export of one call shows (names, not labels)
//   export_meeting_markdown  the full Markdown export of a call
//   NotesViewRecord          the notes value as the sync rows compare it
//   notes_view_from_value    a notes JSON value -> NotesViewRecord
//
// The Markdown is read back by parse_notes_markdown (notes_parse.hpp) into
// the same notes: done next steps keep their "[x] " mark across the trip.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vobi-core/records/notes_record.hpp"
#include "vobi-core/transcript/transcript_named.hpp"

namespace vobi {

// Negative values and NaN count as 0; values past the 64-bit range clamp.
std::string format_timestamp_label(double seconds);

std::string notes_to_markdown(const Notes& notes);

// The display record of one call, speaker labels already replaced by names.
struct ExportCall {
    struct Participant {
        std::string name;
        std::optional<std::string> link;
    };
    struct Item {
        std::string text;
        std::vector<std::string> details;
    };
    struct Section {
        std::string heading;
        std::vector<Item> items;
    };
    struct Action {
        std::string task;
        std::string owner;  // display name
        std::optional<std::string> deadline;
        bool done = false;
    };
    struct Notes {
        std::vector<std::string> summary;
        std::vector<Section> sections;
        std::vector<std::string> decisions;
        std::vector<Action> actions;
    };
    struct Line {
        std::string speaker;
        std::string time;  // m:ss or h:mm:ss, no brackets
        std::string text;
    };
    std::string title;
    std::string date_text;
    std::uint64_t minutes = 0;
    std::optional<std::string> call_app;
    std::vector<Participant> participants;
    std::optional<Notes> notes;
    std::vector<Line> lines;
};

// Looks an English label up in the base translation table of the user's
// language; none when the table lacks it (the English text is used).
using BaseLabel = std::function<std::optional<std::string>(std::string_view english)>;

std::string export_meeting_markdown(const ExportCall& call, const BaseLabel& translate, bool include_transcript);

// The export's parts from the named transcript's, as every caller of the
// export fills them.
std::vector<ExportCall::Participant> export_participants_of(const std::vector<NamedPerson>& people);
ExportCall::Notes export_notes_of(std::vector<std::string> summary, const std::vector<Section>& sections,
                                  std::vector<std::string> decisions, const std::vector<NamedAction>& actions);
std::vector<ExportCall::Line> export_lines_of(const std::vector<NamedLine>& lines);

struct NotesViewAction {
    std::array<std::uint8_t, 8> id{};  // fresh random bytes per reading
    std::string owner;
    std::string task;
    std::optional<bool> done;
    std::optional<double> at;
    std::optional<std::string> deadline;
};
struct NotesViewRecord {
    std::string title;
    std::vector<std::string> summary;
    std::vector<std::string> decisions;
    std::vector<NotesViewAction> actions;
    std::optional<nlohmann::json> names;
    std::optional<nlohmann::json> sections;
};

std::optional<NotesViewAction> notes_view_action_from_value(const nlohmann::json& value);
std::optional<NotesViewRecord> notes_view_from_value(const nlohmann::json& value);

}  // namespace vobi
