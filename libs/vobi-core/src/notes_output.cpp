/*
 * Turns finished notes into Markdown: title, then sections or a summary, then decisions and next
 * steps. Empty parts leave out their heading, so empty notes give an empty text. Moments in the
 * call are added as bracketed time labels.
 */
#include "vobi-core/notes_output.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>

#include <fmt/format.h>
#include <kit-text/text.hpp>

namespace vobi {
namespace {

std::string trimmed(std::string_view text) { return std::string(kit::text::trim_white_space(text)); }

}  // namespace

std::string format_timestamp_label(double seconds) {
    std::uint64_t s = 0;
    // 2^64 as a double: everything at or past it clamps to the maximum.
    constexpr double kLimit = 18446744073709551616.0;
    if (std::isnan(seconds) || seconds <= 0.0) s = 0;
    else if (seconds >= kLimit) s = std::numeric_limits<std::uint64_t>::max();
    else s = static_cast<std::uint64_t>(seconds);
    // The first number has no padding: 75 gives [1:15], 3599 gives [59:59] and 3725 gives
    // [1:02:05].
    if (s < 3600) return fmt::format("[{}:{:02}]", s / 60, s % 60);
    return fmt::format("[{}:{:02}:{:02}]", s / 3600, (s / 60) % 60, s % 60);
}

std::string notes_to_markdown(const Notes& notes) {
    std::string out;
    if (const std::string title = trimmed(notes.title); !title.empty()) out += "# " + title + "\n\n";
    // Sections win over the summary, which is written only when there are none.
    if (!notes.sections.empty()) {
        for (const Section& section : notes.sections) {
            // A section with a blank heading still lists its items.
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
            // A full line reads "- [x] [Me] | Send the plan | Friday [1:15]". Labels are put in
            // brackets and other owners are written as they are.
            out += "- ";
            if (action.done == true) out += "[x] ";
            const bool label = action.owner == "Me" || action.owner.starts_with("Speaker ");
            out += label ? "[" + action.owner + "]" : action.owner;
            out += " | " + trimmed(action.task);
            if (action.deadline) {
                // A blank deadline drops its separator too.
                if (const std::string deadline = trimmed(*action.deadline); !deadline.empty()) out += " | " + deadline;
            }
            if (action.at) out += " " + format_timestamp_label(*action.at);
            out += "\n";
        }
    }
    return out;
}

}  // namespace vobi
