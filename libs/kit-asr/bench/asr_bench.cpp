// Speech recognition stages on an hour of audio, with a generated bundle of
// realistic width (1024 encoder channels, 8193 tokens with the blank).
//
//   BM_TranscribeHour         the whole entry through ONNX Runtime: real-time
//                             factor and peak memory
//   BM_OurDecodingPerHour     greedy loop, chunk merge and word building of an
//                             hour with a native joint step (no runtime): our
//                             own work per hour of audio
//   BM_FeaturesAndEncoder     one 14.96 s chunk through preprocessor and encoder
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <testkit/testkit.hpp>

#include "kit-asr/asr.hpp"

#include <fmt/format.h>

#include <memory>
#include <random>

using namespace kit::asr;

namespace {

constexpr uint32_t kVocab = 8193;  // with the blank, id 8192
constexpr size_t kChannels = 120;
constexpr size_t kHourSamples = 3600ull * 16000;

double peak_rss_mb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) / 1024.0;
}

struct BenchBundle {
    testkit::TempDir dir;
    BenchBundle() {
        std::string vocab;
        for (uint32_t i = 0; i + 1 < kVocab; ++i) {
            vocab += i % 3 == 0 ? fmt::format("\xE2\x96\x81w{} {}\n", i, i) : fmt::format("p{} {}\n", i, i);
        }
        vocab += fmt::format("<blk> {}\n", kVocab - 1);
        testkit::write_file(dir / "vocab.txt", vocab);
        const auto models = testkit::test_models_dir();
        std::filesystem::copy_file(models / "asr-nemo128.onnx", dir / "nemo128.onnx");
        std::filesystem::copy_file(models / "asr-encoder.onnx", dir / "encoder-model.onnx");
        std::filesystem::copy_file(models / "asr-bench-decoder-joint.onnx", dir / "decoder_joint-model.onnx");
    }
};

// Speech-like PCM for the stand-in models: a token every 3 to 5 frames,
// durations 1 to 4, channel 32 (the blank's) left alone.
std::vector<float> speech_pcm(size_t samples, uint32_t seed) {
    std::vector<float> pcm(samples, 0.0f);
    std::mt19937 rng(seed);
    const size_t frames = samples / 1280;
    for (size_t f = 0; f < frames;) {
        uint32_t k = rng() % kChannels;
        if (k == 32) k = 33;
        const size_t d = 1 + rng() % 4;
        pcm[f * 1280 + k] = 2.0f;
        pcm[f * 1280 + kChannels + d] = 1.0f;
        f += d + rng() % 2;
    }
    return pcm;
}

// The stand-in decoder-joint in C++: logit j is channel j % 120 (+0.5 for the
// blank), duration d is channel 120 + d, the previous token's own logit
// lowered by 3.
class NativeJoint final : public JointNetwork {
public:
    NativeJoint() : channel_(kVocab) {
        for (uint32_t j = 0; j < kVocab; ++j) channel_[j] = j % kChannels;
    }
    std::expected<void, std::string> step(std::span<const float> frame, uint32_t previous, const DecoderState& state,
                                          JointOutput& out) override {
        out.logits.resize(kVocab + kDurations);
        for (uint32_t j = 0; j < kVocab; ++j) out.logits[j] = frame[channel_[j]];
        out.logits[kVocab - 1] += 0.5f;
        if (previous + 1 < kVocab) out.logits[previous] -= 3.0f;
        for (size_t d = 0; d < kDurations; ++d) out.logits[kVocab + d] = frame[kChannels + d];
        out.state.state1.assign(state.state1.begin(), state.state1.end());
        out.state.state2.assign(state.state2.begin(), state.state2.end());
        return {};
    }

private:
    std::vector<uint32_t> channel_;
};

void BM_TranscribeHour(benchmark::State& state) {
    BenchBundle bundle;
    auto model = asr_load_model(bundle.dir.path(), SpeechModelOptions::first_load());
    if (!model) {
        state.SkipWithError(model.error().c_str());
        return;
    }
    const auto pcm = speech_pcm(kHourSamples, 1);
    size_t words = 0;
    for (auto _ : state) {
        auto r = asr_transcribe(*model, pcm, std::nullopt, {}, {});
        if (!r) {
            state.SkipWithError(r.error().c_str());
            return;
        }
        words = r->words.size();
    }
    state.counters["words"] = static_cast<double>(words);
    state.counters["real_time_factor"] = benchmark::Counter(static_cast<double>(state.iterations()) * 3600.0,
                                                            benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["peak_rss_MB"] = peak_rss_mb();
}
BENCHMARK(BM_TranscribeHour)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

void BM_OurDecodingPerHour(benchmark::State& state) {
    auto vocab_text = std::string();
    for (uint32_t i = 0; i + 1 < kVocab; ++i) {
        vocab_text += i % 3 == 0 ? fmt::format("\xE2\x96\x81w{} {}\n", i, i) : fmt::format("p{} {}\n", i, i);
    }
    vocab_text += fmt::format("<blk> {}\n", kVocab - 1);
    const auto vocab = parse_vocabulary(vocab_text);
    const auto plan = plan_chunks(kHourSamples, chunk_samples(14.96), chunk_samples(2.0));
    // One chunk's encoder frames, reused for every chunk of the hour.
    const auto pcm = speech_pcm(plan.front().length, 2);
    EncodedChunk chunk;
    chunk.frame_count = plan.front().length / 1280;
    chunk.frames.assign(chunk.frame_count * kEncoderWidth, 0.0f);
    for (size_t f = 0; f < chunk.frame_count; ++f)
        for (size_t c = 0; c < 128; ++c) chunk.frames[f * kEncoderWidth + c] = pcm[f * 1280 + c];
    NativeJoint joint;
    size_t words = 0;
    for (auto _ : state) {
        std::vector<TokenHit> tokens;
        for (const auto& span : plan) {
            auto t = decode_chunk_greedy(joint, chunk.frames, std::min<size_t>(chunk.frame_count, span.length / 1280),
                                         vocab->blank_id);
            merge_chunk_tokens(tokens, *t, span, vocab->word_start);
        }
        words = tokens_to_words(*vocab, tokens).size();
        benchmark::DoNotOptimize(words);
    }
    state.counters["words"] = static_cast<double>(words);
    state.counters["peak_rss_MB"] = peak_rss_mb();
}
BENCHMARK(BM_OurDecodingPerHour)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FeaturesAndEncoder(benchmark::State& state) {
    BenchBundle bundle;
    auto model = asr_load_model(bundle.dir.path(), SpeechModelOptions::first_load());
    auto pass = DecodingPass::begin(*model);
    if (!pass) {
        state.SkipWithError(pass.error().c_str());
        return;
    }
    const auto pcm = speech_pcm(239360, 3);
    for (auto _ : state) {
        auto c = encode_chunk(pass->sessions(), pcm, {0, 239360, 0, kNoEnd});
        benchmark::DoNotOptimize(c);
    }
    state.counters["chunks_per_hour"] = 3600.0 / 12.96;
}
BENCHMARK(BM_FeaturesAndEncoder)->Unit(benchmark::kMillisecond);

}  // namespace
