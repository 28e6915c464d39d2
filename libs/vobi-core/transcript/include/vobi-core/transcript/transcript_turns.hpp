#pragma once
// Speaker-labelled words into transcript turns, and the small shared rules
// around turns:
//
//   words_to_turns          words (any order) -> turns in time order
//   speaker_label_rank      "Me" 0, "Speaker N" N, unnumbered labels 99
//   speaker_labels_of_turns distinct labels of turns and asides, display order
//   drop_echo_me_turns      removes short "Me" turns wedged in others' speech
//   turn_words_and_seconds  word count and spoken seconds of a transcript

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "kit-asr/records.hpp"
#include "vobi-core/records/turns.hpp"

namespace vobi {

// A word joins the previous turn when it has the same speaker and starts less
// than this many seconds after that turn's end.
inline constexpr double turn_join_gap_seconds = 3.0;

// Turns in time order: words sorted stably by start, consecutive words of one
// speaker joined. Word times are rounded to hundredths (halves away from
// zero); a turn whose times do not fit its text keeps an empty `words`.
std::vector<Turn> words_to_turns(const std::vector<SpeakerWord>& words);

// Sort key of a label: "Me" 0, the trailing signed decimal integer of the
// label otherwise ("Speaker 12" 12), 99 when there is none.
std::int64_t speaker_label_rank(std::string_view label);

// Every label of the turns and their asides once: "Me" first, numbered labels
// by number, then others in byte order.
std::vector<std::string> speaker_labels_of_turns(const std::vector<Turn>& turns);

// Removes "Me" turns of at most two words that sit right between the end of
// one reference word and the start of another (the others track's speech
// heard again by the microphone). Only start and end of references are read.
std::vector<Turn> drop_echo_me_turns(std::vector<Turn> turns, const std::vector<kit::asr::Word>& references);

struct WordsAndSeconds {
    std::uint64_t words = 0;
    double seconds = 0.0;
    bool operator==(const WordsAndSeconds&) const = default;
};
WordsAndSeconds turn_words_and_seconds(const std::vector<Turn>& turns);

// Seconds rounded to whole hundredths, halves away from zero.
WordSpan rounded_word_time(double start, double end);

}  // namespace vobi
