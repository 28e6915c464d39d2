#include "vobi-app/engine/jobs.hpp"

#include <algorithm>
#include <array>
#include <set>

#include <kit-process/process.hpp>
#include <kit-text/text.hpp>
#include <vobi-core/records/log.hpp>
#include <vobi-core/records/meeting_store.hpp>
#include <vobi-core/sync/sync_origin.hpp>

#include "jobs_detail.hpp"
#include "vobi-app/engine/engine_threads.hpp"
#include "vobi-app/engine/recording_control.hpp"
#include <vobi-core/records/processing_lock.hpp>

namespace vobi::app {

namespace {

bool blank(std::string_view bytes) { return kit::text::trim_white_space(kit::text::lossy_utf8(bytes)).empty(); }

std::string first_chars(std::string_view text, std::size_t count) {
    std::size_t at = 0;
    for (std::size_t n = 0; n < count && at < text.size(); ++n) {
        at += std::max<std::size_t>(1, kit::text::valid_sequence_length(text, at));
    }
    return std::string(text.substr(0, std::min(at, text.size())));
}

}  // namespace

void StderrTail::feed(std::string_view bytes) {
    while (!bytes.empty()) {
        const auto newline = bytes.find('\n');
        const std::string_view piece = bytes.substr(0, newline);
        if (current_.size() < stderr_line_bytes) {
            current_.append(piece.substr(0, stderr_line_bytes - current_.size()));
        }
        if (newline == std::string_view::npos) return;
        if (!blank(current_)) last_ = std::move(current_);
        current_.clear();
        bytes.remove_prefix(newline + 1);
    }
}

std::string StderrTail::last_line() const {
    const std::string& line = blank(current_) ? last_ : current_;
    const std::string decoded = kit::text::lossy_utf8(line);
    return first_chars(kit::text::trim_white_space(decoded), error_line_chars);
}

void enqueue_meeting(RunState& state, std::string_view id) {
    const bool queued = std::find(state.job_queue.begin(), state.job_queue.end(), id) != state.job_queue.end();
    if (!queued && state.running_job != id) state.job_queue.emplace_back(id);
    start_next_job(state);
}

void start_next_job(RunState& state) {
    // Never a cached answer: a bundle copied into place, or fetched by a
    // child the engine did not start, counts at once.
    state.models_ready = all_models_ready(state.paths.dirs);
    if (state.running_job || !state.models_ready || state.job_queue.empty()) return;
    std::string id = std::move(state.job_queue.front());
    state.job_queue.pop_front();
    state.running_job = id;
    spawn_engine_thread([events = state.events, id = std::move(id), executable = state.executable]() mutable {
        watch_processing_job(std::move(events), std::move(id), std::move(executable));
    });
}

void watch_processing_job(RunSender events, std::string id, std::optional<std::filesystem::path> executable) {
    ProcessEnded ended{.meeting_id = id, .error_line = std::string(spawn_failed_line)};
    const auto report = [&] { (void)send_run_event(events, std::move(ended)); };
    if (!executable) return report();

    kit::process::Command command{.program = executable->string(), .args = {"--process", id}};
    command.stderr_mode = kit::process::Stdio::pipe;
    // Whatever happens to the pipe, the child finishes its meeting and is
    // reaped here.
    command.on_drop = kit::process::OnDrop::wait;
    auto child = kit::process::spawn(command);
    if (!child) return report();

    StderrTail tail;
    if (auto err = child->take_stderr()) {
        std::array<std::byte, 16 * 1024> buffer{};
        for (;;) {
            const auto n = err->read(buffer);
            if (!n || *n == 0) break;
            tail.feed(std::string_view(reinterpret_cast<const char*>(buffer.data()), *n));
        }
        err->close();
    }
    const auto status = child->wait();
    if (!status) return report();
    ended.exited = status->signal == 0 && status->code >= 0;
    ended.code = ended.exited ? status->code : 0;
    ended.nothing_said = ended.exited && ended.code == 3;
    ended.error_line = tail.last_line();
    report();
}

void queue_pending_meetings(RunState& state) {
    const std::filesystem::path& support = state.paths.support;
    // Asked for again and again in a long run: the cache reads only the
    // meeting.json files that changed since the last scan.
    if (!state.meeting_summaries) state.meeting_summaries = std::make_unique<MeetingSummaryCache>(support);
    std::vector<Meeting> meetings = state.meeting_summaries->meetings();
    // Listed newest first; handed to processing in the order they were recorded.
    std::reverse(meetings.begin(), meetings.end());
    sync::mark_meetings_by_origin(support, meetings);
    // The stranded meetings still waiting here; any other has been taken
    // up, finished or removed since.
    std::set<std::string> still_stranded;
    for (Meeting& meeting : meetings) {
        const bool recording = meeting.status == MeetingStatus::recording;
        if (!recording && meeting.status != MeetingStatus::processing) continue;
        if (recording && state.recording && state.recording->meeting.id == meeting.id) continue;
        // A child of an engine that quit may still be at work on it, one of
        // an earlier build among them: taken before anything changes,
        // whatever lock that holder took, and let go before a child of ours
        // takes it. Ours (the running job) holds its lock by right.
        std::optional<MeetingClaim> claim;
        if (state.running_job != meeting.id) {
            claim.emplace(claim_meeting_for_change(support, meeting.id));
            if (claim->held) continue;
        }
        // A lock file made for the claim goes again with it when nothing
        // changed, as a child that refuses a meeting leaves its folder.
        const auto let_go = [&](bool changed) {
            if (claim && claim->lock && !changed) claim->lock->release_untouched();
            claim.reset();
        };
        if (recording) {
            // Changed in the file as it stands (the listing holds the
            // meeting without its turns), and only while it still records.
            // It ended where its tracks stopped, however long ago: the end
            // the window shows for a call left behind.
            const double now = state.paths.clock->clock_wall_now();
            auto saved = edit_meeting(support, meeting.id, [&](Meeting& stored) {
                if (stored.status != MeetingStatus::recording) return false;
                if (!stored.ended_at) stored.ended_at = meeting_tracks_end(support, stored.id);
                if (!stored.ended_at) stored.ended_at = time_to_millisecond(now);
                stored.status = MeetingStatus::processing;
                return true;
            });
            let_go(saved.has_value());
            if (!saved) {
                if (saved.error().kind == MeetingEditError::Kind::save_failed) {
                    append_log_line(support, "notes",
                                    {{"failed to save", log_error_text(saved.error().code)}, {"id", meeting.id}});
                    still_stranded.insert(meeting.id);
                    mark_unsaved_meeting(state, meeting.id);
                }
                continue;
            }
        }
        let_go(recording);
        // Handed on again; its job's end tells whether it is still stranded.
        if (state.stranded.contains(meeting.id)) still_stranded.insert(meeting.id);
        enqueue_meeting(state, meeting.id);
    }
    // The running job's meeting stays what its end will make it.
    if (state.running_job && state.stranded.contains(*state.running_job)) still_stranded.insert(*state.running_job);
    state.stranded = std::move(still_stranded);
    std::erase_if(state.stranded_told, [&](const std::string& id) { return !state.stranded.contains(id); });
    std::erase_if(state.unsaved_marks, [&](const auto& mark) { return !state.stranded.contains(mark.first); });
}

void mark_unsaved_meeting(RunState& state, const std::string& id) {
    kit::process::UniqueFd mark = mark_meeting_unsaved(state.paths.support, id);
    if (mark.get() >= 0) {
        state.unsaved_marks[id] = std::move(mark);
    } else {
        state.unsaved_marks.erase(id);
    }
}

bool meeting_left_unfinished(const RunState& state, std::string_view id) {
    const auto meeting = load_meeting(state.paths.support, id);
    if (!meeting) return false;
    if (meeting->status != MeetingStatus::recording && meeting->status != MeetingStatus::processing) return false;
    if (state.recording && state.recording->meeting.id == id) return false;
    return !meeting_being_processed(state.paths.support, id);
}

}  // namespace vobi::app
