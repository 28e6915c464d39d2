/*
 * Refuses each processing run with an error and reports no outcome text or result.
 */
#include "vobi-app/processing.hpp"

// Stand-in until the pipeline lands.
namespace vobi::app {

std::expected<ProcessOutcome, std::string> run_process_command(const AppModels&, std::string_view id) {
    // The id leads the message: "a1" gives "a1: processing is not available".
    return std::unexpected(std::string(id) + ": processing is not available");
}
std::string process_outcome_text(const ProcessOutcome&) { return {}; }
std::optional<std::string> read_process_result(const std::filesystem::path&, std::string_view, ChildExit,
                                               std::string_view) {
    return std::nullopt;
}

}  // namespace vobi::app
