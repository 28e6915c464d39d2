/*
 * Cuts a track into overlapping chunks, encodes each one and joins the decoded tokens again. The
 * plan places chunk starts on whole encoder frames and gives each chunk a range of track frames it
 * is responsible for. Encoding runs the preprocessor and then the encoder and stores the result
 * frame by frame, ready for the decoder-joint. Merging shifts chunk frames to track frames, keeps
 * the words of the chunk's own range and drops words already held from the chunk before. Chunks
 * must therefore be merged in track order.
 */
#include "kit-asr/chunks.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <cmath>

namespace kit::asr {

namespace {

// A token beyond the flags counts as a continuation, not as a word start.
bool starts_word(uint32_t token, std::span<const uint8_t> word_start) {
    return token < word_start.size() && word_start[token] != 0;
}

}  // namespace

uint64_t chunk_samples(double seconds) {
    const double samples = seconds * 16000.0;
    if (!(samples > 0.0)) return 0;  // negative or NaN
    // The bound is 2^64: converting a double that large to uint64_t would be undefined, so the
    // result saturates. In the normal case the fraction is cut off, and 8.0 seconds give 128000
    // samples.
    if (samples >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(samples);
}

// Example in frames, with a chunk of 100, an overlap of 20 and a track of 250: the starts are 0,
// 80 and 160, and the last is pulled back to 150. The kept ranges are then 0 to 90, 90 to 165 and
// 165 to the end.
std::vector<ChunkSpan> plan_chunks(uint64_t a, uint64_t chunk, uint64_t overlap) {
    // Whole frames only, and at least two, so that the step below cannot become zero.
    uint64_t units = chunk / kFrameSamples;
    if (units < 3) units = 2;
    chunk = units * kFrameSamples;
    if (a <= chunk) return {ChunkSpan{0, a, 0, kNoEnd}};

    // With the overlap capped at half a chunk, the step is at least half a chunk and the loop over
    // the starts ends.
    overlap = std::min(chunk / 2, overlap) / kFrameSamples * kFrameSamples;
    const uint64_t step = chunk - overlap;
    std::vector<uint64_t> starts{0};
    while (starts.back() + chunk < a) starts.push_back(starts.back() + step);
    // Moves the last chunk back so that it is nearly full instead of a short rest. Rounding up
    // keeps its start on a frame boundary while it still reaches the track's end.
    const uint64_t behind = a - chunk;
    const uint64_t g = (behind + kFrameSamples - 1) / kFrameSamples * kFrameSamples;
    starts.back() = std::max(g, starts[starts.size() - 2] + kFrameSamples);

    std::vector<ChunkSpan> spans;
    spans.reserve(starts.size());
    for (size_t j = 0; j < starts.size(); ++j) {
        ChunkSpan s;
        s.start = starts[j];
        s.length = std::min(a - starts[j], chunk);
        // The border is the middle of the overlap between two neighbours. This chunk's keep_from
        // and the previous keep_to come from the same sum, so each frame belongs to exactly one
        // chunk.
        s.keep_from = j == 0 ? 0 : static_cast<int64_t>((starts[j - 1] + chunk + starts[j]) / (2 * kFrameSamples));
        s.keep_to = j + 1 == starts.size()
                        ? kNoEnd
                        : static_cast<int64_t>((starts[j] + chunk + starts[j + 1]) / (2 * kFrameSamples));
        spans.push_back(s);
    }
    return spans;
}

std::expected<EncodedChunk, std::string> encode_chunk(SpeechSessions& sessions, std::span<const float> samples,
                                                      const ChunkSpan& span) {
    // Subtracting instead of adding start and length keeps the test free of overflow.
    if (span.start > samples.size() || span.length > samples.size() - span.start) {
        return std::unexpected(fmt::format("chunk at sample {} of {} samples lies outside the track ({} samples)",
                                           span.start, span.length, samples.size()));
    }
    EncodedChunk out;
    out.span = span;
    // Too short to encode: the chunk comes back without frames, as a success.
    if (span.length < 2 * kFrameSamples) return out;

    // Preprocessor: a view over the track's own samples.
    const auto wave = samples.subspan(span.start, span.length);
    const std::array<int64_t, 2> wave_shape{1, static_cast<int64_t>(span.length)};
    // The tensors are views, so the arrays behind them must live until the run returns.
    const std::array<int64_t, 1> wave_len{static_cast<int64_t>(span.length)};
    const std::array<int64_t, 1> one{1};
    auto wave_t = onnx::tensor_view<float>(wave, wave_shape);
    if (!wave_t) return std::unexpected(wave_t.error());
    auto wave_len_t = onnx::tensor_view<int64_t>(wave_len, one);
    if (!wave_len_t) return std::unexpected(wave_len_t.error());
    std::array<Ort::Value, 2> pre_in{std::move(*wave_t), std::move(*wave_len_t)};
    const std::array<const char*, 2> pre_in_names{"waveforms", "waveforms_lens"};
    const std::array<const char*, 2> pre_out_names{"features", "features_lens"};
    auto pre = sessions.preprocessor.run(pre_in_names, pre_in, pre_out_names);
    if (!pre) return std::unexpected(pre.error());
    auto features = onnx::read_tensor<float>((*pre)[0]);
    if (!features) return std::unexpected(features.error());
    auto features_lens = onnx::read_tensor<int64_t>((*pre)[1]);
    if (!features_lens) return std::unexpected(features_lens.error());
    const auto& fs = features->shape;
    // Negative sizes are refused before the casts to unsigned; the product check keeps the view
    // taken below inside the data.
    if (fs.size() < 3 || fs[1] < 0 || fs[2] < 0 ||
        static_cast<uint64_t>(fs[1]) * static_cast<uint64_t>(fs[2]) > features->data.size()) {
        return std::unexpected(fmt::format("features shape [{}], expected [1, bins, frames]", fmt::join(fs, ", ")));
    }
    if (features_lens->data.empty()) return std::unexpected(std::string("features_lens is empty"));

    // Encoder, fed from the preprocessor's output buffer directly.
    const std::array<int64_t, 3> sig_shape{1, fs[1], fs[2]};
    const size_t sig_count = static_cast<size_t>(fs[1]) * static_cast<size_t>(fs[2]);
    // This view points into the output held by `pre`, which must stay alive until the encoder has
    // run.
    auto sig_t = onnx::tensor_view<float>(features->data.first(sig_count), sig_shape);
    if (!sig_t) return std::unexpected(sig_t.error());
    const std::array<int64_t, 1> sig_len{features_lens->data[0]};
    auto sig_len_t = onnx::tensor_view<int64_t>(sig_len, one);
    if (!sig_len_t) return std::unexpected(sig_len_t.error());
    std::array<Ort::Value, 2> enc_in{std::move(*sig_t), std::move(*sig_len_t)};
    const std::array<const char*, 2> enc_in_names{"audio_signal", "length"};
    const std::array<const char*, 2> enc_out_names{"outputs", "encoded_lengths"};
    auto enc = sessions.encoder.run(enc_in_names, enc_in, enc_out_names);
    if (!enc) return std::unexpected(enc.error());
    auto outputs = onnx::read_tensor<float>((*enc)[0]);
    if (!outputs) return std::unexpected(outputs.error());
    auto lengths = onnx::read_tensor<int64_t>((*enc)[1]);
    if (!lengths) return std::unexpected(lengths.error());
    const auto& os = outputs->shape;
    if (os.size() < 3 || os[2] < 0) {
        return std::unexpected(
            fmt::format("encoder outputs shape [{}], expected [1, 1024, frames]", fmt::join(os, ", ")));
    }
    // The copy below and the decoder's frame slices count on this width.
    if (os[1] != static_cast<int64_t>(kEncoderWidth)) {
        return std::unexpected(fmt::format("encoder width {}, expected 1024", os[1]));
    }
    if (lengths->data.empty()) return std::unexpected(std::string("encoded_lengths is empty"));
    const size_t dim2 = static_cast<size_t>(os[2]);
    // Must come before the copy, which reads through a raw pointer.
    if (kEncoderWidth * dim2 > outputs->data.size()) {
        return std::unexpected(
            fmt::format("encoder outputs shape [{}], expected [1, 1024, frames]", fmt::join(os, ", ")));
    }
    // The reported length may be smaller than the tensor's time dimension; the rest is left out. A
    // negative length counts as 0.
    const size_t frames = std::min<size_t>(dim2, static_cast<size_t>(std::max<int64_t>(lengths->data[0], 0)));

    // Channel-major [1024][dim2] -> frame-major [frames][1024].
    out.frame_count = frames;
    out.frames.resize(frames * kEncoderWidth);
    const float* src = outputs->data.data();
    // Decoding takes one frame as a contiguous slice, hence the transposition: channel 3 of frame
    // 2 moves from 3 * dim2 + 2 to 2 * 1024 + 3.
    for (size_t c = 0; c < kEncoderWidth; ++c) {
        const float* row = src + c * dim2;
        for (size_t f = 0; f < frames; ++f) out.frames[f * kEncoderWidth + c] = row[f];
    }
    return out;
}

// Hands each chunk to `use` before the next is encoded, so only one needs to be in memory. The
// first error from either side ends the pass; otherwise the number of planned chunks is returned.
std::expected<size_t, std::string> for_each_encoded_chunk(const SpeechModel& model, SpeechSessions& sessions,
                                                          std::span<const float> samples, const ChunkSink& use) {
    const auto plan = plan_chunks(samples.size(), chunk_samples(model.options().chunk_seconds),
                                  chunk_samples(model.options().overlap_seconds));
    for (const auto& span : plan) {
        auto chunk = encode_chunk(sessions, samples, span);
        if (!chunk) return std::unexpected(chunk.error());
        auto used = use(std::move(*chunk));
        if (!used) return std::unexpected(used.error());
    }
    return plan.size();
}

// Collects all chunks, so memory grows with the track's length.
std::expected<std::vector<EncodedChunk>, std::string> encode_chunks(const SpeechModel& model, SpeechSessions& sessions,
                                                                    std::span<const float> samples) {
    std::vector<EncodedChunk> out;
    auto done =
        for_each_encoded_chunk(model, sessions, samples, [&](EncodedChunk&& c) -> std::expected<void, std::string> {
            out.push_back(std::move(c));
            return {};
        });
    if (!done) return std::unexpected(done.error());
    return out;
}

// Splits tokens into half-open index ranges, one per word. The first token opens a range even
// without the flag: flags 0, 1, 0, 1 give [0, 1), [1, 3) and [3, 4).
std::vector<WordSpan> word_spans(std::span<const TokenHit> tokens, std::span<const uint8_t> word_start) {
    std::vector<WordSpan> spans;
    for (size_t i = 0; i < tokens.size(); ++i) {
        if (spans.empty() || starts_word(tokens[i].token, word_start)) {
            spans.push_back({i, i + 1});
        } else {
            spans.back().end = i + 1;
        }
    }
    return spans;
}

void merge_chunk_tokens(std::vector<TokenHit>& accumulated, std::span<const TokenHit> chunk_tokens,
                        const ChunkSpan& span, std::span<const uint8_t> word_start) {
    // Chunk starts are multiples of a frame, so the division is exact.
    const int64_t offset = static_cast<int64_t>(span.start / kFrameSamples);
    std::vector<TokenHit> kept;
    kept.reserve(chunk_tokens.size());
    bool previous_kept = false;
    int64_t last_kept_frame = 0;
    for (size_t i = 0; i < chunk_tokens.size(); ++i) {
        TokenHit t = chunk_tokens[i];
        t.frame += offset;
        const bool inside = span.keep_from <= t.frame && t.frame < span.keep_to;
        bool keep;
        // A word is kept or dropped by the frame of its first token, so the border does not split
        // it. A leading fragment is judged like a word of its own.
        if (i == 0 || starts_word(t.token, word_start)) {
            keep = inside;
        } else {
            // A kept word may run past keep_to while its pieces follow closely. With keep_to 90
            // and a start at 88, a piece at 91 stays, but one at 97 is 6 frames later and ends the
            // word.
            keep = previous_kept && (t.frame < span.keep_to || t.frame - last_kept_frame < 5);
        }
        previous_kept = keep;
        if (keep) {
            last_kept_frame = t.frame;
            kept.push_back(t);
        }
    }

    // Seam: drop chunk words that repeat one of the last words already held.
    const size_t tail_size = std::min<size_t>(accumulated.size(), 16);
    // A view into `accumulated`, valid only until the insert at the end, which may reallocate.
    const std::span<const TokenHit> tail(accumulated.data() + accumulated.size() - tail_size, tail_size);
    const auto tail_words = word_spans(tail, word_start);
    const size_t first_candidate = tail_words.size() > 3 ? tail_words.size() - 3 : 0;
    const auto kept_words = word_spans(kept, word_start);
    size_t from = 0;
    // Only a leading run of repeats is removed: if the track ends in A B C and the chunk brings B
    // C D, just D is added. The first new word ends the search, so later repetitions stay.
    for (const auto& w : kept_words) {
        bool repeat = false;
        for (size_t c = first_candidate; c < tail_words.size() && !repeat; ++c) {
            const auto& cw = tail_words[c];
            if (cw.end - cw.first != w.end - w.first) continue;
            bool same = true;
            for (size_t k = 0; k < w.end - w.first && same; ++k)
                same = tail[cw.first + k].token == kept[w.first + k].token;
            if (!same) continue;
            // Equal tokens count as a repeat only if their words start at most 6 frames apart: 100
            // and 104 match, 100 and 107 are two spoken words.
            const int64_t gap = tail[cw.first].frame - kept[w.first].frame;
            repeat = gap >= -6 && gap <= 6;
        }
        if (!repeat) break;
        from = w.end;
    }
    accumulated.insert(accumulated.end(), kept.begin() + static_cast<std::ptrdiff_t>(from), kept.end());
}

}  // namespace kit::asr
