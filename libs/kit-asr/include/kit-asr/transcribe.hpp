#pragma once
// The one entry of speech recognition: a track's samples -> timed words, by
// the road its language codes choose (plain, restricted to writing systems,
// or English/French identification).
//
//   asr_transcribe   model, samples, primary code, codes, hint words
//   script_class_of  a language code -> its writing system

#include "kit-asr/language.hpp"
#include "kit-asr/model.hpp"
#include "kit-asr/tdt.hpp"

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kit::asr {

std::optional<ScriptClass> script_class_of(std::string_view code);

std::expected<Transcription, std::string> asr_transcribe(const SpeechModel& model, std::span<const float> samples,
                                                         const std::optional<std::string>& primary_code,
                                                         std::span<const std::string> codes,
                                                         std::span<const std::string> hint_words);

}  // namespace kit::asr
