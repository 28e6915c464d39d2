/*
 * Runs the engine from one queue: it takes an event, lets the handler for its type change the run
 * state, then redraws the tray from that state. Calls, notice buttons, tray rows, finished jobs,
 * downloads and update checks all arrive as events, so the handlers run one after another on the
 * loop's thread. A handler answers with a step that says whether the loop goes on. While a meeting
 * is stranded, meaning its outcome couldn't be saved, the loop also wakes itself at a deadline to
 * scan for pending meetings.
 */
#include "vobi-app/engine/run_loop.hpp"

#include <array>
#include <chrono>
#include <optional>
#include <utility>

#include <kit-audio/chime_player.hpp>
#include <vobi-core/records/log.hpp>
#include <vobi-core/records/meeting_store.hpp>
#include <vobi-core/records/meeting_utils.hpp>
#include <vobi-core/records/notes_download.hpp>
#include <vobi-core/records/product.hpp>

#include "vobi-app/engine/call_policy.hpp"
#include "vobi-app/engine/engine_threads.hpp"
#include "vobi-app/engine/jobs.hpp"
#include "vobi-app/engine/launch.hpp"
#include "vobi-app/engine/model_fetch.hpp"
#include "vobi-app/engine/notes_listing.hpp"
#include "vobi-app/engine/notifications.hpp"
#include "vobi-app/engine/recording_control.hpp"
#include "vobi-app/engine/update_checks.hpp"
#include "vobi-app/processing/processing.hpp"
#include <vobi-core/records/processing_lock.hpp>
#include "vobi-app/tray/tray_menu_texts.hpp"

namespace vobi::app {

namespace {

using kit::words::PlaceholderArg;

// How long each notice stays on screen.
constexpr std::uint32_t nothing_said_ms = 5000;
constexpr std::uint32_t no_notes_ms = 6000;
constexpr std::uint32_t notes_ready_ms = 6000;
constexpr std::uint32_t models_ready_ms = 5000;
constexpr std::uint32_t models_failed_ms = 6000;
constexpr std::uint32_t up_to_date_ms = 4000;
constexpr std::uint32_t update_offered_ms = 6000;
constexpr std::uint32_t update_page_ms = 5000;
constexpr std::uint32_t update_failed_ms = 6000;
constexpr std::uint32_t recording_trouble_ms = 8000;

// The key of the notice that names where the update can be had: the
// translation tables carry it with the maker's domain.
constexpr std::string_view update_page_key = "Get Vobi %@ from vobi.example";

std::string translated(const RunState& state, std::string_view key, std::string value) {
    const std::array<PlaceholderArg, 1> args = {std::move(value)};
    return kit::words::translate(state.words, key, args);
}

std::string translated(const RunState& state, std::string_view key) { return kit::words::translate(state.words, key); }

// Empty when no update is held; the notices then show their text without a version.
std::string offered_version(const RunState& state) {
    return state.available_update ? state.available_update->version : std::string();
}

void on_tray_action(RunState& state, const TrayHandle& tray, TrayRowId id) {
    switch (id) {
        case TrayRowId::take:
            // Without a detected call the recording starts all the same, under an app with no
            // name.
            start_meeting(state, state.detected_call.value_or(CallApp{}));
            break;
        case TrayRowId::stop:
            stop_meeting(state);
            break;
        case TrayRowId::notes:
            // The title counts as unseen news: it keeps the notes-ready icon up until the user
            // opens the notes, here or through an open request.
            state.ready_notes_title.reset();
            launch_window(state.paths.support, "--notes");
            break;
        case TrayRowId::update:
            // One row does two jobs: with no known update it starts a check, with one it installs
            // it.
            if (!state.available_update) {
                start_manual_update_check(state);
            } else {
                // A copy, so the argument stays intact even if the call changes the update held in
                // the state.
                const AvailableUpdate update = *state.available_update;
                start_update_install(state, update, tray);
            }
            break;
        case TrayRowId::welcome:
            launch_window(state.paths.support, "--welcome");
            break;
        case TrayRowId::settings:
            launch_window(state.paths.support, std::nullopt);
            break;
        case TrayRowId::quit:
            // Handled in the TrayAction handler, which can end the loop; this function returns
            // nothing and can't.
            break;  // the loop's own
    }
}

void on_notification_action(RunState& state, const NotificationAction& event) {
    const auto action = notice_action_of(event.action);
    if (!action) return;
    switch (*action) {
        case NoticeAction::take:
            // The app comes from the notice, not from detected_call, so answering an older prompt
            // records the app which that prompt named.
            start_meeting(state, event.app);
            break;
        case NoticeAction::stop:
            stop_meeting(state);
            break;
        case NoticeAction::ignore:
            // On a notice for a recording already running, ignoring means the user doesn't want
            // it, so it is stopped. The detected call is dropped in either case.
            if (state.recording) stop_meeting(state);
            state.detected_call.reset();
            break;
    }
}

void on_process_ended(RunState& state, const TrayHandle& tray, const ProcessEnded& event) {
    // Cleared before anything else, so that the engine no longer counts a job as running when the
    // paths below start the next one.
    state.running_job.reset();
    // Our child found the meeting held by another child (one an engine left
    // running when it quit): that one finishes it, so nothing is judged or
    // told here.
    if (meeting_being_processed(state.paths.support, event.meeting_id)) return start_next_job(state);
    // Read back from disk, where the child left its result; nothing the engine held before counts.
    const auto meeting = load_meeting(state.paths.support, event.meeting_id);
    // Must be read before the erasures below, which start the meeting from a clean slate. It goes
    // back into the sets only if this run leaves it stranded again.
    const bool told_stranded = state.stranded_told.contains(event.meeting_id);
    state.stranded.erase(event.meeting_id);
    state.stranded_told.erase(event.meeting_id);
    // Let go when this handler ends: a meeting stranded again is marked
    // anew before the old mark goes.
    const auto old_mark = state.unsaved_marks.extract(event.meeting_id);
    // Tested before the record: with nothing kept, a missing meeting is the expected result here,
    // not a failure.
    if (event.nothing_said) {
        show_notice(tray, translated(state, "NOTHING SAID"), translated(state, "No one spoke, so nothing was kept"),
                    nothing_said_ms);
    } else if (!meeting || meeting->status != MeetingStatus::ready) {
        const auto reason =
            read_process_result(state.paths.support, event.meeting_id,
                                ChildExit{.exited = event.exited, .code = event.code}, event.error_line);
        // Not even the failed mark could be saved: the meeting waits for
        // a later scan, and its failure, told once, is not told again at
        // every retry. What keeps it from its notes now is its folder that
        // takes no writes, whatever the child met: the notice says so, as
        // the window does from the meeting's mark.
        const bool stranded = meeting_left_unfinished(state, event.meeting_id);
        // True when the record still looks unfinished after the child has ended, so that the
        // failure itself isn't on disk.
        if (stranded) {
            state.stranded.insert(event.meeting_id);
            state.stranded_told.insert(event.meeting_id);
            mark_unsaved_meeting(state, event.meeting_id);
        }
        // A first stranding is told; a retry that strands again stays silent. If the retry fails
        // but its failure could be saved, stranded is false and the notice appears with the real
        // reason.
        if (!(stranded && told_stranded)) {
            const std::optional<std::string> told =
                stranded ? std::optional<std::string>(word_of(FailureReason::disk)) : reason;
            show_notice(tray, translated(state, "NO NOTES"), translated(state, failure_text(told)), no_notes_ms);
        }
    } else {
        std::string title = meeting_display_title(*meeting);
        // Kept after the notice disappears, so the tray goes on showing that notes are waiting.
        state.ready_notes_title = title;
        if (!load_prefs_without_key(state.paths.support).muted) kit::audio::play_chime(kit::audio::Chime::hooray);
        show_notice(tray, translated(state, "NOTES READY"), std::move(title), notes_ready_ms);
    }
    start_next_job(state);
}

void on_models_fetched(RunState& state, const TrayHandle& tray, const ModelsFetched& event) {
    // Ready takes both a fetch without error and all the models present. A fetch that ends without
    // error but leaves some missing produces neither notice below.
    state.models_ready = !event.error && all_models_ready(state.paths.dirs);
    state.models_error = event.error;
    if (state.models_ready) {
        show_notice(tray, std::string(product_name), translated(state, "The voice models are ready."), models_ready_ms);
    } else if (event.error) {
        // Said once, as it happens: the tray's line keeps saying it until
        // the models are there.
        show_notice(tray, std::string(product_name),
                    translated(state, "The voice models didn't download. Check your connection."), models_failed_ms);
    }
    start_next_job(state);
}

// Models fetched by a child this engine did not start (the window's) are
// there all the same: the failure of the engine's own fetch is over.
void refresh_models_readiness(RunState& state) {
    state.models_ready = all_models_ready(state.paths.dirs);
    // An earlier error stays while models are still missing, so the tray goes on reporting it.
    if (state.models_ready) state.models_error.reset();
}

// Clears the progress, records the outcome on disk, then lets the job queue move. A waiting
// download request is taken last, with its flag reset before the new download starts, so that one
// request leads to one start.
void on_download_finished(RunState& state, const DownloadFinished& event) {
    state.downloading_model.reset();
    state.download_share = 0;
    std::optional<DownloadState> saved;  // none: the state file goes
    switch (event.outcome.kind) {
        case NotesDownloadOutcome::Kind::done:
            break;
        case NotesDownloadOutcome::Kind::no_room:
            saved = DownloadState::no_room;
            break;
        case NotesDownloadOutcome::Kind::not_pinned:
        case NotesDownloadOutcome::Kind::failed:
            saved = DownloadState::failed;
            break;
    }
    (void)save_notes_download_state(state.paths.support, event.model, saved, 0, state.paths.clock->clock_wall_now());
    // Jobs may have been waiting for the model, so the queue is tried after each outcome, failed
    // ones included.
    start_next_job(state);
    // A tier asked for while this one downloaded waited for it to end.
    if (std::exchange(state.notes_download_waiting, false)) start_notes_model_download(state);
}

// A check the user asked for reports every result and goes straight on to install what it finds. A
// background check speaks only when there is an update, and then just offers it.
void on_update_checked(RunState& state, const TrayHandle& tray, const UpdateChecked& event) {
    // Only a manual check resets the flag, so a background result arriving meanwhile doesn't end
    // the manual check's state.
    if (event.manual) state.update_checking = false;
    if (event.failed) {
        // A check that never read the feed knows nothing about newer versions.
        if (event.manual) {
            show_notice(tray, translated(state, "CAN'T CHECK"), translated(state, "Can't check now, try later"),
                        up_to_date_ms);
        }
        return;
    }
    if (!event.update) {
        if (event.manual) {
            show_notice(tray, std::string(product_name),
                        translated(state, "Vobi %@ is up to date", std::string(product_version)), up_to_date_ms);
        }
        return;
    }
    // Stored before anything is shown or installed: the tray's update row and the later install
    // notices take the version from here.
    state.available_update = event.update;
    if (event.manual) {
        start_update_install(state, *event.update, tray);
    } else {
        show_notice(tray, std::string(product_name), translated(state, "Update to Vobi %@", event.update->version),
                    update_offered_ms);
    }
}

LoopStep on_update_installed(RunState& state, const TrayHandle& tray, const UpdateInstalled& event) {
    state.update_installing = false;
    switch (event.outcome.kind) {
        case InstallOutcome::Kind::installed:
            // The recording is closed and queued before the loop ends; otherwise the audio track
            // would be cut off with its record still saying recording.
            stop_meeting(state);
            return LoopStep::end;
        case InstallOutcome::Kind::page_opened:
            show_notice(tray, std::string(product_name), translated(state, update_page_key, offered_version(state)),
                        update_page_ms);
            break;
        case InstallOutcome::Kind::failed:
            show_notice(tray, std::string(product_name),
                        translated(state, "Vobi %@ did not install", offered_version(state)), update_failed_ms);
            break;
    }
    return LoopStep::go_on;
}

// Faults that ended a recording, or kept it from starting, only need a notice, since the recording
// code has already marked the meeting. A lost track concerns a recording that may still run:
// losing one side warns the user, losing both ends it.
void on_recording_trouble(RunState& state, const TrayHandle& tray, const RecordingTrouble& event) {
    const auto notice = [&](std::string_view title, std::string_view body) {
        show_notice(tray, translated(state, title), translated(state, body), recording_trouble_ms);
    };
    constexpr std::string_view cant_record = "CAN'T RECORD";
    constexpr std::string_view cant_start = "Recording could not start. Please try again.";
    switch (event.fault) {
        case RecordingFault::cant_start:
            return notice(cant_record, cant_start);
        case RecordingFault::nothing_recorded:
            return notice("NO NOTES", failure_text(std::string(word_of(FailureReason::recording))));
        case RecordingFault::mic_lost:
        case RecordingFault::others_lost:
            break;
    }
    if (!event.problem.empty()) {
        append_log_line(state.paths.support, "notes", {{"others not recorded", event.problem}});
    }
    // Only the recording in progress: one stopped since has been judged.
    if (!state.recording || state.recording->meeting.id != event.meeting_id) return;
    Recording& recording = *state.recording;
    // A reference, so the test and the assignment below act on the flag of whichever track the
    // event names.
    bool& lost = event.fault == RecordingFault::mic_lost ? recording.mic_lost : recording.others_lost;
    // A repeated event for a track already known to be lost gives no second notice.
    if (lost) return;
    lost = true;
    if (recording.mic_lost && recording.others_lost) {
        // Nothing can be heard any more: the call must not wait as
        // "recording" for a stop the user would have to make.
        end_unheard_recording(state);
        // Ending the recording emptied state.recording, so recording and lost refer to a destroyed
        // object from here on and must not be used.
        return notice(cant_record, cant_start);
    }
    // Both flags set was dealt with above, so exactly one is set here: the microphone's, or else
    // the others'.
    if (recording.mic_lost) return notice("CAN'T HEAR YOU", "No microphone is available.");
    notice("CAN'T HEAR THE CALL",
           "The others weren't heard in this call: these notes have your side only. Check the Mac's sound.");
}

// The order matters: stopping may add a diagnostics event for the saved recording, and the flush
// after it covers that event too.
LoopStep quit(RunState& state) {
    stop_meeting(state);
    if (state.diagnostics) diagnostics_wake(*state.diagnostics, PumpMessage::flush);
    return LoopStep::end;
}

}  // namespace

// One overload for each event type: std::visit doesn't compile if a type in the variant has none,
// so a new event can't be forgotten here.
LoopStep handle_run_event(RunState& state, const TrayHandle& tray, RunEvent event) {
    struct Handler {
        RunState& state;
        const TrayHandle& tray;
        LoopStep operator()(const CallChanged& e) const {
            // The end of the call stops whatever is being recorded, including a recording the user
            // started by hand.
            if (e.ended) {
                state.detected_call.reset();
                stop_meeting(state);
            } else {
                on_call_started(state, tray, e.app);
            }
            return LoopStep::go_on;
        }
        LoopStep operator()(const NotificationAction& e) const {
            on_notification_action(state, e);
            return LoopStep::go_on;
        }
        LoopStep operator()(const TrayAction& e) const {
            // An id that matches no row gives no value and is ignored.
            const auto id = tray_row_id_of(e.id);
            if (id == TrayRowId::quit) return quit(state);
            if (id) on_tray_action(state, tray, *id);
            return LoopStep::go_on;
        }
        LoopStep operator()(const ProcessEnded& e) const {
            on_process_ended(state, tray, e);
            return LoopStep::go_on;
        }
        LoopStep operator()(const ModelsFetched& e) const {
            on_models_fetched(state, tray, e);
            return LoopStep::go_on;
        }
        // The share is kept in the state for the tray and also written to the state file at each
        // step, where other processes can read it.
        LoopStep operator()(const DownloadProgress& e) const {
            state.downloading_model = e.model;
            state.download_share = e.share;
            (void)save_notes_download_state(state.paths.support, e.model, DownloadState::getting, e.share,
                                            state.paths.clock->clock_wall_now());
            return LoopStep::go_on;
        }
        LoopStep operator()(const DownloadFinished& e) const {
            on_download_finished(state, e);
            return LoopStep::go_on;
        }
        LoopStep operator()(const UpdateChecked& e) const {
            on_update_checked(state, tray, e);
            return LoopStep::go_on;
        }
        LoopStep operator()(const UpdateInstalled& e) const { return on_update_installed(state, tray, e); }
        LoopStep operator()(const OpenRequested&) const {
            state.ready_notes_title.reset();
            launch_window(state.paths.support, "--notes");
            return LoopStep::go_on;
        }
        LoopStep operator()(const AgentsChanged&) const {
            launch_agent_server(state.paths.support, state.agent_server);
            return LoopStep::go_on;
        }
        LoopStep operator()(const PendingRequested&) const {
            // Refreshed before the scan, so that jobs queued by it aren't judged by an outdated
            // readiness.
            refresh_models_readiness(state);
            queue_pending_meetings(state);
            return LoopStep::go_on;
        }
        LoopStep operator()(const NotesModelRequested&) const {
            start_notes_model_download(state);
            return LoopStep::go_on;
        }
        LoopStep operator()(const QuitRequested&) const { return quit(state); }
        LoopStep operator()(const RecordingTrouble& e) const {
            on_recording_trouble(state, tray, e);
            return LoopStep::go_on;
        }
    };
    return std::visit(Handler{state, tray}, event);
}

void run_event_loop(RunState& state, const TrayHandle& tray, RunReceiver& events) {
    using Clock = std::chrono::steady_clock;
    // When the next scan for a stranded meeting is due: a deadline, so that
    // a stream of other events (a download's progress) cannot put it off.
    std::optional<Clock::time_point> retry_at;
    for (;;) {
        std::optional<RunEvent> event;
        // With nothing stranded there is no deadline, and the loop sleeps until an event comes.
        // Dropping the old deadline gives the next stranded meeting a full interval.
        if (state.stranded.empty()) {
            retry_at.reset();
            event = events.recv();
        } else {
            const auto now = Clock::now();
            // Set once and then kept across events. With an interval of 60 seconds and an event
            // after 20, the next wait is 40 seconds, not 60 again.
            if (!retry_at) retry_at = now + state.pending_retry;
            if (now >= *retry_at) {
                retry_at.reset();
                // The due scan takes the form of an ordinary event, so it passes through the same
                // handler as a request from outside.
                event = PendingRequested{};
            } else {
                // Rounded up: a remainder of 0.4 ms cut down to 0 would make the loop spin without
                // sleeping until the deadline.
                event = events.recv_for(std::chrono::ceil<std::chrono::milliseconds>(*retry_at - now));
                // A plain timeout goes round again, where the deadline is now found to have
                // passed. A closed channel falls through to the return below.
                if (!event && !events.closed()) continue;
            }
        }
        // The run state holds a sender, so the channel never closes under us.
        if (!event) return;
        if (handle_run_event(state, tray, std::move(*event)) == LoopStep::end) return;
        // Everything the tray shows is derived anew after each handled event, so handlers don't
        // have to say what they changed. The event that ends the loop returns before this.
        refresh_tray(state, tray);
    }
}

// A running recording takes precedence over waiting notes, whose icon comes back once the
// recording ends.
const TrayMask& tray_mask(const RunState& state) {
    if (state.recording) return recording_mask;
    if (state.ready_notes_title) return notes_ready_mask;
    return idle_mask;
}

std::string tray_status(const RunState& state) {
    TrayStatusFacts facts{
        .models_failed = state.models_error.has_value(),
        .models_ready = state.models_ready,
        .model_bytes = {},
        .recording_started = {},
        .job_running = state.running_job.has_value(),
        .downloading_model = state.downloading_model,
        .download_share = state.download_share,
        .wanted_notes_model = state.wanted_notes_model,
        .ready_notes_title = state.ready_notes_title,
        .wall_now = state.paths.clock->clock_wall_now(),
    };
    // Counted only while models are missing, since the tray is refreshed after every event and the
    // count has no use once they are there.
    if (!state.models_ready) facts.model_bytes = count_ready_models(state.paths.dirs);
    // The start time and the lost-track flags exist only during a recording; otherwise the facts
    // keep their defaults.
    if (state.recording) {
        facts.recording_started = state.recording->meeting.started_at;
        facts.mic_lost = state.recording->mic_lost;
        facts.others_lost = state.recording->others_lost;
    }
    facts.recording_broken = state.recording_broken;
    return tray_status_line(state.words, choose_tray_status(facts));
}

// The rows follow from the state alone, with the same status line that the tooltip shows.
std::vector<TrayRow> tray_rows(const RunState& state) {
    return build_tray_rows(
        state.words,
        TrayRowFacts{
            .status_line = tray_status(state),
            .recording = state.recording.has_value(),
            .update_installing = state.update_installing,
            .available_version = state.available_update ? std::optional(state.available_update->version) : std::nullopt,
        });
}

void refresh_tray(const RunState& state, const TrayHandle& tray) {
    // A tray that is gone drops the requests; the loop goes on without it.
    (void)tray.requests.send(SetIcon{.icon = draw_tray_icon(tray_mask(state))});
    (void)tray.requests.send(SetTooltip{.text = "Vobi - " + tray_status(state)});
    (void)tray.requests.send(SetMenu{.rows = tray_rows(state)});
}

}  // namespace vobi::app
