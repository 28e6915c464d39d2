#pragma once
// The processing pipeline over one meeting, on the caller's thread: tracks,
// model leases, recognition of both tracks, diarization of the others
// track, assembly, the amplified second pass of an empty transcript,
// voices.json, the first naming pass, the save of the transcript, notes and
// the second naming pass.
//
//   process_meeting          the whole run; changes the meeting in place
//   save_processed_meeting   a save that keeps what the window saved meanwhile

#include "vobi-app/processing/pipeline_rules.hpp"

#include <vobi-core/transcript/assembly.hpp>
#include <vobi-core/records/call_context.hpp>
#include <vobi-core/records/meeting.hpp>
#include <vobi-core/records/meeting_utils.hpp>
#include <vobi-core/models/models.hpp>

#include <filesystem>
#include <string>
#include <variant>
#include <vector>

namespace vobi::app {

struct PipelineCompleted {
    std::vector<std::string> people;  // ids the first naming pass remembered
};
struct PipelineNothingSaid {};
struct PipelineFailed {
    FailureReason reason = FailureReason::transcription;
    std::string detail;
};
using PipelineResult = std::variant<PipelineCompleted, PipelineNothingSaid, PipelineFailed>;

// Runs the pipeline. The meeting is saved once, when its transcript exists
// (before any notes); `writes` records what the caller's final save must
// carry over besides the fields processing always owns.
PipelineResult process_meeting(const AppModels& models, const std::filesystem::path& support, Meeting& meeting,
                               ProcessingWrites& writes);

// Re-reads meeting.json and saves the processing fields of `meeting` over
// it (`merge_processing_fields`); when it cannot be re-read, saves `meeting`
// as it is. Afterwards `meeting` is the record saved, and `writes` holds the
// voices it saved, against which the next save tells the user's changes.
Result save_processed_meeting(const std::filesystem::path& support, Meeting& meeting, ProcessingWrites& writes);

}  // namespace vobi::app
