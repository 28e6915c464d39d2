#pragma once
// One turn as running text: the turn's words with its asides woven in where
// they were said, the byte range and speaker of each aside, and the byte
// range and time of every word.
//
//   build_transcript_lines  turn -> TranscriptLine
//   append_line_words       appends a text's words to a line being built

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vobi-core/records/turns.hpp"

namespace vobi {

// Byte offsets into the line's text, end exclusive.
struct LineSpan {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::string speaker;
    bool operator==(const LineSpan&) const = default;
};

struct LineWord {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::optional<WordSpan> time;
    bool operator==(const LineWord&) const = default;
};

struct TranscriptLine {
    std::string text;
    std::vector<LineSpan> spans;  // one per aside, in text order
    std::vector<LineWord> words;  // host and aside words, in text order
    bool operator==(const TranscriptLine&) const = default;
};

// Pieces between single spaces (empty ones too) are appended, separated from
// what the line holds by one space; piece i gets times[i] when given.
void append_line_words(TranscriptLine& line, std::string_view text, std::optional<std::span<const WordSpan>> times);

TranscriptLine build_transcript_lines(const Turn& turn);

}  // namespace vobi
