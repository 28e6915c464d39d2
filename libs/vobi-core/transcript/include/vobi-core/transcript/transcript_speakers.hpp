#pragma once
// How loud and how talkative each diarized speaker is, and the fold of the
// minor ones: a speaker far quieter than the main voice (bleed or echo of it)
// or one with a handful of stray words is not a participant. Its words go to
// the main or the nearest real speaker, or are dropped.
//
//   word_levels           level in dB of each word in the track
//   speaker_stats         words, seconds and median level per label
//   classify_speakers     kept, quiet or brief per label
//   quiet_speaker_labels  the labels classified quiet
//   fold_minor_speakers   the words with quiet and brief speakers folded away
//   nearest_kept_label    the speaker a brief word goes to

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "vobi-core/records/turns.hpp"

namespace vobi {

inline constexpr double silent_level_db = -120.0;

struct SpeakerStats {
    std::string label;
    std::uint64_t words = 0;
    double seconds = 0.0;
    double median_level = silent_level_db;
    bool operator==(const SpeakerStats&) const = default;
};

enum class SpeakerClass : std::uint8_t { kept = 0, quiet = 1, brief = 2 };

struct FoldedWords {
    std::vector<SpeakerWord> words;  // the remaining words, in input order
    std::set<std::string> quiet;
    std::set<std::string> brief;
    std::uint64_t dropped = 0;  // input words removed
    std::uint64_t rescued = 0;  // quiet-speaker words given to the main speaker
};

// One level per word: 10 log10 of the mean square over the word's samples (at
// least 160), -120 for words outside the track or not finite.
std::vector<double> word_levels(const std::vector<SpeakerWord>& words, std::span<const float> samples);
// In label byte order.
std::vector<SpeakerStats> speaker_stats(const std::vector<SpeakerWord>& words, const std::vector<double>& levels);
std::map<std::string, SpeakerClass> classify_speakers(const std::vector<SpeakerStats>& stats);
std::set<std::string> quiet_speaker_labels(const std::vector<SpeakerWord>& words, std::span<const float> samples);
FoldedWords fold_minor_speakers(std::vector<SpeakerWord> words, std::span<const float> samples);

// A kept word with its assigned label.
struct KeptWord {
    const SpeakerWord* word = nullptr;
    std::string label;
};
// The label of the kept word nearest in time, when one is less than 3 s away.
std::optional<std::string> nearest_kept_label(const SpeakerWord& word, const std::vector<KeptWord>& kept);

}  // namespace vobi
