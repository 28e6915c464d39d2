/*
 * Turns encoder frames into timed tokens by taking the best-scoring token at each step of a joint
 * network. A pass over the samples encodes them chunk by chunk, decodes each chunk from a fresh
 * decoder state, and merges its tokens into one running list. Script restriction is a bias vector
 * added to the token logits, so the same loop serves both the plain and the restricted decode.
 * Errors travel upwards as strings in std::expected, and the first one ends the whole pass.
 */
#include "kit-asr/tdt.hpp"

#include "kit-text/text.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <limits>

namespace kit::asr {

namespace {

// Three characters are the minimum, so "<>" counts as ordinary text while "<blk>" and "<unk>" are
// special.
bool is_special(std::string_view text) { return text.size() >= 3 && text.front() == '<' && text.back() == '>'; }

bool is_ascii_letter(char32_t c) { return (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z'); }

// token_fits_script consults this only for letters, so signs that lie inside a range, such as
// U+00D7 in the Latin one, do no harm.
bool in_script(ScriptClass script, char32_t c) {
    switch (script) {
        case ScriptClass::Latin:
            return is_ascii_letter(c) || (c >= 0xC0 && c <= 0x24F) || (c >= 0x1E00 && c <= 0x1EFF);
        case ScriptClass::Cyrillic:
            return c >= 0x400 && c <= 0x52F;
        case ScriptClass::Greek:
            return (c >= 0x370 && c <= 0x3FF) || (c >= 0x1F00 && c <= 0x1FFF);
    }
    return false;
}

// Arg-max of values[i] + bias[i].
size_t biased_arg_max(std::span<const float> values, std::span<const float> bias) {
    size_t best = 0;
    // Element 0 is read unconditionally, so the input must not be empty; decode_chunk_greedy
    // passes at least one value, because its count is the blank id plus one.
    float best_value = values[0] + bias[0];
    for (size_t i = 1; i < values.size(); ++i) {
        const float v = values[i] + bias[i];
        // A comparison with NaN is false, so without the second clause a NaN in first place would
        // never be replaced. A NaN can also arise here from the sum, when a +inf logit meets a
        // -inf bias.
        if (v > best_value || (std::isnan(best_value) && !std::isnan(v))) {
            best_value = v;
            best = i;
        }
    }
    return best;
}

}  // namespace

// Ties go to the lowest index, and a NaN loses to any number: {NaN, 1, 1} gives 1. Empty or
// all-NaN input gives 0, so the caller must make sure that there is something to index.
size_t first_arg_max(std::span<const float> values) {
    size_t best = 0;
    for (size_t i = 1; i < values.size(); ++i) {
        if (values[i] > values[best] || (std::isnan(values[best]) && !std::isnan(values[i]))) best = i;
    }
    return best;
}

// Only letters can rule a token out, so digits and punctuation fit every script. One letter from
// outside the script is enough to refuse the token, and special tokens are refused outright.
bool token_fits_script(ScriptClass script, std::string_view text) {
    if (is_special(text)) return false;
    bool fits = true;
    kit::text::for_each_code_point(text, [&](char32_t c, size_t, size_t) {
        // U+00AA is the first alphabetic code point after ASCII, so everything below it is settled
        // by the cheap ASCII test.
        const bool letter = is_ascii_letter(c) || (c >= 0xAA && kit::text::is_alphabetic(c));
        if (letter && !in_script(script, c)) fits = false;
    });
    return fits;
}

// Gives 0 to allowed tokens, leaving their logits as they are, and -infinity to the rest. Each
// token is tested against one script at a time, so a token mixing Latin and Cyrillic letters is
// refused even when both scripts are listed.
std::vector<float> script_bias(const Vocabulary& vocabulary, std::span<const ScriptClass> scripts) {
    std::vector<float> bias(vocabulary.tokens.size(), -std::numeric_limits<float>::infinity());
    for (size_t i = 0; i < vocabulary.tokens.size(); ++i) {
        // The blank must be let in by id: a text such as "<blk>" is special and would fail the
        // script test, leaving the decoder unable to choose a blank.
        bool allowed = i == vocabulary.blank_id;
        for (const ScriptClass s : scripts) {
            if (allowed) break;
            allowed = token_fits_script(s, vocabulary.tokens[i]);
        }
        if (allowed) bias[i] = 0.0f;
    }
    return bias;
}

// Runs the network for one frame and one previous token. The output is written only after each
// tensor has been read and the state sizes checked, so a failed step leaves it untouched.
std::expected<void, std::string> OnnxJoint::step(std::span<const float> frame, uint32_t previous,
                                                 const DecoderState& state, JointOutput& out) {
    if (frame.size() != kEncoderWidth || state.state1.size() != kStateSize || state.state2.size() != kStateSize) {
        return std::unexpected(std::string("decoder-joint input of the wrong size"));
    }
    // The model takes the token id as int32, and a larger value would turn negative in the cast
    // below.
    if (previous > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) {
        return std::unexpected(fmt::format("token id {} out of range", previous));
    }
    const std::array<int64_t, 3> frame_shape{1, static_cast<int64_t>(kEncoderWidth), 1};
    const std::array<int32_t, 1> target{static_cast<int32_t>(previous)};
    const std::array<int64_t, 2> target_shape{1, 1};
    const std::array<int32_t, 1> target_length{1};
    const std::array<int64_t, 1> length_shape{1};
    // The product, 2 * 1 * 640 = 1280, has to agree with the state length checked at the top.
    const std::array<int64_t, 3> state_shape{2, 1, 640};
    // Ort::Value can be moved but not copied, so null values hold the places until all five
    // tensors have been made.
    std::array<Ort::Value, 5> in{Ort::Value(nullptr), Ort::Value(nullptr), Ort::Value(nullptr), Ort::Value(nullptr),
                                 Ort::Value(nullptr)};
    {
        auto a = onnx::tensor_view<float>(frame, frame_shape);
        auto b = onnx::tensor_view<int32_t>(target, target_shape);
        auto c = onnx::tensor_view<int32_t>(target_length, length_shape);
        auto d = onnx::tensor_view<float>(state.state1, state_shape);
        auto e = onnx::tensor_view<float>(state.state2, state_shape);
        if (!a || !b || !c || !d || !e) return std::unexpected(std::string("decoder-joint inputs refused"));
        in = {std::move(*a), std::move(*b), std::move(*c), std::move(*d), std::move(*e)};
    }
    static constexpr std::array<const char*, 5> in_names{"encoder_outputs", "targets", "target_length",
                                                         "input_states_1", "input_states_2"};
    static constexpr std::array<const char*, 3> out_names{"outputs", "output_states_1", "output_states_2"};
    auto run = session_.run(in_names, in, out_names);
    if (!run) return std::unexpected(run.error());
    // The number of logits is not checked here, because it depends on the vocabulary;
    // decode_chunk_greedy compares it with the blank id.
    auto logits = onnx::read_tensor<float>((*run)[0]);
    if (!logits) return std::unexpected(logits.error());
    auto s1 = onnx::read_tensor<float>((*run)[1]);
    if (!s1) return std::unexpected(s1.error());
    auto s2 = onnx::read_tensor<float>((*run)[2]);
    if (!s2) return std::unexpected(s2.error());
    if (s1->data.size() != kStateSize || s2->data.size() != kStateSize) {
        return std::unexpected(fmt::format("decoder-joint states of {} and {} values, expected {}", s1->data.size(),
                                           s2->data.size(), kStateSize));
    }
    // assign reuses the storage already held, so a caller keeping one JointOutput over many steps
    // rarely allocates.
    out.logits.assign(logits->data.begin(), logits->data.end());
    out.state.state1.assign(s1->data.begin(), s1->data.end());
    out.state.state2.assign(s2->data.begin(), s2->data.end());
    return {};
}

std::expected<JointOutput, std::string> joint_step(onnx::Session& session, std::span<const float> frame,
                                                   uint32_t previous, const DecoderState& state) {
    OnnxJoint joint(session);
    JointOutput out;
    auto r = joint.step(frame, previous, state, out);
    if (!r) return std::unexpected(r.error());
    return out;
}

// Walks the frames with a cursor t. A token is recorded at t, becomes the previous token and moves
// t by its predicted duration; a blank only moves t. A token with duration 2 at frame 0 therefore
// makes frame 2 the next one looked at, and duration 0 allows another token at the same frame.
std::expected<std::vector<TokenHit>, std::string> decode_chunk_greedy(JointNetwork& joint,
                                                                      std::span<const float> frames, size_t frame_count,
                                                                      uint32_t blank_id, const GreedyOptions& options) {
    // Dividing the held size avoids the overflow that frame_count * kEncoderWidth could suffer.
    if (frame_count > frames.size() / kEncoderWidth) {
        return std::unexpected(fmt::format("{} encoder frames expected, {} values held", frame_count, frames.size()));
    }
    // The blank is the last token id, so the token logits fill 0 to blank_id and the duration
    // logits follow. With blank 4, tokens are at 0 to 4 and durations start at 5.
    const size_t v = static_cast<size_t>(blank_id) + 1;
    if (!options.bias.empty() && options.bias.size() < v) {
        return std::unexpected(fmt::format("token bias of {} values for {} tokens", options.bias.size(), v));
    }
    std::vector<TokenHit> tokens;
    DecoderState state;
    JointOutput out;
    uint32_t previous = blank_id;
    uint64_t symbols_here = 0;
    size_t t = 0;
    while (t < frame_count) {
        auto r = joint.step(frames.subspan(t * kEncoderWidth, kEncoderWidth), previous, state, out);
        if (!r) return std::unexpected(r.error());
        if (out.logits.size() < v + kDurations) {
            return std::unexpected(
                fmt::format("decoder-joint gave {} logits, expected {}", out.logits.size(), v + kDurations));
        }
        const std::span<const float> token_logits(out.logits.data(), v);
        size_t k;
        if (options.bias.empty()) {
            k = first_arg_max(token_logits);
        } else {
            k = biased_arg_max(token_logits, options.bias.first(v));
            // Counts the steps at which the bias changed the winner, including those where a blank
            // took the place of a refused token.
            if (options.restricted_steps && first_arg_max(token_logits) != k) ++*options.restricted_steps;
        }
        const size_t d = first_arg_max(std::span<const float>(out.logits.data() + v, kDurations));
        if (k == blank_id) {
            // A blank leaves state and previous token as they were, so staying on the frame would
            // repeat the same step forever; duration 0 is therefore counted as 1.
            t += d == 0 ? 1 : d;
            symbols_here = 0;
            continue;
        }
        tokens.push_back({static_cast<int64_t>(t), static_cast<int64_t>(d), static_cast<uint32_t>(k)});
        // Only an emitted token advances the decoder state. The swap leaves the old state in out,
        // where the next step overwrites it.
        std::swap(state, out.state);
        previous = static_cast<uint32_t>(k);
        ++symbols_here;
        // Tokens with duration 0 do not move t, so this cap is what guarantees that the loop
        // leaves the frame.
        if (d == 0 && symbols_here >= kMaxSymbolsPerFrame) {
            t += 1;
            symbols_here = 0;
        } else {
            t += d;
            if (d != 0) symbols_here = 0;
        }
    }
    return tokens;
}

// An empty bias means an unrestricted decode. If keep_single is given, it receives the encoded
// chunk, but only when the samples make exactly one chunk.
std::expected<GreedyPassResult, std::string> run_greedy_pass(const SpeechModel& model, SpeechSessions& sessions,
                                                             std::span<const float> samples,
                                                             std::span<const float> bias, EncodedChunk* keep_single) {
    GreedyPassResult result;
    const bool single = plan_chunks(samples.size(), chunk_samples(model.options().chunk_seconds),
                                    chunk_samples(model.options().overlap_seconds))
                            .size() == 1;
    OnnxJoint joint(sessions.decoder_joint);
    // The counter pointer refers into result, which therefore has to stay in place until all
    // chunks are decoded.
    GreedyOptions options{bias, bias.empty() ? nullptr : &result.restricted_steps};
    auto count =
        for_each_encoded_chunk(model, sessions, samples, [&](EncodedChunk&& chunk) -> std::expected<void, std::string> {
            auto tokens = decode_chunk_greedy(joint, chunk.frames, chunk.frame_count, model.blank_id(), options);
            if (!tokens) return std::unexpected(tokens.error());
            merge_chunk_tokens(result.tokens, *tokens, chunk.span, model.vocabulary().word_start);
            // The move comes last because the decode and the merge above still read the chunk's
            // frames and span.
            if (single && keep_single) *keep_single = std::move(chunk);
            return {};
        });
    if (!count) return std::unexpected(count.error());
    result.chunk_count = *count;
    return result;
}

std::expected<std::vector<TokenHit>, std::string> greedy_decode(const SpeechModel& model,
                                                                std::span<const float> samples) {
    auto pass = DecodingPass::begin(model);
    if (!pass) return std::unexpected(pass.error());
    auto r = run_greedy_pass(model, pass->sessions(), samples, {});
    if (!r) return std::unexpected(r.error());
    return std::move(r->tokens);
}

// Without scripts this is the plain greedy decode; otherwise tokens that fit none of the scripts
// cannot win a step against the blank's finite score.
std::expected<std::vector<Word>, std::string> greedy_decode_restricted(const SpeechModel& model,
                                                                       std::span<const float> samples,
                                                                       std::span<const ScriptClass> scripts) {
    if (scripts.empty()) {
        auto tokens = greedy_decode(model, samples);
        if (!tokens) return std::unexpected(tokens.error());
        return tokens_to_words(model.vocabulary(), *tokens);
    }
    const std::vector<float> bias = script_bias(model.vocabulary(), scripts);  // before the lock
    // Declared outside the block so that the tokens outlive the pass, which ends before the words
    // are built.
    std::vector<TokenHit> tokens;
    {
        auto pass = DecodingPass::begin(model);
        if (!pass) return std::unexpected(pass.error());
        auto r = run_greedy_pass(model, pass->sessions(), samples, bias);
        if (!r) return std::unexpected(r.error());
        tokens = std::move(r->tokens);
    }
    return tokens_to_words(model.vocabulary(), tokens);
}

}  // namespace kit::asr
