#pragma once
// The records that speech recognition hands to others: the recognised word
// and a track's transcription. Plain data, free of any runtime's API, so that
// a library that only reads words needs nothing else of kit-asr.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kit::asr {

struct Word {
    std::string text;  // never empty, no leading or trailing ASCII space
    double start = 0;  // seconds from the start of the track
    double end = 0;    // at least start + 0.001
    bool operator==(const Word&) const = default;
};

enum class SpeechLanguage : std::uint8_t { English = 0, French = 1 };

// A track's words in time order, with the language the English/French road
// identified (absent on the other roads).
struct Transcription {
    std::vector<Word> words;
    std::optional<SpeechLanguage> language;
};

}  // namespace kit::asr
