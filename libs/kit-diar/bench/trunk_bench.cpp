// One window through the embedding trunk, int8 (ConvInteger over
// dynamically quantised inputs) beside the float trunk it replaces (the
// first half of Embedding.onnx), and the int8 trunk as the diarizer opens
// it (its integer convolutions on the runtime's float Conv), on the models of production size that
// `make bench-production` generates. Each case is (graph optimisation
// level, threads of a pool of the session's own).
//
// Skipped when the production models are absent; KIT_DIAR_BENCH_MODELS
// names another folder.
#include "kit-diar/embedding.hpp"
#include "kit-diar/graph_cut.hpp"
#include "kit-diar/model_session.hpp"

#include <benchmark/benchmark.h>
#include <testkit/testkit.hpp>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace kit::diar;

fs::path models_folder() {
    if (const char* set = std::getenv("KIT_DIAR_BENCH_MODELS")) return set;
    const char* home = std::getenv("HOME");
    return fs::path(home ? home : "/") / ".cache/vobi-deps/bench-models-1/vobi-voices-onnx";
}

const std::vector<float>& features() {
    static const std::vector<float> x = [] {
        std::vector<float> v(kFbankBins * kFbankFrames);
        std::mt19937 gen(7);
        std::normal_distribution<float> d(0.0f, 1.0f);
        for (float& f : v) f = d(gen);
        return v;
    }();
    return x;
}

enum class Trunk { int8, int8_as_float, float_half };

void run_trunk(benchmark::State& state, Trunk kind) {
    const fs::path folder = models_folder();
    const SessionSettings settings{.intra_op_threads = static_cast<unsigned>(state.range(1)),
                                   .graph_optimization_level = static_cast<int>(state.range(0))};
    std::optional<ModelSession> session;
    std::string output;
    if (kind != Trunk::float_half) {
        const fs::path file = folder / "EmbeddingTrunk.int8.onnx";
        if (!fs::exists(file)) {
            state.SkipWithError(("no " + file.string()).c_str());
            return;
        }
        const std::string bytes = testkit::read_file(file);
        const auto rewritten = integer_convolutions_as_float(bytes);
        if (kind == Trunk::int8_as_float && !rewritten) {
            state.SkipWithError("the int8 trunk is not rewritable");
            return;
        }
        auto opened = ModelSession::from_memory(kind == Trunk::int8 ? bytes : *rewritten, settings);
        if (!opened) {
            state.SkipWithError(diarization_error_text(opened.error()).c_str());
            return;
        }
        session.emplace(std::move(*opened));
        output = session->output_names().front();
    } else {
        const fs::path file = folder / "Embedding.onnx";
        if (!fs::exists(file)) {
            state.SkipWithError(("no " + file.string()).c_str());
            return;
        }
        const std::string bytes = testkit::read_file(file);
        auto cut = split_embedding_model(bytes);
        if (!cut) {
            state.SkipWithError("Embedding.onnx cannot be cut");
            return;
        }
        auto opened = ModelSession::from_memory(cut->trunk, settings);
        if (!opened) {
            state.SkipWithError(diarization_error_text(opened.error()).c_str());
            return;
        }
        session.emplace(std::move(*opened));
        output = cut->cut_tensor;
    }
    const std::vector<TensorInput> inputs{
        {"fbank_features",
         {1, static_cast<std::int64_t>(kFbankBins), static_cast<std::int64_t>(kFbankFrames)},
         std::span<const float>(features())}};
    for (auto _ : state) {
        auto out = run_model_session(*session, inputs, output);
        if (!out) {
            state.SkipWithError(diarization_error_text(out.error()).c_str());
            return;
        }
        benchmark::DoNotOptimize(out->data.data());
    }
}

void BM_TrunkInt8(benchmark::State& state) { run_trunk(state, Trunk::int8); }
void BM_TrunkInt8AsFloat(benchmark::State& state) { run_trunk(state, Trunk::int8_as_float); }
void BM_TrunkFloat(benchmark::State& state) { run_trunk(state, Trunk::float_half); }

// Optimisation levels: 1 basic, 3 layout (what the diarizer
// uses), 99 all; threads 1 and 6.
void cases(benchmark::internal::Benchmark* b) {
    for (const int level : {1, 3, 99})
        for (const int threads : {1, 6}) b->Args({level, threads});
    b->ArgNames({"level", "threads"})->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
}
BENCHMARK(BM_TrunkInt8)->Apply(cases);
BENCHMARK(BM_TrunkInt8AsFloat)->Apply(cases);
BENCHMARK(BM_TrunkFloat)->Apply(cases);

}  // namespace
