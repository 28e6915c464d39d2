/*
 * Weaves a turn's asides into its own words to make one line of text, with the place and time of
 * each word and the range and speaker of each aside. build_transcript_lines walks the turn's words
 * in order and puts in each aside when its position comes up. Everything is added through
 * append_line_words, which keeps text and word offsets in step.
 */
#include "vobi-core/transcript/transcript_lines.hpp"

#include <algorithm>

namespace vobi {

namespace {

// Splits at every single space, so a double space gives an empty piece and an empty text gives one
// empty piece.
std::vector<std::string_view> pieces(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t at = 0;
    while (true) {
        const std::size_t space = text.find(' ', at);
        if (space == std::string_view::npos) {
            out.push_back(text.substr(at));
            return out;
        }
        out.push_back(text.substr(at, space - at));
        at = space + 1;
    }
}

// Times are used only if word_spans accepts the text with that many words. The result points into
// words, which must outlive it.
std::optional<std::span<const WordSpan>> fitting_times(std::string_view text, const std::vector<WordSpan>& words) {
    if (!word_spans(text, words.size())) return std::nullopt;
    return std::span<const WordSpan>(words);
}

void emit_aside(TranscriptLine& line, const Aside& aside) {
    const std::size_t before = line.text.size();
    append_line_words(line, aside.text, fitting_times(aside.text, aside.words));
    // The range leaves out the joining space: "right" added to "yes we" covers offsets 7 to 12.
    line.spans.push_back({before > 0 ? before + 1 : 0, line.text.size(), aside.speaker});
}

}  // namespace

void append_line_words(TranscriptLine& line, std::string_view text, std::optional<std::span<const WordSpan>> times) {
    std::size_t i = 0;
    for (const std::string_view piece : pieces(text)) {
        if (!line.text.empty()) line.text += ' ';
        const std::size_t begin = line.text.size();
        line.text += piece;
        LineWord word{begin, line.text.size(), std::nullopt};
        if (times && i < times->size()) word.time = (*times)[i];
        line.words.push_back(word);
        ++i;
    }
}

TranscriptLine build_transcript_lines(const Turn& turn) {
    const std::vector<std::string_view> host = pieces(turn.text);
    const std::optional<std::span<const WordSpan>> host_times = fitting_times(turn.text, turn.words);

    std::vector<const Aside*> asides;
    asides.reserve(turn.asides.size());
    for (const Aside& a : turn.asides) asides.push_back(&a);
    // A stable sort keeps asides at the same position in their given order.
    std::stable_sort(asides.begin(), asides.end(), [](const Aside* a, const Aside* b) { return a->at < b->at; });

    TranscriptLine line;
    std::size_t next = 0;
    // An aside goes in before the word at its position: with position 2 in "a b c" it lands before
    // "c". Positions past the last word are handled after the loop.
    for (std::size_t m = 0; m < host.size(); ++m) {
        while (next < asides.size() && asides[next]->at <= m) emit_aside(line, *asides[next++]);
        std::optional<std::span<const WordSpan>> time;
        if (host_times) time = host_times->subspan(m, 1);
        append_line_words(line, host[m], time);
    }
    while (next < asides.size()) emit_aside(line, *asides[next++]);
    return line;
}

}  // namespace vobi
