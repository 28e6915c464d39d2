#pragma once
// Greedy decoding of the token-and-duration transducer.
//
//   DecoderState / JointOutput   the decoder-joint's state and result
//   JointNetwork                 one decoder-joint step; injectable
//   OnnxJoint / joint_step       the step on the decoder-joint session
//   decode_chunk_greedy          one chunk's frames -> tokens (chunk frames)
//   greedy_decode                a track -> tokens (absolute frames)
//   greedy_decode_restricted     only tokens of chosen writing systems
//   token_fits_script            the writing-system test of a token text

#include "kit-asr/chunks.hpp"
#include "kit-asr/model.hpp"
#include "kit-asr/words.hpp"

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kit::asr {

inline constexpr size_t kStateSize = 1280;  // 2 x 1 x 640 per state list
inline constexpr size_t kDurations = 5;     // durations 0 to 4 frames
inline constexpr uint64_t kMaxSymbolsPerFrame = 10;

struct DecoderState {
    std::vector<float> state1 = std::vector<float>(kStateSize, 0.0f);
    std::vector<float> state2 = std::vector<float>(kStateSize, 0.0f);
};

struct JointOutput {
    std::vector<float> logits;  // blank id + 1 token values, then 5 duration values
    DecoderState state;
};

// One decoder-joint step: an encoder frame (kEncoderWidth values), the
// previous token and the state -> logits and the new state, written into
// `out` (its buffers are reused from step to step).
class JointNetwork {
public:
    virtual ~JointNetwork() = default;
    virtual std::expected<void, std::string> step(std::span<const float> frame, uint32_t previous,
                                                  const DecoderState& state, JointOutput& out) = 0;
};

class OnnxJoint final : public JointNetwork {
public:
    explicit OnnxJoint(onnx::Session& session) : session_(session) {}
    std::expected<void, std::string> step(std::span<const float> frame, uint32_t previous, const DecoderState& state,
                                          JointOutput& out) override;

private:
    onnx::Session& session_;
};

std::expected<JointOutput, std::string> joint_step(onnx::Session& session, std::span<const float> frame,
                                                   uint32_t previous, const DecoderState& state);

enum class ScriptClass : uint8_t { Latin = 0, Cyrillic = 1, Greek = 2 };

bool token_fits_script(ScriptClass script, std::string_view text);

// Per-token bias: 0 where the token is the blank or fits one of the scripts,
// minus infinity elsewhere.
std::vector<float> script_bias(const Vocabulary& vocabulary, std::span<const ScriptClass> scripts);

struct GreedyOptions {
    // Added to the token logits before the choice (empty: none).
    std::span<const float> bias;
    // When set, counts the steps at which the biased choice differs from the
    // plain one.
    uint64_t* restricted_steps = nullptr;
};

std::expected<std::vector<TokenHit>, std::string> decode_chunk_greedy(JointNetwork& joint,
                                                                      std::span<const float> frames, size_t frame_count,
                                                                      uint32_t blank_id,
                                                                      const GreedyOptions& options = {});

// The first largest value (lowest index on ties; NaN never wins over a number).
size_t first_arg_max(std::span<const float> values);

std::expected<std::vector<TokenHit>, std::string> greedy_decode(const SpeechModel& model,
                                                                std::span<const float> samples);

std::expected<std::vector<Word>, std::string> greedy_decode_restricted(const SpeechModel& model,
                                                                       std::span<const float> samples,
                                                                       std::span<const ScriptClass> scripts);

// The decoding pass shared by the roads, under an open DecodingPass: every
// chunk is encoded, decoded and merged before the next one is encoded.
// `keep_single` receives the encoded chunk when the track is one chunk.
struct GreedyPassResult {
    std::vector<TokenHit> tokens;
    size_t chunk_count = 0;
    uint64_t restricted_steps = 0;
};
std::expected<GreedyPassResult, std::string> run_greedy_pass(const SpeechModel& model, SpeechSessions& sessions,
                                                             std::span<const float> samples,
                                                             std::span<const float> bias,
                                                             EncodedChunk* keep_single = nullptr);

}  // namespace kit::asr
