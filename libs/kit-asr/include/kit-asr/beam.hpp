#pragma once
// Beam search over one chunk's encoder frames, with every completed word held
// to a lexicon and only masked-in tokens emitted.
//
//   BeamConstraints      token mask, lexicon, lowercased vocabulary
//   beam_search          the search from a given state and pending word
//   beam_decode_chunk    the search on an encoded chunk from a fresh state
//   top_k_indices        the k best positions, best first
//   compare_hypotheses   the ranking of hypotheses
//   beam_should_stop     the stopping rule after a step

#include "kit-asr/chunks.hpp"
#include "kit-asr/hinted.hpp"
#include "kit-asr/tdt.hpp"

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kit::asr {

inline constexpr size_t kBeamWidth = 8;
inline constexpr size_t kBeamFinishedKept = 8;
inline constexpr size_t kBeamCandidates = 60;
inline constexpr size_t kBeamChildren = 8;
inline constexpr double kBeamStopMargin = 12.0;

struct BeamHypothesis {
    std::vector<TokenHit> tokens;
    DecoderState state;
    std::string pending_word;
    double score = 0.0;
    uint64_t frame = 0;
    uint64_t symbols_at_frame = 0;
    uint32_t last_token = 0;
};

struct BeamConstraints {
    std::span<const uint8_t> token_mask;  // 1 allows the token id
    const Lexicon* lexicon = nullptr;
    std::span<const std::string> lowercase_vocabulary;
};

struct BeamResult {
    std::vector<TokenHit> tokens;
    double score = 0.0;
};

// Descending by the IEEE 754 total order; equal values by smaller index.
std::vector<size_t> top_k_indices(std::span<const double> values, size_t k);

// Score descending (total order), then token ids ascending, then frame.
std::weak_ordering compare_hypotheses(const BeamHypothesis& a, const BeamHypothesis& b);

// After a step, with both lists sorted: stop when nothing is active, or when
// something finished and every active score is below the best finished
// score minus the margin.
bool beam_should_stop(std::span<const BeamHypothesis> finished, std::span<const BeamHypothesis> active);

// The outcome none (no finished hypothesis with a complete word) is an empty
// optional; an error of the joint step is the error.
std::expected<std::optional<BeamResult>, std::string> beam_search(
    size_t frame_count, uint32_t blank_id, const DecoderState& initial_state, std::string_view initial_pending,
    const BeamConstraints& constraints, JointNetwork& joint, std::span<const float> encoder_frames);

std::expected<std::optional<BeamResult>, std::string> beam_decode_chunk(
    uint32_t blank_id, JointNetwork& joint, const EncodedChunk& chunk, const Lexicon& lexicon,
    std::span<const std::string> lowercase_vocabulary, std::span<const uint8_t> token_mask);

}  // namespace kit::asr
