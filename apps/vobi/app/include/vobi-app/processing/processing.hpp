#pragma once
// The processing child: `vobi-app --process <id>` turns a recorded meeting
// into a finished one, and the engine reads back what a finished child left.
//
//   run_process_command   load, mark processing, run the pipeline, save the end state
//   process_outcome_text  the outcome line the command line prints
//   read_process_result   the engine's reading of a finished child

#include <vobi-core/records/meeting.hpp>
#include <vobi-core/models/models.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>

namespace vobi::app {

struct ProcessReady {
    Meeting meeting;  // as saved, status ready
};
struct ProcessNothingSaid {
    double seconds = 0;  // the recording's length; the folder is gone
};
using ProcessOutcome = std::variant<ProcessReady, ProcessNothingSaid>;

// Load, mark processing, run the pipeline, save the end state, keep the
// index and people memory in step. A warning that does not change the
// outcome ("vobi: <id>: out of the index: ...") goes to stderr, or to
// `warnings`, before the command line prints the outcome.
std::expected<ProcessOutcome, std::string> run_process_command(const AppModels& models, std::string_view id);
std::expected<ProcessOutcome, std::string> run_process_command(const AppModels& models, std::string_view id,
                                                               std::ostream& warnings);
std::string process_outcome_text(const ProcessOutcome& outcome);

// How a child ended, as the job watcher saw it.
struct ChildExit {
    bool exited = false;  // false: ended by a signal
    std::int32_t code = 0;
};

// The meeting's failure word, or none when it is ready or gone. A meeting the
// child left unfinished is marked failed here.
std::optional<std::string> read_process_result(const std::filesystem::path& support, std::string_view id,
                                               ChildExit exit, std::string_view last_stderr_line);

}  // namespace vobi::app
