#pragma once
// The settings window's Notes tab: its view model and what it reads.
//
//   read_notes_download_state   the engine's notes-download.json, for one tier
//   CloudKeyPresence            whether a cloud key is stored, looked up once
//   NotesPaneFacts              everything the pane shows apart from its texts
//   serialize_notes_pane             the pane from the facts (tested as tables)
//   build_notes_pane            the pane of the window state
//
// The page asks for the pane every second while the tab is shown, so a build
// reads files only (settings, the download record, model file sizes): the
// desktop's secret store is asked once per process at most, and the memory
// of the machine is probed once.

#include <array>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include <kit-words/words.hpp>
#include <vobi-core/records/prefs.hpp>
#include <vobi-core/records/secret_store.hpp>

#include "vobi-window/engine_bridge.hpp"
#include "vobi-window/memory_probe.hpp"
#include "vobi-window/notes_tier.hpp"

namespace vobi::window {

struct Vobi;

// A "getting" record the engine has not rewritten for this long means the
// engine stopped (it rewrites the record every few seconds while it fetches).
inline constexpr double notes_download_stale_seconds = 30;

struct TierDownload {
    NotesDownloadKind kind = NotesDownloadKind::idle;
    double share = 0;  // clamped to 0..1, while downloading
    bool operator==(const TierDownload&) const = default;
};

// The download of `tier` as notes-download.json tells it at `now` (seconds
// since 1970): idle for a missing or unreadable file and for one about
// another tier.
TierDownload read_notes_download_state(const std::filesystem::path& support, NotesTier tier, double now);
// The same from the file's text.
TierDownload notes_download_from_text(std::string_view text, NotesTier tier, double now);

// Whether the secret store holds a cloud key that is not blank. The first
// get() asks the store on a thread of its own and never waits for it: until
// the store has answered (an unreachable store, or one that gives no answer
// within its time-out, counts as no key) get() says no key, and the pane,
// which the page asks for every second, shows the answer once it is in.
// Later calls only read; a key this window stores or clears is set() here
// and wins over an answer still to come. Destroying it waits for a lookup
// that runs (bounded by the store's time-out).
class CloudKeyPresence {
public:
    CloudKeyPresence() = default;
    ~CloudKeyPresence();
    CloudKeyPresence(const CloudKeyPresence&) = delete;
    CloudKeyPresence& operator=(const CloudKeyPresence&) = delete;

    bool get(const std::shared_ptr<SecretStore>& secrets);
    void set(bool present);
    // Waits until the presence is known (answered or set); false when
    // `timeout` passed first.
    bool wait_known(std::chrono::milliseconds timeout);

private:
    std::mutex mutex_;
    std::condition_variable known_;
    std::optional<bool> present_;
    bool asked_ = false;
    std::thread lookup_;  // last: joined before the rest goes
};

struct NotesPaneFacts {
    Prefs prefs;  // as read without the secret store
    bool has_key = false;
    MachineMemory memory;
    ModelReadiness voice_models;
    std::array<TierDownload, 3> downloads{};  // by tier
    std::array<bool, 3> installed{};           // the tier's file has its exact size
};

NotesPaneFacts read_notes_pane_facts(const Vobi& state);
nlohmann::ordered_json serialize_notes_pane(const kit::words::Words& words, const NotesPaneFacts& facts);
nlohmann::ordered_json build_notes_pane(const Vobi& state);

}  // namespace vobi::window
