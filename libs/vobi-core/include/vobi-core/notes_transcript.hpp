#pragma once
// The meeting as the language model reads it, and the speaker labels in
// what it writes back.
//
//   WovenTurn                   a turn's text with its asides woven in
//   transcript_prompt_text      one "[m:ss] [Speaker]: text" line per turn
//   parse_speaker_number_label  "Speaker 12" at the start of a text
//   parse_bracket_label         "[speaker 03]" / "[me]" at the start of a text
//   match_me_label              "Me" used as a name at a position
//   at_clause_start             empty text or ending in a clause mark
//   text_mostly_capitals        title-case heading test
//   replace_speaker_labels      labels in free text -> names
//
// Model output is untrusted: the replacements copy names as stored and add
// no markup.

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vobi-core/turns.hpp"

namespace vobi {

// What transcript assembly's line builder gives for one turn with asides:
// the text with the asides woven in, and for each aside (in the turn's
// order) its byte range in that text and its speaker label.
struct WovenAside {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::string speaker;
};
struct WovenTurn {
    std::string text;
    std::vector<WovenAside> asides;
};
using TranscriptWeaver = std::function<WovenTurn(const Turn&)>;

// The budget counts extended grapheme clusters; the pipeline, ask and
// rewrite commands pass 4294967295. `weave` is called for turns that have
// asides (the caller passes transcript assembly's line builder).
std::string transcript_prompt_text(std::span<const Turn> turns, std::size_t budget, const TranscriptWeaver& weave);

// Label and its length in bytes.
std::optional<std::pair<std::string, std::size_t>> parse_speaker_number_label(std::string_view text);
// Canonical label and the length in bytes including both brackets.
std::optional<std::pair<std::string, std::size_t>> parse_bracket_label(std::string_view text);

// `position` must be a character boundary; callers check for a word start.
bool match_me_label(std::string_view text, std::size_t position);
bool at_clause_start(std::string_view text);
bool text_mostly_capitals(std::string_view text);

// Ordered (label, name) pairs; the first pair of a label is the one used.
using LabelNames = std::vector<std::pair<std::string, std::string>>;
std::string replace_speaker_labels(const LabelNames& table, std::string_view text);

}  // namespace vobi
