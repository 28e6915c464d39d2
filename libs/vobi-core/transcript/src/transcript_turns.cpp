/*
 * Turns recognised words that carry a speaker and times into speaker turns, and derives facts from
 * finished turns. Words are put in start order and joined into the latest turn while the speaker
 * stays the same and the pause is short. The other functions take turns from any caller: they list
 * the speaker labels in display order, drop short echoes from the user's side, and add up words
 * and talk time. No state is shared between calls. Times that are not numbers are tolerated
 * throughout, mostly by writing comparisons so that they come out false.
 */
#include "vobi-core/transcript/transcript_turns.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "vobi-core/records/speaker_labels.hpp"

namespace vobi {

namespace {

// Halves go away from zero, so 2.346 becomes 2.35. NaN and infinity pass through, which lets
// times_fit find them later.
double round_hundredths(double seconds) { return std::round(seconds * 100.0) / 100.0; }

// Tells whether a turn's word times can be kept: each pair must be finite and not reversed, and
// word_spans must give a result for this text and this number of times.
bool times_fit(const Turn& turn) {
    for (const WordSpan& w : turn.words) {
        if (!std::isfinite(w.start) || !std::isfinite(w.end) || !(w.start <= w.end)) return false;
    }
    return word_spans(turn.text, turn.words.size()).has_value();
}

// Pieces of a text between single spaces that are not empty.
std::size_t non_empty_pieces(std::string_view text) {
    // For "a  b" the second space gives an empty piece that is not counted, so the result is 2.
    // Only the space character splits; a tab stays inside its piece.
    std::size_t count = 0;
    std::size_t at = 0;
    while (true) {
        const std::size_t space = text.find(' ', at);
        const std::size_t end = space == std::string_view::npos ? text.size() : space;
        if (end > at) ++count;
        if (space == std::string_view::npos) break;
        at = space + 1;
    }
    return count;
}

// The signed decimal integer of a whole piece: optional sign, digits, no
// overflow of 64 bits.
std::optional<std::int64_t> whole_integer(std::string_view piece) {
    std::size_t at = 0;
    bool negative = false;
    if (!piece.empty() && (piece[0] == '+' || piece[0] == '-')) {
        negative = piece[0] == '-';
        at = 1;
    }
    // An empty piece or a lone sign has no digits and is not a number.
    if (at >= piece.size()) return std::nullopt;
    std::uint64_t magnitude = 0;
    for (std::size_t k = at; k < piece.size(); ++k) {
        const char c = piece[k];
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, because unsigned arithmetic would wrap silently and a huge
        // number would come out as a small one.
        if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        magnitude = magnitude * 10 + digit;
    }
    constexpr std::uint64_t max_positive = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (negative) {
        if (magnitude > max_positive + 1) return std::nullopt;
        // The magnitude of the smallest 64-bit value does not fit the signed type, so it cannot be
        // cast and negated like the others.
        if (magnitude == max_positive + 1) return std::numeric_limits<std::int64_t>::min();
        return -static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > max_positive) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
}

}  // namespace

WordSpan rounded_word_time(double start, double end) { return {round_hundredths(start), round_hundredths(end)}; }

// Sorts pointers, so the caller's list keeps its order and no word is copied for sorting. Equal
// starts keep their input order.
std::vector<Turn> words_to_turns(const std::vector<SpeakerWord>& words) {
    std::vector<const SpeakerWord*> order;
    order.reserve(words.size());
    for (const SpeakerWord& w : words) order.push_back(&w);
    // "Less than" only: a start that is not a number compares equal to all.
    std::stable_sort(order.begin(), order.end(),
                     [](const SpeakerWord* a, const SpeakerWord* b) { return a->start < b->start; });

    std::vector<Turn> turns;
    for (const SpeakerWord* w : order) {
        if (!turns.empty()) {
            Turn& last = turns.back();
            // Only the latest turn can grow; another speaker in between always starts a new one.
            // Overlapping words give a negative gap and join. If either time is NaN the comparison
            // is false and a new turn begins.
            if (last.speaker == w->speaker && w->start - last.end < turn_join_gap_seconds) {
                last.text += ' ';
                last.text += w->text;
                last.words.push_back(rounded_word_time(w->start, w->end));
                // The end only moves forward: a word of 2.0-2.5 inside a turn ending at 3.0 leaves
                // 3.0. A NaN word end also leaves it unchanged.
                if (last.end <= w->end) last.end = w->end;
                continue;
            }
        }
        Turn turn;
        turn.speaker = w->speaker;
        turn.text = w->text;
        turn.words.push_back(rounded_word_time(w->start, w->end));
        // The turn's own limits stay unrounded, so the gap test above works on exact times; only
        // the per-word times are rounded.
        turn.start = w->start;
        turn.end = w->end;
        turns.push_back(std::move(turn));
    }
    // One unusable word time costs the turn all its word times, since a partial list would no
    // longer match the text. Text, start and end stay.
    for (Turn& turn : turns) {
        if (!times_fit(turn)) turn.words.clear();
    }
    return turns;
}

// Gives the sort key of a label: 0 for the user, the trailing number for labels such as "Speaker
// 12", and 99 for a name without one. A label numbered 99 therefore ties with the unnamed numbers.
std::int64_t speaker_label_rank(std::string_view label) {
    constexpr std::int64_t unnumbered = 99;
    if (label == me_label) return 0;
    // The last non-empty piece between single spaces.
    std::string_view last;
    std::size_t end = label.size();
    while (end > 0) {
        // Searches backwards and steps over trailing spaces: in "Speaker 3 " the first round finds
        // an empty piece after the last space, the second finds "3".
        const std::size_t space = label.rfind(' ', end - 1);
        const std::size_t begin = space == std::string_view::npos ? 0 : space + 1;
        if (end > begin) {
            last = label.substr(begin, end - begin);
            break;
        }
        if (space == std::string_view::npos) break;
        end = space;
    }
    if (last.empty()) return unnumbered;
    return whole_integer(last).value_or(unnumbered);
}

std::vector<std::string> speaker_labels_of_turns(const std::vector<Turn>& turns) {
    std::vector<std::string> labels;
    for (const Turn& turn : turns) {
        labels.push_back(turn.speaker);
        for (const Aside& aside : turn.asides) labels.push_back(aside.speaker);
    }
    // Sorting by text serves two ends: unique removes only neighbouring duplicates, and the later
    // stable sort keeps this order among equal ranks. Ranking then puts "Speaker 2" before
    // "Speaker 10", which text order would not.
    std::sort(labels.begin(), labels.end());
    labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
    std::vector<std::pair<std::int64_t, std::string>> ranked;
    ranked.reserve(labels.size());
    for (std::string& label : labels) {
        // The rank must be read before the label is moved out on the next line.
        const std::int64_t rank = speaker_label_rank(label);
        ranked.emplace_back(rank, std::move(label));
    }
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> out;
    out.reserve(ranked.size());
    for (auto& [rank, label] : ranked) out.push_back(std::move(label));
    return out;
}

// Removes user turns of at most two pieces that sit tightly between reference words. For a turn of
// 5.0-5.3, one word must end after 4.2 and by 5.1, and one must start from 5.2 and before 6.1.
// Speech on one side only keeps the turn.
std::vector<Turn> drop_echo_me_turns(std::vector<Turn> turns, const std::vector<kit::asr::Word>& references) {
    if (references.empty()) return turns;
    const auto is_echo = [&](const Turn& turn) {
        if (turn.speaker != me_label) return false;
        if (non_empty_pieces(turn.text) > 2) return false;
        const bool ends_before = std::any_of(references.begin(), references.end(), [&](const kit::asr::Word& r) {
            return turn.start - 0.8 < r.end && r.end <= turn.start + 0.1;
        });
        if (!ends_before) return false;
        return std::any_of(references.begin(), references.end(), [&](const kit::asr::Word& r) {
            return turn.end - 0.1 <= r.start && r.start < turn.end + 0.8;
        });
    };
    std::erase_if(turns, is_echo);
    return turns;
}

// Asides count on top of their turn, and overlapping turns each count in full: 0-10 and 5-12 give
// 17 seconds. A reversed span adds 0 instead of reducing the total.
WordsAndSeconds turn_words_and_seconds(const std::vector<Turn>& turns) {
    WordsAndSeconds out;
    const auto span = [](double start, double end) {
        const double d = end - start;
        return d > 0.0 ? d : 0.0;  // a difference that is not a number counts 0
    };
    for (const Turn& turn : turns) {
        out.words += count_words(turn.text);
        out.seconds += span(turn.start, turn.end);
        for (const Aside& aside : turn.asides) {
            out.words += count_words(aside.text);
            out.seconds += span(aside.start, aside.end);
        }
    }
    return out;
}

}  // namespace vobi
