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

void chime_unless_muted(const Prefs& prefs, kit::audio::Chime chime) {
    if (!prefs.muted) kit::audio::play_chime(chime);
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
    if (!create_meeting(support, meeting)) return;

    auto recorder = kit::audio::start_recording(meeting_dir(support, meeting.id), prefs.microphone);
    if (!recorder) {
        append_log_line(
            support, log_tag,
            {{"failed to start", failure_detail(std::error_code(recorder.error().code, std::system_category()))}});
        chime_unless_muted(prefs, kit::audio::Chime::refused);
        return;
    }
    append_log_line(support, log_tag, {{"output", "loopback"}, {"started", app.key}});
    state.recording = Recording{.meeting = std::move(meeting), .recorder = std::move(*recorder)};
    chime_unless_muted(prefs, kit::audio::Chime::start);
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
    if (state.diagnostics)
        diagnostics_track_event(*state.diagnostics, RecordingSaved{.source = "call", .seconds = seconds});

    meeting.status = MeetingStatus::processing;
    if (auto saved = save_meeting(support, meeting); !saved) {
        append_log_line(support, log_tag, {{"failed to save", failure_detail(saved.error().code)}, {"id", meeting.id}});
        return;
    }
    enqueue_meeting(state, meeting.id);
}

}  // namespace vobi::app
