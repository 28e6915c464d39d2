#pragma once
// The window state `Vobi`: built once at start-up, then only read by every
// command, so it needs no lock (the microphone and meeting caches it points
// to keep their own).

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <kit-words/words.hpp>
#include <vobi-core/records/meeting_store.hpp>
#include <vobi-core/records/small_utils.hpp>

#include "vobi-window/diagnostics_hooks.hpp"
#include "vobi-window/memory_probe.hpp"
#include "vobi-window/notes_pane.hpp"
#include "vobi-window/pages.hpp"
#include "vobi-window/sound_sources.hpp"
#include "vobi-window/start_up.hpp"

namespace vobi::window {

class CallsListCache;
class SearchSync;

struct Vobi {
    std::filesystem::path support;
    kit::words::Words words;
    WindowDiagnostics diagnostics;
    std::shared_ptr<const Clock> clock;
    bool hour24 = true;
    WindowTheme theme = WindowTheme::none;
    bool test_mode = false;  // VOBI_HOME set or a test option given: diagnostics keep apart
    // The support folder's meetings as the calls list reads them again and
    // again; none: each list reads every meeting.json.
    std::shared_ptr<MeetingSummaryCache> meetings;
    // The calls list as last answered from those meetings; none: each list
    // is built afresh.
    std::shared_ptr<CallsListCache> calls_list;
    // The microphones as last seen, refreshed in the background (locks of
    // its own): copies of the state share it.
    std::shared_ptr<SoundSources> sound_sources = std::make_shared<SoundSources>();
    // The Notes tab: the machine's memory pair (probed once per process), the
    // secret store of the cloud key and whether it holds one (asked once).
    std::function<MachineMemory()> machine_memory = gpu_vram_total;
    std::shared_ptr<SecretStore> secrets = std::make_shared<DesktopSecretStore>();
    std::shared_ptr<CloudKeyPresence> cloud_key = std::make_shared<CloudKeyPresence>();
    // The typed search's kept index connection and the sync behind it;
    // none: every search opens the index and brings it up to date first
    // (memory_search.hpp).
    std::shared_ptr<SearchSync> search_sync;
};

// The wall time of the state's clock (the system's when it has none), in
// seconds since 1970.
double wall_now(const Vobi& state);

// The state the start-up options give: the support folder from VOBI_HOME or
// the data folder, the UI texts of the chosen language, the system clock and
// the diagnostics context; the diagnostics thread is started apart
// (start_window_diagnostics).
Vobi make_state(const StartOptions& options);

// The UI texts start-up loads: the "--language" value, else the language of
// the environment.
kit::words::Words load_ui_words(const std::optional<std::string>& language);

}  // namespace vobi::window
