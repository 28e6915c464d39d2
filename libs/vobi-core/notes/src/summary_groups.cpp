/*
 * Sorts the summary lines of a call into groups by a short name found before the first colon or
 * comma of each line. group_name_of cuts off that label and checks the name that candidate_of
 * finds behind a "#" or keyword. note_groups_of_call then gathers line indices under names
 * compared in lower case, with all nameless lines in one group of their own. Fewer than two groups
 * gives an empty result.
 */
#include "vobi-core/notes/summary_groups.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include <kit-text/text.hpp>

namespace vobi {
namespace {

constexpr std::array<std::string_view, 2> lead_ins = {"Autre idée, ", "Another idea, "};
constexpr std::array<std::string_view, 6> keywords = {"for", "pour", "sujet", "topic", "projet", "project"};
// A group name is a few words, not a sentence that happens to hold "for".
constexpr std::size_t max_name_words = 4;
constexpr std::size_t max_name_chars = 48;

bool white_at(std::string_view text, std::size_t at, std::size_t* length) {
    const kit::text::Decoded d = kit::text::decode_at(text, at);
    *length = std::max<std::size_t>(d.length, 1);
    return kit::text::is_white_space(d.code_point);
}

// The text after the label's last "#" or keyword at a word start; none
// without one.
std::optional<std::string_view> candidate_of(std::string_view label) {
    std::optional<std::string_view> found;
    bool word_start = true;
    for (std::size_t at = 0; at < label.size();) {
        std::size_t length = 1;
        const bool white = white_at(label, at, &length);
        if (word_start && !white) {
            if (label[at] == '#') {
                found = label.substr(at + 1);
            } else {
                std::size_t end = at;
                std::size_t step = 1;
                while (end < label.size() && !white_at(label, end, &step)) end += step;
                // A word that runs to the end of the label is no keyword.
                if (end < label.size()) {
                    const std::string word = kit::text::lower(label.substr(at, end - at));
                    if (std::find(keywords.begin(), keywords.end(), word) != keywords.end()) {
                        // The loop's last call left the byte length of the closing white space in
                        // step, so a wide space is skipped whole. Later matches overwrite earlier
                        // ones: the label "topic for Alpha" first gives "for Alpha", then "Alpha".
                        found = label.substr(end + step);
                    }
                }
            }
        }
        word_start = white;
        at += length;
    }
    return found;
}

std::optional<std::string> group_name_of(std::string_view line) {
    for (const std::string_view lead : lead_ins) {
        // The lead-ins hold a comma themselves. Left in place, "Another idea, for Alpha: x" would
        // end its label at "Another idea" and lose the name.
        if (line.starts_with(lead)) {
            line.remove_prefix(lead.size());
            break;
        }
    }
    const std::size_t stop = line.find_first_of(":,");
    if (stop == std::string_view::npos || stop == 0) return std::nullopt;
    // A label with nothing after it is not taken as naming a group.
    if (kit::text::trim_white_space(line.substr(stop + 1)).empty()) return std::nullopt;
    const auto candidate = candidate_of(line.substr(0, stop));
    if (!candidate) return std::nullopt;
    const std::string_view name = kit::text::trim_white_space(*candidate);
    if (name.empty() || kit::text::code_points(name).size() > max_name_chars) return std::nullopt;
    std::size_t words = 0;
    bool in_word = false;
    for (const char32_t c : kit::text::code_points(name)) {
        const bool white = kit::text::is_white_space(c);
        if (!white && !in_word) ++words;
        in_word = !white;
    }
    if (words > max_name_words) return std::nullopt;
    return std::string(name);
}

}  // namespace

std::vector<NoteGroup> note_groups_of_call(const std::vector<std::string>& lines) {
    std::vector<NoteGroup> groups;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::optional<std::string> name = group_name_of(lines[i]);
        const std::optional<std::string> key = name ? std::optional(kit::text::lower(*name)) : std::nullopt;
        const auto group = std::find_if(groups.begin(), groups.end(), [&](const NoteGroup& g) {
            if (!key) return !g.name.has_value();
            return g.name && kit::text::lower(*g.name) == *key;
        });
        if (group != groups.end()) {
            group->indices.push_back(i);
        } else {
            // The first line of a group fixes its place in the result and the spelling of its
            // name.
            groups.push_back(NoteGroup{{i}, name});
        }
    }
    if (groups.size() < 2) groups.clear();
    return groups;
}

}  // namespace vobi
