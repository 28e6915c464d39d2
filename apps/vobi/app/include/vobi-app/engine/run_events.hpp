#pragma once
// The run loop's events: what every worker thread of the tray application
// tells the main thread, in the order it happened, on one unbounded channel.
//
//   RunEvent           the 15 kinds, one struct each, in kind order
//   RunSender, RunReceiver, make_run_channel   the channel
//   send_run_event     fails only when the run loop is gone
//   event_of           the event a control-socket word stands for

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <kit-audio/channel.hpp>
#include <vobi-core/records/call_apps.hpp>
#include <vobi-core/records/prefs.hpp>

#include "vobi-app/engine/control_socket.hpp"
#include "vobi-app/engine/update.hpp"

namespace vobi::app {

// 0: a call app was confirmed (`ended` false) or went away (true).
struct CallChanged {
    bool ended = false;
    CallApp app{};
};
// 1: the user chose a notification's button ("take", "stop", "ignore").
struct NotificationAction {
    CallApp app{};
    std::string action{};
};
// 2: the user picked a tray menu row.
struct TrayAction {
    std::string id{};
};
// 3: a processing child ended.
struct ProcessEnded {
    std::string meeting_id{};
    std::string error_line{};  // its last non-blank line of stderr, at most 200 characters
    bool exited = false;       // ended by exiting, not by a signal
    std::int32_t code = 0;     // 0 when it did not exit
    bool nothing_said = false;
};
// 4: the voice-model fetch child ended; no error when it succeeded.
struct ModelsFetched {
    std::optional<std::string> error{};
};
// 5: the notes-model download came further.
struct DownloadProgress {
    double share = 0;  // 0..1
    NotesTier model = NotesTier::fast;
};
struct NotesDownloadOutcome {
    enum class Kind : std::uint8_t { done, no_room, not_pinned, failed };
    Kind kind = Kind::done;
    std::string text{};  // why it failed
};
// 6: the notes-model download ended.
struct DownloadFinished {
    NotesDownloadOutcome outcome{};
    NotesTier model = NotesTier::fast;
};
// 7: an update check answered; a failed check carries no update.
struct UpdateChecked {
    std::optional<AvailableUpdate> update{};
    bool manual = false;  // the user asked for it
    // The feed could not be reached or read: not the same as nothing newer.
    bool failed = false;
};
// 8: an update install ended.
struct UpdateInstalled {
    InstallOutcome outcome{};
};
// 9 to 13: the control socket's words.
struct OpenRequested {};
struct AgentsChanged {};
struct PendingRequested {};
struct NotesModelRequested {};
struct QuitRequested {};
// 14: a recording could not record: its recorder did not start, a track's
// tool ended before it delivered a byte, or it stopped with both tracks
// empty.
enum class RecordingFault : std::uint8_t { cant_start, mic_lost, others_lost, nothing_recorded };
struct RecordingTrouble {
    std::string meeting_id{};
    RecordingFault fault = RecordingFault::cant_start;
    std::string problem{};  // why a track never started, when it is known
};

using RunEvent = std::variant<CallChanged, NotificationAction, TrayAction, ProcessEnded, ModelsFetched,
                              DownloadProgress, DownloadFinished, UpdateChecked, UpdateInstalled, OpenRequested,
                              AgentsChanged, PendingRequested, NotesModelRequested, QuitRequested, RecordingTrouble>;

// Many senders, the main thread the one receiver. The run state holds a
// sender itself, so the channel stays open while the loop runs.
using RunSender = kit::audio::Sender<RunEvent>;
using RunReceiver = kit::audio::Receiver<RunEvent>;

inline std::pair<RunSender, RunReceiver> make_run_channel() { return kit::audio::make_channel<RunEvent>(); }

// False only when the run loop's receiver is gone: a worker then stops.
bool send_run_event(const RunSender& sender, RunEvent event);

RunEvent event_of(ControlRequest request);

}  // namespace vobi::app
