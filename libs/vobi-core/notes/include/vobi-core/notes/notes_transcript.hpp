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

#include "vobi-core/records/speaker_labels.hpp"
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vobi-core/records/turns.hpp"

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

// Transcript assembly's own line builder as a weaver.
TranscriptWeaver transcript_lines_weaver();
// The prompt transcript of a meeting's turns, woven by that builder.
std::string transcript_prompt_text(std::span<const Turn> turns, std::size_t budget);

// The label rules themselves (parse_speaker_number_label, parse_bracket_label,
// match_me_label, at_clause_start, text_mostly_capitals, replace_speaker_labels)
// are those of speaker_labels.hpp.

}  // namespace vobi
