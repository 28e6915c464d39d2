#pragma once
// Speaker labels inside free text ("Speaker 3", "[speaker 03]", "Me" used as
// a name) and their replacement by the names the naming stage found.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vobi {

// The speaker label of the microphone's owner, the user.
inline constexpr std::string_view me_label = "Me";

// Label -> name. std::string compares as unsigned bytes, so iteration is in
// byte order of the labels.
using NamesByLabel = std::map<std::string, std::string>;

// Ordered (label, name) pairs; a lookup takes the first pair with the label.
using LabelNames = std::vector<std::pair<std::string, std::string>>;

struct FoundLabel {
    std::string label;
    std::size_t length = 0;  // bytes of the text the label took
    bool operator==(const FoundLabel&) const = default;
};

// "Speaker " and 1 to 4 ASCII digits at the start of the text, not followed
// by a letter or digit; the digits are kept as written.
std::optional<FoundLabel> parse_speaker_number_label(std::string_view text);

// "[me]" or "[speaker 03]" (any ASCII case, white space inside the brackets)
// at the start of the text, as "Me" or "Speaker 3".
std::optional<FoundLabel> parse_bracket_label(std::string_view text);

// Whether the "Me" at byte `at` is the user's label used as a name.
bool match_me_label(std::string_view text, std::size_t at);

// Empty, or its last character is one of . ! ? : ; " “ « ( - • * and line feed.
bool at_clause_start(std::string_view text);

// Title case: at least 3 words of 4 or more characters, two thirds of them
// beginning with a capital.
bool text_mostly_capitals(std::string_view text);

// Labels at word starts (and bracketed labels anywhere) replaced by their
// names; a blank name leaves the label.
std::string replace_speaker_labels(const LabelNames& table, std::string_view text);

}  // namespace vobi
