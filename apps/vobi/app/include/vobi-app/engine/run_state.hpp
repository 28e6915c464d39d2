#pragma once
// The tray application's run state: everything the main thread owns and
// the handlers change, with the tray handle beside it. Nothing here is
// locked: only the main thread touches it.

#include <chrono>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <kit-audio/recorder.hpp>
#include <kit-words/words.hpp>
#include <vobi-core/models/models.hpp>
#include <vobi-core/records/call_apps.hpp>
#include <vobi-core/records/meeting.hpp>
#include <vobi-core/records/meeting_store.hpp>
#include <vobi-core/records/prefs.hpp>
#include <vobi-core/records/processing_lock.hpp>
#include <vobi-diagnostics/pump.hpp>

#include "vobi-app/engine/launch.hpp"
#include "vobi-app/engine/notifications.hpp"
#include "vobi-app/engine/run_events.hpp"
#include "vobi-app/engine/update.hpp"
#include "vobi-app/tray/tray_model.hpp"
#include "vobi-app/tray/tray_service.hpp"

namespace vobi::app {

// The recording in progress: its meeting and the recorder writing its tracks.
struct Recording {
    Meeting meeting{};
    std::optional<kit::audio::Recorder> recorder{};
    // Held while the call is recorded, so that a window (or a later engine)
    // tells a call being recorded from one left saying recording.
    std::unique_ptr<MeetingProcessingLock> held{};
    // A track whose tool ended before it delivered a byte: it records nothing.
    bool mic_lost = false;
    bool others_lost = false;
};

// Meetings waiting for the processing child, first in first out; no id twice.
using JobQueue = std::deque<std::string>;

// How often the pending scan runs again while a meeting is stranded: its
// meeting.json could not be written (a full disk), so neither the stop, nor
// the child, nor the failed mark could move it on, and only a later scan,
// once there is room again, takes it up. Soon enough to feel prompt, rare
// enough that a disk that stays full costs little.
inline constexpr std::chrono::milliseconds pending_retry_interval{60'000};

struct RunState {
    // Released last: the run loop's own sender keeps the channel open.
    RunSender events;
    AppModels paths{};
    kit::words::Words words{};
    std::unique_ptr<DiagnosticsHandle> diagnostics{};
    UpdateConfig update_config{};  // where update checks and installs go
    // The program run as the processing child ("--process <id>") and the
    // voice-model fetch ("--models"): this executable; none when its path
    // cannot be found.
    std::optional<std::filesystem::path> executable{};

    std::optional<Recording> recording{};
    // The last recording could not start or recorded nothing; cleared when
    // a recording starts.
    bool recording_broken = false;
    JobQueue job_queue{};
    std::optional<std::string> running_job{};
    // Meetings left unfinished that could not be written: while there are
    // any, the run loop scans for pending meetings every `pending_retry`.
    std::set<std::string> stranded{};
    // Those of them whose failure was told: once, not at every retry.
    std::set<std::string> stranded_told{};
    // The marks that tell a window which stranded meetings wait for room to
    // be saved (`mark_unsaved_meeting`); dropped with their meetings.
    std::map<std::string, kit::process::UniqueFd> unsaved_marks{};
    std::chrono::milliseconds pending_retry = pending_retry_interval;
    std::optional<CallApp> detected_call{};  // the app of the last confirmed call
    std::optional<std::string> models_error{};
    // The speech, voices and fast notes bundles are complete; read afresh
    // from the disk whenever a fetch ends and before a job starts.
    bool models_ready = false;
    std::optional<std::string> ready_notes_title{};
    std::optional<AvailableUpdate> available_update{};
    // A check the user asked for runs; its answer clears it.
    bool update_checking = false;
    bool update_installing = false;
    std::optional<NotesTier> downloading_model{};
    double download_share = 0;
    NotesTier wanted_notes_model = NotesTier::fast;
    // Another tier was asked for while one downloaded: it starts when that
    // one ends (one notes download at a time).
    bool notes_download_waiting = false;
    // How long the notes download may go without a byte; none: the
    // engine's `download_stall_limit`.
    std::optional<std::chrono::milliseconds> download_stall_limit{};
    std::optional<AgentServer> agent_server{};
    // The meetings of the support folder as the pending-job scan last read
    // them; made by the first scan.
    std::unique_ptr<MeetingSummaryCache> meeting_summaries{};
    // The notes download's thread (and its curl), stopped and joined at
    // shutdown.
    std::jthread notes_download{};
    // The notices on screen that wait for an answer, ended at shutdown.
    NoticeThreads notices{};
    // The last update check the user asked for and the last update install,
    // each with its curl: stopped and joined at shutdown.
    std::jthread update_check{};
    std::jthread update_install{};

    // The agent server is stopped and waited for first, then the notes
    // download, the update check and install, and the notices, then the
    // diagnostics thread is stopped and joined, then the sender goes.
    ~RunState();
};

// The run loop's side of the tray: the sender of the tray-request channel
// and the handle of the tray thread.
struct TrayHandle {
    TraySender requests;
    std::optional<TrayService> service{};
};

// Shows a notice: a Notify request; a tray that is gone drops it.
void show_notice(const TrayHandle& tray, std::string summary, std::string body, std::uint32_t timeout_ms);

}  // namespace vobi::app
