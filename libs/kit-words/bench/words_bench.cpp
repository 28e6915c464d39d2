/*
 * Times table loading, translation with two arguments and bare placeholder filling separately, so
 * their costs can be compared. DoNotOptimize keeps the compiler from dropping the unused results.
 */
#include <benchmark/benchmark.h>

#include <vector>

#include "kit-words/placeholders.hpp"
#include "kit-words/words.hpp"

namespace {

// A load parses one language's base and supplementary tables; callers do it
// once per program phase.
void BM_LoadWords(benchmark::State& state) {
    for (auto _ : state) {
        auto words = kit::words::load_words("vobi", "de");
        benchmark::DoNotOptimize(words);
    }
}
BENCHMARK(BM_LoadWords);

void BM_Translate(benchmark::State& state) {
    // Loaded before the loop, so table parsing stays out of the measured time.
    const auto words = kit::words::load_words("vobi", "de");
    const std::vector<kit::words::PlaceholderArg> args = {"Pixel", "5 min"};
    for (auto _ : state) {
        auto text = kit::words::translate(words, "Synced with %@ %@ ago", args);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_Translate);

void BM_FormatPlaceholders(benchmark::State& state) {
    // One text and one integer, so both alternatives of PlaceholderArg are formatted.
    const std::vector<kit::words::PlaceholderArg> args = {"3", std::int64_t{10}};
    for (auto _ : state) {
        auto text = kit::words::format_placeholders("Downloading the models, %@ of %d", args);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_FormatPlaceholders);

}  // namespace
