/*
 * Turns decoded tokens into words with start and end times in seconds. Tokens are sorted by frame,
 * given a time span and a text in which the word marker has become a space, and then joined: a
 * leading space starts a new word, and any other piece extends the current one.
 */
#include "kit-asr/words.hpp"

#include <algorithm>

namespace kit::asr {

namespace {

constexpr double kFrameSeconds = 0.08;

bool is_special(std::string_view text) { return text.size() >= 3 && text.front() == '<' && text.back() == '>'; }

// Times are shifted one frame back and stop at zero: frame 5 starts at 4 * 0.08 = 0.32 s, and
// frames 0 and 1 both start at 0.
double token_start(const TokenHit& t) { return static_cast<double>(std::max<int64_t>(t.frame - 1, 0)) * kFrameSeconds; }

}  // namespace

std::string token_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        // These three bytes are U+2581 in UTF-8, the marker that begins a word.
        if (text.substr(i, 3) == "\xE2\x96\x81") {
            out.push_back(' ');
            i += 3;
        } else {
            out.push_back(text[i++]);
        }
    }
    return out;
}

// Text made only of spaces adds no word, so callers may flush an empty buffer.
void push_word(std::vector<Word>& words, std::string text, double start, double end) {
    const size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) return;
    const size_t last = text.find_last_not_of(' ');
    words.push_back({text.substr(first, last - first + 1), start, end});
}

std::vector<Word> pieces_to_words(std::span<const TimedPiece> pieces) {
    std::vector<Word> words;
    std::string text;
    double start = 0;
    double end = 0;
    for (const auto& p : pieces) {
        if (p.text.empty() || is_special(p.text)) continue;
        if (p.text.front() == ' ') {
            if (!text.empty()) push_word(words, std::move(text), start, end);
            text = p.text.substr(1);
            start = p.start;
        } else if (text.empty()) {
            text = p.text;
            start = p.start;
        } else {
            text += p.text;
        }
        end = p.end;
    }
    push_word(words, std::move(text), start, end);
    return words;
}

std::vector<Word> tokens_to_words(const Vocabulary& vocabulary, std::span<const TokenHit> tokens) {
    std::vector<TokenHit> sorted(tokens.begin(), tokens.end());
    // The sort is stable so that tokens emitted at the same frame keep their order.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const TokenHit& a, const TokenHit& b) { return a.frame < b.frame; });
    std::vector<TimedPiece> pieces;
    pieces.reserve(sorted.size());
    for (size_t i = 0; i < sorted.size(); ++i) {
        const TokenHit& t = sorted[i];
        const double start = token_start(t);
        double end;
        // A zero duration lasts until the next token, but at least one frame: at frame 3 with the
        // next token at frame 6, the span is 0.16 to 0.40 s.
        if (t.duration > 0) {
            end = start + std::max(static_cast<double>(t.duration) * kFrameSeconds, kFrameSeconds);
        } else if (i + 1 < sorted.size()) {
            end = std::max(start + kFrameSeconds, token_start(sorted[i + 1]));
        } else {
            end = start + kFrameSeconds;
        }
        end = std::max(end, start + 0.001);
        // An id beyond the vocabulary gets empty text, which pieces_to_words skips.
        std::string text = t.token < vocabulary.tokens.size() ? token_text(vocabulary.tokens[t.token]) : std::string();
        pieces.push_back({std::move(text), start, end, t.token});
    }
    return pieces_to_words(pieces);
}

}  // namespace kit::asr
