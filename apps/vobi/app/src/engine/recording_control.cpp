#include "vobi-app/engine/recording_control.hpp"

#include <cmath>
#include <limits>

#include <kit-audio/chime_player.hpp>
#include <kit-text/numbers.hpp>
#include <vobi-core/records/log.hpp>
#include <vobi-core/records/meeting_store.hpp>
#include <vobi-core/records/meeting_utils.hpp>

#include "vobi-app/engine/jobs.hpp"

namespace vobi::app {

namespace {

constexpr std::string_view log_tag = "notes";

// The detail of a failure: the system's error number when there is one.
std::string failure_detail(const std::error_code& code) { return log_error_text(code); }

// How a recording ended, written into the record as the file holds it now:
// while the call went on the window may have saved the scratchpad or other
// edits, which a save of the record held since the start would undo. A
// record that no longer loads is written whole, as it was before.
Result save_recording_end(const std::filesystem::path& support, const Meeting& meeting) {
    auto edited = edit_meeting(support, meeting.id, [&](Meeting& stored) {
        stored.ended_at = meeting.ended_at;
        stored.status = meeting.status;
        stored.failure = meeting.failure;
        return true;
    });
    if (edited) return {};
    if (edited.error().kind == MeetingEditError::Kind::not_found) return save_meeting(support, meeting);
    return std::unexpected(Error{edited.error().code, edited.error().message});
}

void chime_unless_muted(const Prefs& prefs, kit::audio::Chime chime) {
    if (!prefs.muted) kit::audio::play_chime(chime);
}

void tell(const RunState& state, const std::string& id, RecordingFault fault) {
    (void)send_run_event(state.events, RecordingTrouble{.meeting_id = id, .fault = fault});
}

bool track_is_empty(const std::filesystem::path& file) {
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(file, ec);
    return ec || size == 0;
}

// A recording that could not record ends failed at once, folder and all
// kept: it must not wait as "recording" nor reach processing, which would
// take its empty tracks for a call in which nobody spoke.
void end_unrecorded(RunState& state, Meeting& meeting, double now) {
    const std::filesystem::path& support = state.paths.support;
    meeting.ended_at = time_to_millisecond(now);
    meeting.status = MeetingStatus::failed;
    meeting.failure = std::string(word_of(FailureReason::recording));
    append_log_line(support, log_tag, {{"failed", meeting.failure.value()}, {"id", meeting.id}});
    if (auto saved = save_recording_end(support, meeting); !saved) {
        append_log_line(support, log_tag, {{"failed to save", failure_detail(saved.error().code)}, {"id", meeting.id}});
    }
    state.recording_broken = true;
}

}  // namespace

UtcDateTime time_to_millisecond(double seconds) {
    const double millis = std::round(seconds * 1000.0);
    // Outside the range of microseconds: the readers' "no date" instant.
    constexpr double limit = static_cast<double>(std::numeric_limits<std::int64_t>::max() / 1000);
    if (!std::isfinite(millis) || std::abs(millis) >= limit) return time_from_micros(0);
    return time_from_micros(static_cast<std::int64_t>(millis) * 1000);
}

void start_meeting(RunState& state, const CallApp& app) {
    if (state.recording) return;
    const std::filesystem::path& support = state.paths.support;
    const Clock& clock = *state.paths.clock;
    Meeting meeting = new_meeting(app.name, time_to_millisecond(clock.clock_wall_now()));
    const Prefs prefs = load_prefs_without_key(support);
    if (prefs.memory_paused_until && *prefs.memory_paused_until > clock.clock_wall_now()) meeting.left_out = true;
    // Held before any record says recording, and until the record says
    // otherwise: a window that finds the record saying recording and the
    // lock free knows that no engine records the call.
    if (!make_meeting_folder(support, meeting.id)) return;
    std::unique_ptr<MeetingProcessingLock> held;
    if (auto lock = lock_meeting_for_processing(support, meeting.id)) {
        held = std::make_unique<MeetingProcessingLock>(std::move(*lock));
    } else {
        // Recorded all the same; a window may take it for one left behind.
        append_log_line(support, log_tag, {{"unlocked", lock.error()}});
    }
    if (!save_meeting(support, meeting)) {
        // Nothing says the call exists: the folder goes as it came.
        if (held) held->release_untouched();
        std::error_code ec;
        std::filesystem::remove(meeting_dir(support, meeting.id), ec);
        return;
    }

    kit::audio::RecorderOptions options;
    // Only a track that never had a byte is lost: one that stops later
    // keeps what it recorded.
    options.track_ended = [events = state.events, id = meeting.id](const kit::audio::TrackEnded& ended) {
        if (ended.bytes != 0) return;
        const RecordingFault fault =
            ended.track == kit::audio::Track::mic ? RecordingFault::mic_lost : RecordingFault::others_lost;
        (void)send_run_event(events, RecordingTrouble{.meeting_id = id, .fault = fault, .problem = ended.problem});
    };
    auto recorder = kit::audio::start_recording(meeting_dir(support, meeting.id), prefs.microphone, options);
    if (!recorder) {
        append_log_line(
            support, log_tag,
            {{"failed to start", failure_detail(std::error_code(recorder.error().code, std::system_category()))}});
        chime_unless_muted(prefs, kit::audio::Chime::refused);
        end_unrecorded(state, meeting, clock.clock_wall_now());
        if (held) held->release_untouched();
        tell(state, meeting.id, RecordingFault::cant_start);
        return;
    }
    append_log_line(support, log_tag, {{"output", "loopback"}, {"started", app.key}});
    state.recording_broken = false;
    state.recording = Recording{.meeting = std::move(meeting), .recorder = std::move(*recorder), .held = std::move(held)};
    chime_unless_muted(prefs, kit::audio::Chime::start);
}

void end_unheard_recording(RunState& state) {
    if (!state.recording) return;
    Recording recording = std::move(*state.recording);
    state.recording.reset();
    if (recording.recorder) (void)kit::audio::stop_recording(std::move(*recording.recorder));
    chime_unless_muted(load_prefs_without_key(state.paths.support), kit::audio::Chime::refused);
    end_unrecorded(state, recording.meeting, state.paths.clock->clock_wall_now());
    if (recording.held) recording.held->release_untouched();
}

void stop_meeting(RunState& state) {
    if (!state.recording) return;
    Recording recording = std::move(*state.recording);
    state.recording.reset();
    const std::filesystem::path& support = state.paths.support;
    const Clock& clock = *state.paths.clock;

    std::expected<void, kit::audio::Error> stopped;
    if (recording.recorder) stopped = kit::audio::stop_recording(std::move(*recording.recorder));
    const Prefs prefs = load_prefs_without_key(support);
    chime_unless_muted(prefs, kit::audio::Chime::stop);

    Meeting& meeting = recording.meeting;
    const double now = clock.clock_wall_now();
    meeting.ended_at = time_to_millisecond(now);
    const double seconds = meeting_duration(meeting, now).second;
    append_log_line(support, log_tag, {{"stopped", kit::text::saturating_i64(seconds)}});
    // A track cut short by a write failure is still processed (what it holds
    // is the call up to the failure), but the log says which.
    if (!stopped) append_log_line(support, log_tag, {{"audio", stopped.error().message}});
    const std::filesystem::path folder = meeting_dir(support, meeting.id);
    if (track_is_empty(folder / "mic.pcm") && track_is_empty(folder / "others.pcm")) {
        end_unrecorded(state, meeting, now);
        if (recording.held) recording.held->release_untouched();
        tell(state, meeting.id, RecordingFault::nothing_recorded);
        return;
    }
    if (state.diagnostics)
        diagnostics_track_event(*state.diagnostics, RecordingSaved{.source = "call", .seconds = seconds});

    meeting.status = MeetingStatus::processing;
    // Queued even when it cannot be saved (a full disk): the call's audio
    // is there and its processing must not wait for a restart. What the
    // child cannot finish leaves the file saying recording, which the
    // pending scan takes up again once the disk takes it.
    if (auto saved = save_recording_end(support, meeting); !saved) {
        append_log_line(support, log_tag, {{"failed to save", failure_detail(saved.error().code)}, {"id", meeting.id}});
    }
    // Let go before the child starts: it takes the same lock.
    recording.held.reset();
    enqueue_meeting(state, meeting.id);
}

}  // namespace vobi::app
