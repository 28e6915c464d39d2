/*
 * Asks the model which real names belong to the transcript's speaker labels and keeps only guesses
 * that the transcript bears out. The question goes in as a further user turn behind the tokens the
 * context already holds, so the model answers with the earlier conversation in view. A grammar
 * built from the transcript's own labels fixes the shape of the answer while it is sampled. The
 * finished JSON is then checked guess by guess against the transcript lines, because the grammar
 * cannot tell whether a name or its evidence is true.
 */
#include "vobi-core/notes/notes_naming.hpp"

#include "notes_detail.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include <kit-llm/sampler.hpp>
#include <kit-text/text.hpp>
#include <nlohmann/json.hpp>

#include "vobi-core/records/json_record.hpp"
#include "vobi-core/records/speaker_labels.hpp"

namespace vobi {
namespace {

namespace kt = kit::text;
using kit::llm::Token;

// Serves both as the space demanded before asking and as the token limit for the answer. The two
// must stay equal, or the answer could run past the end of the context.
constexpr std::size_t kNamingRoom = 768;

// The naming instruction. It is no secret; it is kept out of the binary's
// plain strings so that it reads as data.
constexpr std::array<std::uint8_t, 388> kNamingText{
    0x38, 0x35, 0x7f, 0xd6, 0x97, 0x06, 0x32, 0x7b, 0xed, 0xda, 0x0c, 0x4d, 0x3e, 0xab, 0xbb, 0x10, 0x50, 0x83, 0xba,
    0xee, 0x21, 0x16, 0x83, 0xcc, 0xf5, 0x37, 0x6b, 0x9f, 0x89, 0x11, 0x2f, 0x6a, 0xb4, 0xd9, 0x55, 0x22, 0x74, 0xb0,
    0xd2, 0x0f, 0x50, 0x32, 0xa9, 0xe1, 0x44, 0x1f, 0x8f, 0xb7, 0xe3, 0x33, 0x0c, 0x8a, 0xd3, 0xe3, 0x77, 0x2d, 0x8b,
    0xc5, 0x06, 0x20, 0x34, 0xee, 0xf2, 0x0d, 0x1f, 0x3b, 0xae, 0xc4, 0x14, 0x48, 0x71, 0xfc, 0xf9, 0x04, 0x1a, 0x88,
    0xb6, 0xf9, 0x31, 0x08, 0x8a, 0xcb, 0xfa, 0x23, 0x25, 0xd7, 0xd8, 0x06, 0x32, 0x6d, 0xb1, 0x98, 0x1c, 0x4d, 0x3a,
    0xa9, 0xa1, 0x16, 0x4e, 0x61, 0xa7, 0xa6, 0x08, 0x52, 0xc0, 0xf3, 0xf0, 0x25, 0x57, 0x94, 0xd5, 0xe6, 0x21, 0x6d,
    0xc3, 0xc8, 0x0a, 0x3a, 0x2b, 0xa2, 0xcb, 0x14, 0x45, 0x7f, 0xed, 0xfc, 0x5b, 0x06, 0x82, 0xaf, 0xea, 0x15, 0x16,
    0x94, 0xfb, 0xf8, 0x69, 0x5c, 0x96, 0xd6, 0xef, 0x32, 0x28, 0xd2, 0x89, 0x03, 0x3e, 0x22, 0xaf, 0xcb, 0x15, 0x49,
    0x36, 0xe4, 0xae, 0x17, 0x49, 0xcc, 0xb2, 0xeb, 0x76, 0x5f, 0x9e, 0xbf, 0xbd, 0x22, 0x51, 0x9d, 0xc8, 0xae, 0x30,
    0x60, 0x9b, 0x98, 0x4e, 0x2d, 0x70, 0xab, 0xcb, 0x5c, 0x45, 0x79, 0xbe, 0xee, 0x46, 0x03, 0x8c, 0xbc, 0xa9, 0x26,
    0x48, 0x81, 0x82, 0xff, 0x68, 0x5f, 0x83, 0xc1, 0xe9, 0x33, 0x7f, 0x86, 0xd9, 0x01, 0x7f, 0x3f, 0xb3, 0xde, 0x14,
    0x42, 0x2c, 0xb3, 0xee, 0x1f, 0x14, 0xcd, 0xad, 0xe8, 0x22, 0x04, 0x94, 0xcf, 0xf9, 0x27, 0x63, 0xdb, 0xfe, 0xe1,
    0x34, 0x3a, 0x86, 0xc9, 0x06, 0x38, 0x7f, 0xa8, 0xce, 0x5c, 0x57, 0x60, 0xa3, 0xaa, 0x16, 0x47, 0xc4, 0xb2, 0xaf,
    0x39, 0x55, 0x9b, 0xda, 0xb8, 0x27, 0x7c, 0x9b, 0xcc, 0x12, 0x78, 0x61, 0x83, 0xd6, 0x46, 0x2f, 0x7b, 0xec, 0xd7,
    0x5d, 0x0a, 0x58, 0xac, 0xe3, 0x03, 0x57, 0x9e, 0xb7, 0xee, 0x2b, 0x58, 0x92, 0x90, 0xf9, 0x2b, 0x74, 0x96, 0xc1,
    0x0e, 0x77, 0x4c, 0x96, 0xe9, 0x32, 0x70, 0x77, 0xb2, 0x81, 0x1c, 0x50, 0x30, 0xb8, 0xf2, 0x4a, 0x51, 0x86, 0xb8,
    0xb8, 0x28, 0x4f, 0x91, 0x81, 0xfd, 0x31, 0x78, 0x92, 0x84, 0x5b, 0x31, 0x68, 0xec, 0xd8, 0x1d, 0x4f, 0x69, 0xe8,
    0x94, 0x4a, 0x57, 0x7a, 0xbf, 0xe6, 0x0b, 0x56, 0xca, 0xf2, 0xb8, 0x29, 0x5b, 0x90, 0xc5, 0xfa, 0x7e, 0x32, 0x97,
    0xc2, 0x0e, 0x35, 0x21, 0xa6, 0xcc, 0x00, 0x56, 0x65, 0xaa, 0xe1, 0x19, 0x45, 0x2a, 0xf5, 0xe5, 0x15, 0x53, 0x89,
    0xb7, 0xe2, 0x6e, 0x2a, 0xa2, 0x87, 0xe1, 0x3d, 0x73, 0x82, 0x80, 0x08, 0x3f, 0x63, 0xa3, 0xd8, 0x0d, 0x42, 0x24,
    0xb3, 0xfd, 0x54, 0x51, 0xcc, 0xb2, 0xef, 0x5c,
};
constexpr std::string_view kNamingKey = "vobi-names";

// Deciphered on the first call and then kept, so the returned reference stays valid for later
// calls.
const std::string& naming_text() {
    static const std::string text = notes_detail::decipher_text(kNamingText, kNamingKey, 53);
    return text;
}

bool contains(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}

}  // namespace

// Splits lines such as "[00:01] [Speaker 1]: Hello" into label and text. There "] [" is found at 6
// and "]: " at 18, so the label is the 9 characters from 9 and the text starts at 21. Lines
// lacking either mark are skipped, and a trailing carriage return is cut off.
std::vector<TranscriptLinePair> transcript_line_speakers(std::string_view transcript) {
    std::vector<TranscriptLinePair> lines;
    std::size_t at = 0;
    while (at <= transcript.size()) {
        // For the last line find gives npos, which min turns into the end of the text; at then
        // becomes size + 1 and ends the loop.
        const std::size_t end = std::min(transcript.find('\n', at), transcript.size());
        std::string_view line = transcript.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (const std::size_t open = line.find("] ["); open != std::string_view::npos) {
            if (const std::size_t close = line.find("]: ", open + 3); close != std::string_view::npos)
                lines.push_back(
                    {std::string(line.substr(open + 3, close - open - 3)), std::string(line.substr(close + 3))});
        }
        at = end + 1;
    }
    return lines;
}

// Lowercases and reduces each run of white space to one space, so that quotes compare equal
// despite case and line breaks: " Hi,\n  Anna " becomes "hi, anna". Punctuation is kept.
std::string fold_words(std::string_view text) {
    const std::string lower = kt::lower(text);
    std::string out;
    bool pending = false;
    kt::for_each_code_point(lower, [&](char32_t c, std::size_t at, std::size_t length) {
        if (kt::is_white_space(c)) {
            // A space is only noted here and written before the next visible character, so none
            // appears at the start or the end.
            pending = !out.empty();
            return;
        }
        if (pending) out += ' ';
        pending = false;
        out.append(lower, at, length);
    });
    return out;
}

// All three fields must match exactly, so the same name for the same speaker with other evidence
// counts as a separate guess.
bool contains_name_guess(const std::vector<NameGuess>& guesses, const NameGuess& guess) {
    return std::any_of(guesses.begin(), guesses.end(), [&](const NameGuess& g) {
        return g.speaker == guess.speaker && g.name == guess.name && g.evidence == guess.evidence;
    });
}

// Each label becomes one quoted alternative of the speaker rule, so the model can name only
// speakers from the list. The list must not be empty, as the rule would then have no alternatives;
// name_speakers_with_model returns before that.
std::string names_grammar(const std::vector<std::string>& labels) {
    std::string alternatives;
    for (const std::string& label : labels) {
        if (!alternatives.empty()) alternatives += " | ";
        // Quotes go as the format says; backslashes and control bytes too,
        // so that a label from outside can never break the grammar text.
        std::string clean;
        for (char c : label)
            if (c != '"' && c != '\\' && static_cast<unsigned char>(c) >= 0x20) clean += c;
        alternatives += "\"\\\"" + clean + "\\\"\"";
    }
    // The name may be null, which lets the model admit it does not know; check_name_guesses drops
    // such entries. The list itself may be empty too. White space is limited to 8 characters at a
    // time so that it cannot use up the answer's tokens.
    return "root ::= \"[\" ws ( guess ( \",\" ws guess )* )? ws \"]\"\n"
           "guess ::= \"{\" ws \"\\\"speaker\\\":\" ws speaker \",\" ws \"\\\"name\\\":\" ws ( string | \"null\" ) "
           "\",\" ws \"\\\"evidence\\\":\" ws string ws \"}\"\n"
           "speaker ::= " +
           alternatives +
           "\n"
           "string ::= \"\\\"\" char* \"\\\"\"\n"
           "char ::= [^\"\\\\\\x7F\\x00-\\x1F] | \"\\\\\" ( [\"\\\\/bfnrt] | \"u\" [0-9a-fA-F] [0-9a-fA-F] "
           "[0-9a-fA-F] [0-9a-fA-F] )\n"
           "ws ::= [ \\t\\n]{0,8}\n";
}

// The text begins by closing the model's previous turn, because the end token of that turn was
// never decoded into the context. A missing template, or one with neither turn marker, gives
// nullopt, and the caller then skips naming.
std::optional<std::string> naming_prompt(std::optional<std::string_view> chat_template) {
    if (!chat_template) return std::nullopt;
    if (contains(*chat_template, "<|turn>model"))
        return "<turn|>\n<|turn>user\n" + naming_text() + "<turn|>\n<|turn>model\n";
    if (contains(*chat_template, "<|im_start|>")) {
        std::string prompt = "<|im_end|>\n<|im_start|>user\n" + naming_text() + "<|im_end|>\n<|im_start|>assistant\n";
        // An empty, already closed thinking block lets the answer start at once with the list that
        // the grammar demands.
        if (contains(*chat_template, "enable_thinking")) prompt += "<think>\n\n</think>\n\n";
        return prompt;
    }
    return std::nullopt;
}

// A guess survives if its name passes is_real_name, its evidence contains that name and is found
// within a single transcript line, and the guessed speaker said that line or is the nearest other
// speaker before or after it. An answer that is not a JSON array gives an empty result.
std::vector<NameGuess> check_name_guesses(std::string_view answer, std::string_view transcript,
                                          const RealNameCheck& is_real_name) {
    const auto value = json::parse_json_value(answer);
    if (!value || !value->is_array()) return {};
    const std::vector<TranscriptLinePair> lines = transcript_line_speakers(transcript);
    std::vector<std::string> folded_lines;
    folded_lines.reserve(lines.size());
    // Folded once up front and kept at the same indexes as lines, since each guess searches them
    // again.
    for (const TranscriptLinePair& line : lines) folded_lines.push_back(fold_words(line.text));

    std::vector<NameGuess> guesses;
    for (const nlohmann::json& element : *value) {
        if (!element.is_object()) continue;
        const auto speaker = element.find("speaker");
        const auto name = element.find("name");
        if (speaker == element.end() || name == element.end() || !speaker->is_string() || !name->is_string()) continue;
        NameGuess guess;
        guess.speaker = speaker->get<std::string>();
        guess.name = name->get<std::string>();
        if (const auto evidence = element.find("evidence"); evidence != element.end() && evidence->is_string())
            guess.evidence = evidence->get<std::string>();
        // Without a check function no guess passes, and the label me_label is never given a name.
        if (guess.speaker == me_label || !is_real_name || !is_real_name(*guess.name)) continue;
        const std::string evidence = fold_words(guess.evidence);
        // Empty evidence must be refused here, because an empty string would be found in every
        // line.
        if (evidence.empty() || !contains(evidence, fold_words(*guess.name))) continue;
        bool supported = false;
        for (std::size_t i = 0; i < lines.size() && !supported; ++i) {
            if (!contains(folded_lines[i], evidence)) continue;
            if (lines[i].speaker == guess.speaker) {
                supported = true;
                break;
            }
            // A name is often spoken to its bearer, who talked just before or answers next. Lines
            // by the same speaker are passed over: if A says "Hi Anna" and then "How are you?",
            // and B replies, the evidence "Hi Anna" supports B. Only the nearest other speaker on
            // each side counts.
            for (std::size_t j = i; j-- > 0;) {
                if (lines[j].speaker == lines[i].speaker) continue;
                supported = lines[j].speaker == guess.speaker;
                break;
            }
            if (supported) break;
            for (std::size_t j = i + 1; j < lines.size(); ++j) {
                if (lines[j].speaker == lines[i].speaker) continue;
                supported = lines[j].speaker == guess.speaker;
                break;
            }
        }
        if (supported && !contains_name_guess(guesses, guess)) guesses.push_back(std::move(guess));
    }
    return guesses;
}

// Must run on the context that still holds prompt_tokens tokens followed by the generated ones,
// with nothing cleared in between. Having no known template, no labels or too little room gives an
// empty list rather than an error, while failures of the model and a stop are passed on.
NotesResult<std::vector<NameGuess>> name_speakers_with_model(kit::llm::LlmContext& context,
                                                             const kit::llm::LlmModel& model,
                                                             std::string_view transcript, std::size_t prompt_tokens,
                                                             std::span<const Token> generated, NotesProgress& progress,
                                                             const NotesHook& hook, const RealNameCheck& is_real_name) {
    const std::optional<std::string> prompt = naming_prompt(model.chat_template());
    if (!prompt) return std::vector<NameGuess>{};
    std::vector<std::string> labels;
    // Collects each label once, in order of first appearance.
    for (const TranscriptLinePair& line : transcript_line_speakers(transcript))
        if (line.speaker != me_label && std::find(labels.begin(), labels.end(), line.speaker) == labels.end())
            labels.push_back(line.speaker);
    if (labels.empty()) return std::vector<NameGuess>{};

    std::size_t position = prompt_tokens + generated.size();
    // A final end token was never decoded, so its position is still free. With 1000 prompt tokens
    // and 200 generated ones ending in it, the question starts at 1199; if it has 120 tokens, the
    // answer starts at 1319 and the context must hold 2087.
    if (!generated.empty() && model.is_eog(generated.back())) --position;
    const std::vector<Token> naming = kit::llm::llm_tokenize(model, *prompt, false, true);
    const std::uint64_t needed = static_cast<std::uint64_t>(position) + naming.size() + kNamingRoom;
    // Decided before anything is decoded, so a skipped question leaves the context as it was.
    if (context.n_ctx() < needed) return std::vector<NameGuess>{};
    if (auto decoded = context.decode(naming, static_cast<std::int32_t>(position)); !decoded)
        return std::unexpected(NotesError::from_llm(decoded.error()));

    auto sampler = kit::llm::llm_grammar_sampler(model, names_grammar(labels), "root");
    if (!sampler) return std::unexpected(NotesError::from_llm(sampler.error()));
    GenerationWatch watch{
        .tokens = progress.tokens, .step = progress.step, .steps = progress.steps, .keep_going = hook};
    // Generation ends as soon as the text is complete JSON. The cheap test for a closing bracket
    // avoids parsing after each token, and the parse rules out a bracket that merely stands inside
    // a string.
    auto answered = generate_tokens(
        context, model, *sampler, static_cast<std::uint32_t>(position + naming.size()), kNamingRoom, watch,
        [](std::string_view answer) { return answer.ends_with("]") && json::parse_json_value(answer).has_value(); });
    progress.tokens = watch.tokens;
    if (!answered) return std::unexpected(NotesError::from_llm(answered.error()));
    if (watch.stopped) return std::unexpected(NotesError::stopped());
    const std::string& answer = answered->bytes;
    // An answer cut off by the token limit does not parse and so yields no guesses.
    return check_name_guesses(answer, transcript, is_real_name);
}

}  // namespace vobi
