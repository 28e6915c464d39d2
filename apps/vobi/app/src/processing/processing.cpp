#include "vobi-app/processing/processing.hpp"

#include "printable.hpp"
#include "vobi-app/processing/pipeline.hpp"
#include <vobi-core/records/processing_lock.hpp>

#include <vobi-core/records/atomic_file.hpp>
#include <vobi-core/records/log.hpp>
#include <vobi-core/records/meeting_store.hpp>
#include <vobi-core/records/meeting_utils.hpp>
#include <vobi-core/memory/memory_apply.hpp>
#include <vobi-core/memory/memory_index.hpp>
#include <vobi-core/naming/naming.hpp>
#include <vobi-core/records/prefs.hpp>
#include <vobi-core/records/small_utils.hpp>

#include <kit-asr/onnx.hpp>
#include <kit-llm/llm.hpp>
#include <kit-text/numbers.hpp>
#include <kit-text/text.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <iostream>
#include <limits>

namespace vobi::app {

namespace fs = std::filesystem;

namespace {

const Clock& clock_of(const AppModels& models) {
    static const SystemClock system;
    return models.clock ? *models.clock : system;
}

// Whether the index file exists; processing never creates it.
bool index_file_exists(const fs::path& support) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(memory_index_path(support), ec));
}

void warn_out_of_index(std::ostream& warnings, std::string_view id, const MemoryIndexError& error) {
    warnings << "vobi: " << id << ": out of the index: " << memory_index_error_text(error) << '\n';
    warnings.flush();
}

// A meeting.json the child cannot write (a full disk, most often) ends the
// run as the disk's failure: its line names it, and the engine, which then
// finds the meeting unfinished, tells the user why.
std::string save_failure_text(std::string_view message) {
    return fmt::format("{}: {}", word_of(FailureReason::disk), message);
}

// The failure word a child that failed put first on its outcome line
// ("vobi: disk: cannot create ..."); none for any other line.
std::optional<FailureReason> failure_of_outcome_line(std::string_view line) {
    line = kit::text::trim_white_space(line);
    constexpr std::string_view prefix = "vobi: ";
    if (!line.starts_with(prefix)) return std::nullopt;
    line.remove_prefix(prefix.size());
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    return parse_failure_reason(line.substr(0, colon));
}

// A call in which nothing was said goes with its folder, unless the user
// typed into its scratchpad: then it stays, as a failed meeting that keeps
// what they wrote. The scratchpad is read, and the folder removed, under
// the meeting's lock: a scratchpad the window saves meanwhile either keeps
// the folder or finds it gone and says so, and is never lost unseen.
enum class NothingSaidEnd : std::uint8_t { deleted, kept_for_scratchpad };

std::expected<NothingSaidEnd, std::string> end_nothing_said(const fs::path& support, std::string_view id) {
    const FolderLock lock = FolderLock::take(meeting_dir(support, id));
    const std::optional<Meeting> on_disk = load_meeting(support, id);
    if (on_disk && on_disk->scratchpad && !kit::text::trim_white_space(*on_disk->scratchpad).empty())
        return NothingSaidEnd::kept_for_scratchpad;
    if (auto deleted = delete_meeting(support, id, lock); !deleted) return std::unexpected(deleted.error().message);
    return NothingSaidEnd::deleted;
}

// A library exception (out of memory on a huge track, say) ends the run as a
// failure of the stage it reached instead of ending the process.
PipelineResult process_meeting_at_edge(const AppModels& models, const fs::path& support, Meeting& meeting,
                                       ProcessingWrites& writes) {
    try {
        return process_meeting(models, support, meeting, writes);
    } catch (const std::exception& e) {
        const FailureReason reason = writes.transcript ? FailureReason::notes_model : FailureReason::transcription;
        return PipelineFailed{reason, std::string("processing stopped: ") + e.what()};
    }
}

}  // namespace

std::expected<ProcessOutcome, std::string> run_process_command(const AppModels& models, std::string_view id) {
    return run_process_command(models, id, std::cerr);
}

std::expected<ProcessOutcome, std::string> run_process_command(const AppModels& models, std::string_view id,
                                                               std::ostream& warnings) {
    // The id rule comes before any path is built from the argument.
    if (!valid_meeting_id(id)) return std::unexpected(printable(id) + ": not a meeting id");
    const fs::path& support = models.support;
    if (!meeting_file_exists(support, id)) return std::unexpected(std::string(id) + ": no meeting.json");
    // Held to the end of the run, so that no other child takes the meeting
    // meanwhile; read only once it is held, as the child before may just
    // have saved it.
    auto lock = lock_meeting_for_processing(support, id);
    if (!lock) {
        // Another child has it: that one ends the meeting. Any other refusal
        // is the folder's, which takes no lock file (full, read-only, not
        // ours): the meeting cannot be saved.
        if (lock.error().ends_with(meeting_held_text)) return std::unexpected(std::move(lock.error()));
        return std::unexpected(save_failure_text(lock.error()));
    }
    std::optional<Meeting> loaded = load_meeting(support, id);
    if (!loaded) {
        lock->release_untouched();
        return std::unexpected(std::string(id) + ": no meeting.json");
    }
    Meeting meeting = std::move(*loaded);
    // Audio removed after an earlier run (keepAudio off) would read as empty
    // tracks, taken for a call where nothing was said, and the meeting would
    // be deleted with its notes. Nothing is written: the meeting stays as it is.
    const bool earlier_run = processed_before(meeting) || has_before_reprocess_snapshot(support, id);
    if (earlier_run && !has_audio_left(meeting_dir(support, id))) {
        lock->release_untouched();
        return std::unexpected(std::string(id) + ": no audio left to process again");
    }

    auto started = edit_meeting(support, id, [](Meeting& m) {
        m.status = MeetingStatus::processing;
        m.failure.reset();
        return true;
    });
    if (!started && started.error().kind == MeetingEditError::Kind::save_failed)
        return std::unexpected(save_failure_text(started.error().message));
    if (!started) {
        lock->release_untouched();
        return std::unexpected(std::string(id) + ": no meeting.json");
    }
    meeting = std::move(*started);

    // One budget of threads for both runtimes: the recogniser's and the
    // diarizers' sessions share a pool of llama.cpp's thread count. (A
    // process whose runtime already runs keeps the pool it has.)
    (void)kit::asr::onnx::set_thread_budget(static_cast<unsigned>(std::max(1, kit::llm::llm_thread_count())));

    const Clock& clock = clock_of(models);
    const double t0 = clock.clock_now();
    ProcessingWrites writes;
    PipelineResult result = process_meeting_at_edge(models, support, meeting, writes);

    if (std::holds_alternative<PipelineNothingSaid>(result)) {
        auto ended = end_nothing_said(support, id);
        if (!ended) return std::unexpected(std::move(ended.error()));
        if (*ended == NothingSaidEnd::kept_for_scratchpad)
            result = PipelineFailed{FailureReason::transcription, "nothing was said; kept for its scratchpad"};
    }
    if (std::holds_alternative<PipelineNothingSaid>(result)) {
        if (index_file_exists(support)) {
            auto index = open_memory_index(support, default_call_titles());
            if (!index) {
                warn_out_of_index(warnings, id, index.error());
            } else if (auto removed = index_remove_meeting(*index, id); !removed) {
                warn_out_of_index(warnings, id, removed.error());
            }
        }
        return ProcessNothingSaid{meeting_duration(meeting, clock.clock_wall_now()).second};
    }

    const auto* failed = std::get_if<PipelineFailed>(&result);
    if (failed != nullptr) {
        meeting.status = MeetingStatus::failed;
        meeting.failure = std::string(word_of(failed->reason));
    } else {
        meeting.status = MeetingStatus::ready;
        if (!meeting.timings) meeting.timings.emplace();
        (*meeting.timings)["total"] = clock.clock_now() - t0;
    }
    if (auto saved = save_processed_meeting(support, meeting, writes); !saved) {
        return std::unexpected(save_failure_text(saved.error().message));
    }

    // The meeting is saved in its final state: what follows keeps the index
    // and people memory in step, and its failures are warnings only.
    const Prefs prefs = load_processing_prefs(support);
    // A failed meeting keeps its audio: processing it again needs others.pcm.
    if (failed == nullptr && !prefs.keep_audio) remove_meeting_audio(support, id);
    const bool memory_on = prefs.memory != false;
    if (memory_on) {
        auto index = open_memory_index(support, default_call_titles());
        std::optional<MemoryIndexError> problem;
        if (!index) {
            problem = index.error();
        } else if (auto indexed = index_meeting_by_id(*index, id, clock.clock_wall_now()); !indexed) {
            problem = indexed.error();
        }
        if (problem) {
            warn_out_of_index(warnings, id, *problem);
            append_log_line(support, "notes", {{"index", "failed"}, {"detail", memory_index_error_text(*problem)}});
        }
    }

    if (failed != nullptr) return std::unexpected(fmt::format("{}: {}", word_of(failed->reason), failed->detail));

    const auto& people = std::get<PipelineCompleted>(result).people;
    if (!people.empty()) {
        std::optional<MemoryIndex> index;
        if (memory_on) {
            if (auto opened = open_memory_index(support, default_call_titles())) index = std::move(*opened);
        }
        const std::string evidence = default_call_titles().known_voice;
        const KnownVoiceMatcher match = known_voice_matcher();
        for (const std::string& person : people) {
            auto refreshed = refresh_memory_from_meetings(support, person, evidence, clock.clock_wall_now(),
                                                          index ? &*index : nullptr, match);
            if (!refreshed) append_log_line(support, "known voice", {{"failed", "index or disk"}});
        }
    }
    return ProcessReady{std::move(meeting)};
}

std::string process_outcome_text(const ProcessOutcome& outcome) {
    if (const auto* nothing = std::get_if<ProcessNothingSaid>(&outcome)) {
        const double s = nothing->seconds;
        const std::int64_t whole = kit::text::saturating_i64(s);  // toward zero
        return fmt::format("notes empty=1 stopped={}", whole);
    }
    const Meeting& meeting = std::get<ProcessReady>(outcome).meeting;
    // One line whatever the title holds: the engine takes the child's last
    // line of stderr as its outcome, and a line feed in a title would split it.
    return fmt::format("{} ready: {}", meeting.id, one_line(meeting_display_title(meeting)));
}

std::optional<std::string> read_process_result(const fs::path& support, std::string_view id, ChildExit exit,
                                               std::string_view last_stderr_line) {
    std::optional<Meeting> meeting = load_meeting(support, id);
    if (!meeting || meeting->status == MeetingStatus::ready) return std::nullopt;

    std::string word;
    if (meeting->status == MeetingStatus::failed) {
        word = meeting->failure.value_or(std::string(word_of(FailureReason::transcription)));
    } else {
        // The child ended without a result. One that failed and said why
        // (it could not save its result) is taken at its word; otherwise
        // its transcript tells how far it got.
        const bool has_transcript = meeting->turns && !meeting->turns->empty();
        const auto said = exit.exited && exit.code == 1 ? failure_of_outcome_line(last_stderr_line) : std::nullopt;
        word = std::string(word_of(
            said.value_or(has_transcript ? FailureReason::notes_model : FailureReason::transcription)));
        meeting->status = MeetingStatus::failed;
        meeting->failure = word;
        // Into the record as it stands: a window edit since the read stays.
        (void)edit_meeting(support, id, [&](Meeting& stored) {
            if (stored.status == MeetingStatus::ready || stored.status == MeetingStatus::failed) return false;
            stored.status = MeetingStatus::failed;
            stored.failure = word;
            return true;
        });
    }

    const std::string exit_text = exit.exited ? std::to_string(exit.code) : std::string("signal");
    const std::string_view detail = kit::text::trim_white_space(last_stderr_line);
    std::vector<LogField> fields{{"failed", word}, {"exit", exit_text}};
    if (!detail.empty()) fields.emplace_back("detail", detail);
    append_log_line(support, "notes", fields);
    return word;
}

}  // namespace vobi::app
