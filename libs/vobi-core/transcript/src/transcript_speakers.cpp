/*
 * Finds speakers who are probably not real participants, such as faint background voices or stray
 * fragments, and folds their words into the others or drops them. The data runs from a level for
 * each word, through totals for each label, to a class for each label, all measured against the
 * speaker who talked longest. fold_minor_speakers then acts on the classes: loud runs of a quiet
 * speaker go to the main one, brief speakers' words go to the nearest kept speech, and what
 * remains is dropped.
 */
#include "vobi-core/transcript/transcript_speakers.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <kit-text/numbers.hpp>

namespace vobi {

namespace {

constexpr double sample_rate = 16000.0;
// 160 samples are 10 milliseconds at this rate.
constexpr std::size_t min_word_samples = 160;
constexpr double quiet_margin_db = 30.0;
constexpr double brief_seconds = 2.0;
constexpr std::uint64_t brief_words = 3;
constexpr double nearest_gap_seconds = 3.0;

// trunc(max(t, 0) * 16000), saturating at the largest unsigned 64-bit value.
std::uint64_t sample_index(double seconds) {
    const double x = std::max(seconds, 0.0) * sample_rate;
    // NaN passes std::max unchanged and counts as past the end.
    if (std::isnan(x)) return std::numeric_limits<std::uint64_t>::max();
    return kit::text::saturating_u64(x);
}

double level_of(const SpeakerWord& word, std::span<const float> samples) {
    if (!std::isfinite(word.start) || !std::isfinite(word.end)) return silent_level_db;
    std::uint64_t s = sample_index(word.start);
    std::uint64_t e = sample_index(word.end);
    // Widens very short or reversed words so that there is something to measure: start and end
    // both at 1.0 give samples 16000 to 16160. The inner test stops the addition from wrapping
    // round.
    if (e < s + min_word_samples) {
        e = s > std::numeric_limits<std::uint64_t>::max() - min_word_samples ? std::numeric_limits<std::uint64_t>::max()
                                                                             : s + min_word_samples;
    }
    const std::uint64_t n = samples.size();
    // Both ends are clipped to the track, so a word wholly past its end counts as silent.
    s = std::min(s, n);
    e = std::min(e, n);
    if (s >= e) return silent_level_db;
    double sum = 0.0;
    for (std::uint64_t k = s; k < e; ++k) {
        const double v = samples[k];
        sum += v * v;
    }
    const double mean = sum / static_cast<double>(e - s);
    if (mean == 0.0) return silent_level_db;
    const double db = 10.0 * std::log10(mean);
    return db < silent_level_db ? silent_level_db : db;  // NaN stays NaN, as the level it is
}

// Total order of doubles: -NaN, -inf ... +inf, NaN.
bool total_less(double a, double b) { return std::strong_order(a, b) < 0; }

// Taken by value because it sorts its input. An even count averages the two middle levels.
double median(std::vector<double> levels) {
    if (levels.empty()) return silent_level_db;
    std::sort(levels.begin(), levels.end(), total_less);
    const std::size_t mid = levels.size() / 2;
    if (levels.size() % 2 == 1) return levels[mid];
    return (levels[mid - 1] + levels[mid]) / 2.0;
}

// The record that talked longest (then most words); first among ties.
const SpeakerStats* main_speaker(const std::vector<SpeakerStats>& stats) {
    const SpeakerStats* best = nullptr;
    for (const SpeakerStats& s : stats) {
        if (best == nullptr || s.seconds > best->seconds || (s.seconds == best->seconds && s.words > best->words)) {
            best = &s;
        }
    }
    return best;
}

}  // namespace

std::vector<double> word_levels(const std::vector<SpeakerWord>& words, std::span<const float> samples) {
    std::vector<double> out;
    out.reserve(words.size());
    for (const SpeakerWord& w : words) out.push_back(level_of(w, samples));
    return out;
}

std::vector<SpeakerStats> speaker_stats(const std::vector<SpeakerWord>& words, const std::vector<double>& levels) {
    struct Acc {
        std::vector<double> levels;
        double seconds = 0.0;
    };
    std::map<std::string, Acc> by_label;
    // Words and levels are paired by index; extras in the longer list are ignored.
    const std::size_t n = std::min(words.size(), levels.size());
    for (std::size_t i = 0; i < n; ++i) {
        Acc& acc = by_label[words[i].speaker];
        acc.levels.push_back(levels[i]);
        const double d = words[i].end - words[i].start;
        // A word with a reversed or non-finite duration still counts as a word and adds its level,
        // but no time.
        if (std::isfinite(d) && d > 0.0) acc.seconds += d;
    }
    std::vector<SpeakerStats> out;
    out.reserve(by_label.size());
    for (auto& [label, acc] : by_label) {
        // Counted before the levels are moved into median.
        const auto count = static_cast<std::uint64_t>(acc.levels.size());
        out.push_back({label, count, acc.seconds, median(std::move(acc.levels))});
    }
    return out;
}

std::map<std::string, SpeakerClass> classify_speakers(const std::vector<SpeakerStats>& stats) {
    std::map<std::string, SpeakerClass> out;
    const SpeakerStats* main = main_speaker(stats);
    if (main == nullptr) return out;
    // If even the main speaker said next to nothing, there is no sound basis for comparison and
    // everyone is kept.
    const bool main_is_brief = main->words <= 2 && main->seconds < brief_seconds;
    for (const SpeakerStats& s : stats) {
        SpeakerClass c = SpeakerClass::kept;
        if (s.label == main->label || main_is_brief) {
            c = SpeakerClass::kept;
        } else if (main->median_level > silent_level_db && s.median_level <= main->median_level - quiet_margin_db) {
            c = SpeakerClass::quiet;
        } else if (s.words < brief_words && s.seconds < brief_seconds) {
            c = SpeakerClass::brief;
        }
        out[s.label] = c;
    }
    return out;
}

std::set<std::string> quiet_speaker_labels(const std::vector<SpeakerWord>& words, std::span<const float> samples) {
    const auto classes = classify_speakers(speaker_stats(words, word_levels(words, samples)));
    std::set<std::string> out;
    for (const auto& [label, c] : classes) {
        if (c == SpeakerClass::quiet) out.insert(label);
    }
    return out;
}

std::optional<std::string> nearest_kept_label(const SpeakerWord& word, const std::vector<KeptWord>& kept) {
    const KeptWord* best = nullptr;
    double best_gap = 0.0;
    for (const KeptWord& k : kept) {
        const double after = word.start - k.word->end;
        const double before = k.word->start - word.end;
        // One of the two differences is the distance, depending on which word comes first;
        // overlapping words make both negative and count as 0. For a word from 10.0 to 10.4, kept
        // words ending at 9.0 and starting at 12.0 are 1.0 and 1.6 away, so the first is chosen.
        double gap = std::isnan(after) ? before : std::max(after, before);
        if (std::isnan(gap) || gap < 0.0) gap = 0.0;
        // A gap of exactly 3 seconds is already too far, and the negated form matches that limit.
        if (!(gap < nearest_gap_seconds)) continue;
        // On equal gaps the earlier entry in the list wins.
        if (best == nullptr || gap < best_gap) {
            best = &k;
            best_gap = gap;
        }
    }
    if (best == nullptr) return std::nullopt;
    return best->label;
}

FoldedWords fold_minor_speakers(std::vector<SpeakerWord> words, std::span<const float> samples) {
    const std::vector<double> levels = word_levels(words, samples);
    const std::vector<SpeakerStats> stats = speaker_stats(words, levels);
    const auto classes = classify_speakers(stats);

    FoldedWords out;
    for (const auto& [label, c] : classes) {
        if (c == SpeakerClass::quiet) out.quiet.insert(label);
        if (c == SpeakerClass::brief) out.brief.insert(label);
    }
    // Nothing to fold, so the words go back untouched and in order.
    if (out.quiet.empty() && out.brief.empty()) {
        out.words = std::move(words);
        return out;
    }

    const auto class_of = [&](const std::string& label) {
        const auto it = classes.find(label);
        return it == classes.end() ? SpeakerClass::kept : it->second;
    };
    // An entry left empty until the end means that the word is dropped.
    std::vector<std::optional<std::string>> assigned(words.size());
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (class_of(words[i].speaker) == SpeakerClass::kept) assigned[i] = words[i].speaker;
    }

    const SpeakerStats* main = main_speaker(stats);  // not null: there are words
    // The same margin that made a speaker quiet is applied here to single words.
    const double threshold = main->median_level - quiet_margin_db;
    const auto loud = [&](std::size_t i) { return i < levels.size() && levels[i] > threshold; };

    std::vector<std::size_t> marked;
    for (const std::string& label : out.quiet) {
        std::vector<std::size_t> idx;
        for (std::size_t i = 0; i < words.size(); ++i) {
            if (words[i].speaker == label) idx.push_back(i);
        }
        std::stable_sort(idx.begin(), idx.end(),
                         [&](std::size_t a, std::size_t b) { return total_less(words[a].start, words[b].start); });
        // Splits the label's words, in time order, into runs that are all loud or all not. Only
        // loud runs of at least 3 go to the main speaker: in loud, loud, faint, loud, loud, loud
        // the last three are saved and the first two are not.
        std::size_t run = 0;
        while (run < idx.size()) {
            std::size_t end = run + 1;
            while (end < idx.size() && loud(idx[end]) == loud(idx[run])) ++end;
            if (loud(idx[run]) && end - run >= 3) marked.insert(marked.end(), idx.begin() + run, idx.begin() + end);
            run = end;
        }
    }
    std::sort(marked.begin(), marked.end());
    for (std::size_t i : marked) assigned[i] = main->label;
    out.rescued = marked.size();

    // Built after the rescue, so words given back to the main speaker can also attract brief ones.
    // It holds pointers into words, which must not be moved until the choices are made.
    std::vector<KeptWord> kept;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (assigned[i]) kept.push_back({&words[i], *assigned[i]});
    }
    // The choices are collected first and applied afterwards, so a brief word attaches only to
    // kept or rescued speech, not to another brief word.
    std::vector<std::pair<std::size_t, std::optional<std::string>>> brief_choice;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (class_of(words[i].speaker) == SpeakerClass::brief)
            brief_choice.emplace_back(i, nearest_kept_label(words[i], kept));
    }
    kept.clear();
    for (auto& [i, label] : brief_choice) assigned[i] = std::move(label);

    out.words.reserve(words.size());
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (assigned[i]) {
            words[i].speaker = std::move(*assigned[i]);
            out.words.push_back(std::move(words[i]));
        } else {
            // Counts quiet words outside a saved run and brief words with no kept speech close
            // enough.
            ++out.dropped;
        }
    }
    return out;
}

}  // namespace vobi
