#pragma once
// Telling English from French: greedy decoding with only Latin tokens, a
// lexicon test of the text, and for short single-chunk recordings a
// lexicon-constrained beam search per candidate language.
//
//   Transcription                    words and the identified language (records.hpp)
//   LanguageOptions                  candidates, hint words, preferred language
//   parse_language_code              "en"/"fr" (region suffix allowed)
//   language_decision_order          preferred first, then the candidates
//   latin_token_mask                 the tokens the road may emit
//   choose_beam_language             the best beam entry, with the bonus
//   transcribe_identifying_language  the road itself

#include "kit-asr/hinted.hpp"
#include "kit-asr/model.hpp"
#include "kit-asr/records.hpp"
#include "kit-asr/words.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kit::asr {

inline constexpr double kBeamLongestSeconds = 2.5;
inline constexpr double kPreferredLanguageBonus = 3.0;

struct LanguageOptions {
    std::vector<SpeechLanguage> candidates;
    std::vector<std::string> hint_words;
    std::optional<SpeechLanguage> preferred;
};

std::optional<SpeechLanguage> parse_language_code(std::string_view code);
std::vector<SpeechLanguage> language_decision_order(const LanguageOptions& options);
std::vector<uint8_t> latin_token_mask(std::span<const std::string> vocabulary, uint32_t blank_id,
                                      std::span<const SpeechLanguage> languages);

// One language's beam outcome.
struct LanguageEntry {
    size_t token_count = 0;
    double score = 0.0;
    SpeechLanguage language = SpeechLanguage::English;
};

// Index of the entry with at least one token and the highest score (plus the
// bonus for the preferred language), in order; a later entry wins only when
// strictly higher. None when no entry has a token.
std::optional<size_t> choose_beam_language(std::span<const LanguageEntry> entries,
                                           std::optional<SpeechLanguage> preferred);

std::expected<Transcription, std::string> transcribe_identifying_language(const SpeechModel& model,
                                                                          std::span<const float> samples,
                                                                          const LanguageOptions& options);

}  // namespace kit::asr
