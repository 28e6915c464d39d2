#pragma once
// Reading the language model's Markdown answer back into `Notes`.
//
//   strip_think_blocks      drop <think> blocks and one code fence
//   parse_notes_markdown    answer (+ transcript for quote checks) -> Notes
//   fold_to_ascii           Latin-1 accents and ligatures -> ASCII letters
//   is_none_marker          "none", "n/a", "rien", ... (a line that says nothing)
//   parse_timestamp_seconds "m:ss" / "h:mm:ss" -> seconds
//   clean_item_text         text without its [m:ss] group, and that time
//   strip_outer_bold        "**x**" -> "x"
//   strip_outer_brackets    "[x]" -> "x"
//   word_tokens             folded lower-case letter/digit runs
//   quote_in_transcript     60% of a quote's words in order within 3 lines
//   notes_summary_lines     one summary line per item
//
// Model output is untrusted: nothing here turns it into markup or links, and
// malformed lines are skipped one by one.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vobi-core/records/notes_record.hpp"

namespace vobi {

std::string strip_think_blocks(std::string_view answer);

std::optional<Notes> parse_notes_markdown(std::string_view answer,
                                          std::optional<std::string_view> transcript = std::nullopt);

std::string fold_to_ascii(std::string_view text);
bool is_none_marker(std::string_view text);
std::optional<double> parse_timestamp_seconds(std::string_view text);

struct CleanItem {
    std::string text;
    std::optional<double> at;
    bool operator==(const CleanItem&) const = default;
};
CleanItem clean_item_text(std::string_view text);

std::string strip_outer_bold(std::string_view text);
std::string strip_outer_brackets(std::string_view text);
std::vector<std::string> word_tokens(std::string_view text);
bool quote_in_transcript(std::string_view quote, std::string_view transcript);
std::vector<std::string> notes_summary_lines(const std::vector<Section>& sections);

}  // namespace vobi
