/*
 * Renders meeting notes as Markdown in two shapes and rebuilds view records from JSON.
 * notes_to_markdown writes a compact text with bracketed speaker labels and timestamps, in the
 * line format that parse_notes_markdown reads. export_meeting_markdown writes a document for
 * people, with a header, translated headings, check boxes and an optional transcript. Its
 * ExportCall input can be filled by the three export_..._of functions, which copy named people,
 * notes and lines into its types. notes_view_from_value goes the other way and accepts a JSON
 * value as a whole or not at all. The functions keep no state between calls.
 */
#include "vobi-core/notes/notes_output.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>

#include <fmt/format.h>
#include <kit-text/text.hpp>
#include <sodium.h>

#include "vobi-core/records/speaker_labels.hpp"

namespace vobi {
namespace {

std::string trimmed(std::string_view text) { return std::string(kit::text::trim_white_space(text)); }

}  // namespace

// Fractions are cut, not rounded, so 59.9 gives "[0:59]". From 3600 seconds on an hour field
// appears and the minutes get two digits: 3725 gives "[1:02:05]", while 125 gives "[2:05]".
std::string format_timestamp_label(double seconds) {
    std::uint64_t s = 0;
    // 2^64 as a double: everything at or past it clamps to the maximum.
    constexpr double kLimit = 18446744073709551616.0;
    // The range tests come before the cast because converting NaN, a negative value of -1 or
    // below, or a value past the integer's range to an unsigned integer is undefined behaviour.
    if (std::isnan(seconds) || seconds <= 0.0)
        s = 0;
    else if (seconds >= kLimit)
        s = std::numeric_limits<std::uint64_t>::max();
    else
        s = static_cast<std::uint64_t>(seconds);
    if (s < 3600) return fmt::format("[{}:{:02}]", s / 60, s % 60);
    return fmt::format("[{}:{:02}:{:02}]", s / 3600, (s / 60) % 60, s % 60);
}

// Sections take precedence: the flat summary is written only when there are no sections, since
// both would tell the same points twice. Blank titles and headings are left out, and empty notes
// give an empty string, which ask_prompt relies on to skip its notes block.
std::string notes_to_markdown(const Notes& notes) {
    std::string out;
    if (const std::string title = trimmed(notes.title); !title.empty()) out += "# " + title + "\n\n";
    if (!notes.sections.empty()) {
        for (const Section& section : notes.sections) {
            if (const std::string heading = trimmed(section.heading); !heading.empty()) out += "## " + heading + "\n";
            for (const Item& item : section.items) {
                out += "- " + trimmed(item.text);
                if (item.at) out += " " + format_timestamp_label(*item.at);
                out += "\n";
                for (const std::string& detail : item.details) out += "  - " + trimmed(detail) + "\n";
            }
            out += "\n";
        }
    } else if (!notes.summary.empty()) {
        out += "## Summary\n";
        for (const std::string& line : notes.summary) out += "- " + trimmed(line) + "\n";
        out += "\n";
    }
    if (!notes.decisions.empty()) {
        out += "## Decisions\n";
        for (const std::string& decision : notes.decisions) out += "- " + trimmed(decision) + "\n";
        out += "\n";
    }
    if (!notes.actions.empty()) {
        out += "## Next steps\n";
        for (const Action& action : notes.actions) {
            out += "- ";
            // An open step gets no box at all here, unlike in the export, which writes "[ ]" for
            // it.
            if (action.done == true) out += "[x] ";
            // Call speakers are put in brackets, so "Speaker 2" becomes "[Speaker 2]", while an
            // outside name or "everyone" stays bare. read_next_step takes the brackets off again,
            // so the stored owner is the plain label.
            const bool label = action.owner == me_label || action.owner.starts_with("Speaker ");
            out += label ? "[" + action.owner + "]" : action.owner;
            // The bars must keep the order owner, task, deadline, because read_next_step assigns
            // the fields by position. A full line looks like "- [Speaker 2] | Send the deck |
            // Friday [3:05]"; the time can follow the last field because the parser removes it
            // before splitting.
            out += " | " + trimmed(action.task);
            if (action.deadline) {
                if (const std::string deadline = trimmed(*action.deadline); !deadline.empty()) out += " | " + deadline;
            }
            if (action.at) out += " " + format_timestamp_label(*action.at);
            out += "\n";
        }
    }
    return out;
}

// Collects whole lines first and joins them at the end, so an empty entry in the list is a blank
// line in the output. The title and date lines are written in every case; the other blocks depend
// on their data.
std::string export_meeting_markdown(const ExportCall& call, const BaseLabel& translate, bool include_transcript) {
    auto label = [&](std::string_view english) {
        // Fixed headings fall back to the English text both when no translator is set and when the
        // translator has no entry for the word.
        if (translate)
            if (auto text = translate(english)) return *text;
        return std::string(english);
    };
    std::vector<std::string> lines;
    lines.push_back("# " + call.title);
    lines.emplace_back();
    std::string when = call.date_text + " \u00B7 " + std::to_string(call.minutes) + " min";
    if (call.call_app) when += " \u00B7 " + *call.call_app;
    lines.push_back(std::move(when));
    if (!call.participants.empty()) {
        std::string people;
        for (std::size_t i = 0; i < call.participants.size(); ++i) {
            const auto& p = call.participants[i];
            if (i > 0) people += ", ";
            people += p.link ? "[" + p.name + "](" + *p.link + ")" : p.name;
        }
        lines.push_back(std::move(people));
    }
    if (call.notes) {
        const ExportCall::Notes& notes = *call.notes;
        if (!notes.sections.empty()) {
            for (const auto& section : notes.sections) {
                lines.emplace_back();
                // The trimmed heading serves only to detect a blank one, which gets the translated
                // Summary label. A heading with content is written as it was stored.
                lines.push_back("## " + (trimmed(section.heading).empty() ? label("Summary") : section.heading));
                for (const auto& item : section.items) {
                    lines.push_back("- " + item.text);
                    for (const std::string& detail : item.details) lines.push_back("  - " + detail);
                }
            }
        } else {
            lines.emplace_back();
            lines.push_back("## " + label("Summary"));
            for (const std::string& line : notes.summary) lines.push_back("- " + line);
        }
        if (!notes.decisions.empty()) {
            lines.emplace_back();
            lines.push_back("## " + label("Decisions"));
            for (const std::string& decision : notes.decisions) lines.push_back("- " + decision);
        }
        if (!notes.actions.empty()) {
            lines.emplace_back();
            lines.push_back("## " + label("Next steps"));
            for (const auto& action : notes.actions) {
                const std::string mark = action.done ? "x" : " ";
                // A blank deadline counts as none, so the comma goes with it: "- [ ] Send the deck
                // (Ana, Friday)" becomes "- [ ] Send the deck (Ana)".
                const std::string deadline = action.deadline ? trimmed(*action.deadline) : std::string();
                lines.push_back("- [" + mark + "] " + action.task + " (" + action.owner +
                                (deadline.empty() ? "" : ", " + deadline) + ")");
            }
        }
    }
    if (include_transcript && !call.lines.empty()) {
        lines.emplace_back();
        lines.push_back("## " + label("Transcript"));
        lines.emplace_back();
        for (const auto& line : call.lines) {
            // The two trailing spaces are a Markdown hard line break. Without them a renderer
            // would run the speaker line and the spoken text together into one line.
            lines.push_back("**" + line.speaker + "** " + line.time + "  ");
            lines.push_back(line.text);
            lines.emplace_back();
        }
    }
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out += '\n';
        out += lines[i];
    }
    return out;
}

// Owner and task must be strings or the action is rejected. The optional done, at and deadline are
// ignored when they have the wrong type. The id is drawn at random on each call, so reading the
// same JSON twice gives different ids.
std::optional<NotesViewAction> notes_view_action_from_value(const nlohmann::json& value) {
    if (!value.is_object()) return std::nullopt;
    const auto owner = value.find("owner");
    const auto task = value.find("task");
    if (owner == value.end() || task == value.end() || !owner->is_string() || !task->is_string()) return std::nullopt;
    NotesViewAction action;
    action.owner = owner->get<std::string>();
    action.task = task->get<std::string>();
    if (const auto done = value.find("done"); done != value.end() && done->is_boolean())
        action.done = done->get<bool>();
    if (const auto at = value.find("at"); at != value.end() && at->is_number()) action.at = at->get<double>();
    if (const auto deadline = value.find("deadline"); deadline != value.end() && deadline->is_string())
        action.deadline = deadline->get<std::string>();
    // libsodium has to be initialised before its random functions are used. Repeated calls are
    // allowed and return 1, so only a negative result is a failure.
    if (sodium_init() < 0) return std::nullopt;
    randombytes_buf(action.id.data(), action.id.size());
    return action;
}

// One bad action or one list entry that is not a string rejects the whole record, so a caller does
// not get a partly filled view.
std::optional<NotesViewRecord> notes_view_from_value(const nlohmann::json& value) {
    if (!value.is_object()) return std::nullopt;
    NotesViewRecord view;
    const auto actions = value.find("actions");
    if (actions == value.end() || !actions->is_array()) return std::nullopt;
    for (const nlohmann::json& element : *actions) {
        auto action = notes_view_action_from_value(element);
        if (!action) return std::nullopt;
        view.actions.push_back(std::move(*action));
    }
    const auto title = value.find("title");
    if (title == value.end() || !title->is_string()) return std::nullopt;
    view.title = title->get<std::string>();
    // Both lists must be present, though they may be empty arrays. Each is gathered in a local
    // vector and moved into the field that its key selects.
    for (const char* key : {"summary", "decisions"}) {
        const auto list = value.find(key);
        if (list == value.end() || !list->is_array()) return std::nullopt;
        std::vector<std::string> texts;
        for (const nlohmann::json& item : *list) {
            if (!item.is_string()) return std::nullopt;
            texts.push_back(item.get<std::string>());
        }
        (std::string_view(key) == "summary" ? view.summary : view.decisions) = std::move(texts);
    }
    // These two keys are optional, and null counts as absent. Their content is taken over without
    // a check of its shape here.
    for (const char* key : {"names", "sections"}) {
        const auto kept = value.find(key);
        if (kept == value.end() || kept->is_null()) continue;
        (std::string_view(key) == "names" ? view.names : view.sections) = *kept;
    }
    return view;
}

std::vector<ExportCall::Participant> export_participants_of(const std::vector<NamedPerson>& people) {
    std::vector<ExportCall::Participant> out;
    out.reserve(people.size());
    for (const NamedPerson& p : people) out.push_back({p.name, p.link});
    return out;
}

// The summary and decisions come in by value so that they can be moved into the result, while
// sections and actions are converted one by one. Item timestamps are not carried over, so exported
// bullets show no times.
ExportCall::Notes export_notes_of(std::vector<std::string> summary, const std::vector<Section>& sections,
                                  std::vector<std::string> decisions, const std::vector<NamedAction>& actions) {
    ExportCall::Notes notes;
    notes.summary = std::move(summary);
    for (const Section& s : sections) {
        ExportCall::Section section{.heading = s.heading, .items = {}};
        for (const Item& i : s.items) section.items.push_back({.text = i.text, .details = i.details});
        notes.sections.push_back(std::move(section));
    }
    notes.decisions = std::move(decisions);
    for (const NamedAction& a : actions) {
        notes.actions.push_back({.task = a.task, .owner = a.owner, .deadline = a.deadline, .done = a.done});
    }
    return notes;
}

// The name of each line becomes the speaker that export_meeting_markdown prints in bold.
std::vector<ExportCall::Line> export_lines_of(const std::vector<NamedLine>& lines) {
    std::vector<ExportCall::Line> out;
    out.reserve(lines.size());
    for (const NamedLine& l : lines) out.push_back({.speaker = l.name, .time = l.time, .text = l.text});
    return out;
}

}  // namespace vobi
