/*
 * Picks one of three ways to transcribe samples from the language codes the caller gives. Codes
 * are first reduced to a short list of distinct scripts; no usable script means a plain greedy
 * decode. A purely Latin list whose codes all parse goes to language identification, and what
 * remains is decoded with the tokens limited to the listed scripts.
 */
#include "kit-asr/transcribe.hpp"

#include "kit-text/text.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace kit::asr {

namespace {

// The keys are lower-case two-letter codes, the form to which script_class_of reduces its input
// before searching.
constexpr std::array<std::pair<std::string_view, ScriptClass>, 33> kScriptOfCode{{
    {"en", ScriptClass::Latin},    {"fr", ScriptClass::Latin},    {"es", ScriptClass::Latin},
    {"de", ScriptClass::Latin},    {"it", ScriptClass::Latin},    {"pt", ScriptClass::Latin},
    {"ro", ScriptClass::Latin},    {"nl", ScriptClass::Latin},    {"da", ScriptClass::Latin},
    {"sv", ScriptClass::Latin},    {"fi", ScriptClass::Latin},    {"hu", ScriptClass::Latin},
    {"et", ScriptClass::Latin},    {"lv", ScriptClass::Latin},    {"lt", ScriptClass::Latin},
    {"mt", ScriptClass::Latin},    {"pl", ScriptClass::Latin},    {"cs", ScriptClass::Latin},
    {"sk", ScriptClass::Latin},    {"sl", ScriptClass::Latin},    {"hr", ScriptClass::Latin},
    {"bs", ScriptClass::Latin},    {"no", ScriptClass::Latin},    {"nb", ScriptClass::Latin},
    {"nn", ScriptClass::Latin},    {"ca", ScriptClass::Latin},    {"ru", ScriptClass::Cyrillic},
    {"uk", ScriptClass::Cyrillic}, {"be", ScriptClass::Cyrillic}, {"bg", ScriptClass::Cyrillic},
    {"sr", ScriptClass::Cyrillic}, {"mk", ScriptClass::Cyrillic}, {"el", ScriptClass::Greek},
}};

}  // namespace

// Looks only at the part before the first separator: " EN-us" is trimmed, cut to "EN", lowered to
// "en" and found as Latin. A first part of another length, such as "eng", gives nullopt.
std::optional<ScriptClass> script_class_of(std::string_view code) {
    const std::string_view trimmed = kit::text::trim_white_space(code);
    const std::string_view part = trimmed.substr(0, trimmed.find_first_of("-._"));
    if (part.size() != 2) return std::nullopt;
    std::string base(part);
    for (char& c : base) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (const auto& [k, s] : kScriptOfCode) {
        if (k == base) return s;
    }
    return std::nullopt;
}

std::expected<Transcription, std::string> asr_transcribe(const SpeechModel& model, std::span<const float> samples,
                                                         const std::optional<std::string>& primary_code,
                                                         std::span<const std::string> codes,
                                                         std::span<const std::string> hint_words) {
    const auto plain = [&]() -> std::expected<Transcription, std::string> {
        auto tokens = greedy_decode(model, samples);
        if (!tokens) return std::unexpected(tokens.error());
        return Transcription{tokens_to_words(model.vocabulary(), *tokens), std::nullopt};
    };
    // The wildcards are compared exactly, before any trimming or lowering, and one of them among
    // the codes overrides the primary code as well.
    if (codes.empty() ||
        std::any_of(codes.begin(), codes.end(), [](const std::string& c) { return c == "*" || c == "all"; })) {
        return plain();
    }
    std::vector<ScriptClass> classes;
    const auto add_class = [&](std::string_view code) {
        const auto s = script_class_of(code);
        if (s && std::find(classes.begin(), classes.end(), *s) == classes.end()) classes.push_back(*s);
    };
    // The primary code goes first, so its script leads the list. Codes without a known script are
    // skipped rather than reported as errors.
    if (primary_code) add_class(*primary_code);
    for (const auto& c : codes) add_class(c);
    if (classes.empty()) return plain();

    LanguageOptions options;
    if (primary_code) options.preferred = parse_language_code(*primary_code);
    // Tracks the listed codes only; a primary code that does not parse merely leaves the preferred
    // language empty.
    bool all_parse = true;
    for (const auto& c : codes) {
        const auto l = parse_language_code(c);
        if (!l) {
            all_parse = false;
            continue;
        }
        if (std::find(options.candidates.begin(), options.candidates.end(), *l) == options.candidates.end()) {
            options.candidates.push_back(*l);
        }
    }
    // Identification is used only when Latin is the sole script. "en" with "fr" qualifies if both
    // parse, while "en" with "ru" yields two classes and falls through to the restricted decode,
    // which ignores the hint words.
    if (classes.size() == 1 && classes[0] == ScriptClass::Latin && all_parse &&
        (options.preferred || !options.candidates.empty())) {
        options.hint_words.assign(hint_words.begin(), hint_words.end());
        return transcribe_identifying_language(model, samples, options);
    }
    auto words = greedy_decode_restricted(model, samples, classes);
    if (!words) return std::unexpected(words.error());
    return Transcription{std::move(*words), std::nullopt};
}

}  // namespace kit::asr
