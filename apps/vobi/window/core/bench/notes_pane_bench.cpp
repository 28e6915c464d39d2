// The settings window's Notes pane, which the page asks for every second
// while the tab is shown: settings with a dictionary, a download under way,
// the model files looked up in a real store, and the key's presence known
// (asked of the secret store once, not on every build). Target under 10 ms.
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <testkit/testkit.hpp>

#include <kit-fetch/store.hpp>
#include <kit-words/words.hpp>
#include <vobi-core/records/notes_download.hpp>
#include <vobi-core/records/prefs.hpp>

#include "vobi-window/notes_pane.hpp"
#include "vobi-window/state.hpp"

namespace {

using namespace vobi;
using namespace vobi::window;

// A key that is there, for a store that is never asked twice.
class KeptSecrets final : public SecretStore {
public:
    std::expected<std::optional<std::string>, Error> lookup() override { return std::optional<std::string>("sk"); }
    std::expected<void, Error> store(std::string_view) override { return {}; }
    std::expected<void, Error> clear() override { return {}; }
};

void BM_NotesPane(benchmark::State& bench) {
    testkit::TempDir dir;
    Vobi state;
    state.support = dir.path();
    state.words = kit::words::load_words(kit::words::kProductSet, "en");
    state.machine_memory = [] { return MachineMemory{32 * gib, 12 * gib}; };
    state.secrets = std::make_shared<KeptSecrets>();

    Prefs prefs = default_prefs();
    prefs.your_name = "Ada Lovelace";
    prefs.notes_model = NotesTier::balanced;
    prefs.cloud_provider = "mistral";
    for (int i = 0; i < 200; ++i) prefs.words.push_back("word-" + std::to_string(i));
    KeptSecrets secrets;
    if (!save_prefs(state.support, prefs, secrets)) bench.SkipWithError("settings not saved");
    const double now = wall_now(state);
    if (!save_notes_download_state(state.support, NotesTier::balanced, DownloadState::getting, 0.42, now + 3600)) {
        bench.SkipWithError("download record not saved");
    }
    // A store beside the support folder: each model's folder is looked up in
    // its registry.
    if (!kit::fetch::open_store_registry(model_store_root(state.support))) bench.SkipWithError("no store");
    std::size_t bytes = 0;
    for (auto _ : bench) {
        const auto pane = build_notes_pane(state);
        bytes = pane.dump().size();
        benchmark::DoNotOptimize(bytes);
    }
    bench.counters["pane_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_NotesPane)->Unit(benchmark::kMillisecond);

}  // namespace
