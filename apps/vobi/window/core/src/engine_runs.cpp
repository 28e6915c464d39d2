/*
 * Starts the engine program as a child process, once per job, with the job named by a command-line
 * flag. engine_command gives the children their common setup; run_captured adds pipes and collects
 * the output for jobs whose answer or error text is read back. The model download is left running,
 * while the other jobs block the caller until the child ends.
 */
#include "vobi-window/engine_runs.hpp"

#include <system_error>
#include <vector>

#include <kit-process/process.hpp>
#include <kit-text/text.hpp>
#include <vobi-core/records/json_record.hpp>
#include <vobi-core/records/product.hpp>
#include <nlohmann/json.hpp>

#include "vobi-window/engine_bridge.hpp"

namespace vobi::window {
namespace {

using kit::process::Stdio;

// VOBI_HOME carries the window's support folder to the child. Null standard input gives a read an
// immediate end of file, so a child cannot hang waiting for typing.
kit::process::Command engine_command(const std::filesystem::path& support, std::vector<std::string> args) {
    kit::process::Command command{.program = engine_exe_path().string(), .args = std::move(args)};
    command.env["VOBI_HOME"] = support.string();
    command.stdin_mode = Stdio::null;
    return command;
}

// The system's own words for a child that could not be started or waited
// for ("No such file or directory"), as the page's caller reads them.
std::string start_failure(const kit::process::Error& error) {
    // Code 0 carries no system error to put into words, so the error's own message is used.
    if (error.code != 0) return std::system_category().message(error.code);
    return error.message;
}

// A child that ran and failed is still a value here: callers must check the status themselves.
std::expected<kit::process::Output, std::string> run_captured(kit::process::Command command) {
    command.stdout_mode = Stdio::pipe;
    command.stderr_mode = Stdio::pipe;
    auto output = kit::process::run(command);
    if (!output) return std::unexpected(start_failure(output.error()));
    return std::move(*output);
}

}  // namespace

void run_models(const std::filesystem::path& support) {
    kit::process::Command command = engine_command(support, {"--models"});
    command.stdout_mode = Stdio::inherit;
    command.stderr_mode = Stdio::inherit;
    // Neither waited for nor killed: the download may outlive the window.
    command.on_drop = kit::process::OnDrop::reap_in_background;
    (void)kit::process::spawn(command);
}

// Blocks until the engine exits. False is a child that ran and exited with failure; the error side
// is for one that could not be started or waited for.
std::expected<bool, std::string> run_apply_update(const std::filesystem::path& support) {
    kit::process::Command command = engine_command(support, {"--apply-update"});
    command.stdout_mode = Stdio::inherit;
    command.stderr_mode = Stdio::inherit;
    command.on_drop = kit::process::OnDrop::wait;
    auto child = kit::process::spawn(command);
    if (!child) return std::unexpected(start_failure(child.error()));
    const auto status = child->wait();
    if (!status) return std::unexpected(start_failure(status.error()));
    return status->success();
}

// Text that does not parse is an error. An object without usable members, or another JSON value
// such as [], gives this program's own version and no update; a member of the wrong type is
// treated as absent.
std::expected<UpdateCheck, std::string> read_update_check(std::string_view output) {
    auto value = json::parse_json_value(output);
    if (!value) return std::unexpected(std::move(value.error().message));  // names line and column
    UpdateCheck check{std::string(product_version), std::nullopt};
    if (!value->is_object()) return check;
    if (const auto current = value->find("current"); current != value->end() && current->is_string()) {
        check.current = current->get<std::string>();
    }
    if (const auto available = value->find("available"); available != value->end() && available->is_string()) {
        check.available = available->get<std::string>();
    }
    return check;
}

std::expected<UpdateCheck, std::string> run_check_update(const std::filesystem::path& support) {
    auto output = run_captured(engine_command(support, {"--check-update"}));
    if (!output) return std::unexpected(std::move(output.error()));
    if (!output->status.success()) return std::unexpected("check failed");
    return read_update_check(output->out);
}

// text must be kept in a local, because trimmed is a view into it. Output of nothing but white
// space trims to empty and gives the fallback.
std::string child_error_text(std::string_view stderr_bytes, std::string_view fallback) {
    const std::string text = kit::text::lossy_utf8(stderr_bytes);
    const std::string_view trimmed = kit::text::trim_white_space(text);
    return std::string(trimmed.empty() ? fallback : trimmed);
}

std::expected<void, std::string> run_rewrite(std::string_view id, std::string_view template_name,
                                             const std::filesystem::path& support) {
    auto output = run_captured(engine_command(support, {"--rewrite", std::string(id), std::string(template_name)}));
    if (!output) return std::unexpected(std::move(output.error()));
    if (!output->status.success()) return std::unexpected(child_error_text(output->err, "rewrite failed"));
    return {};
}

// Standard output is the answer, trimmed; an engine that succeeds without printing gives an empty
// string, not an error.
std::expected<std::string, std::string> run_ask(std::string_view id, std::string_view recipe, std::string_view question,
                                                const std::filesystem::path& support) {
    auto output =
        run_captured(engine_command(support, {"--ask", std::string(id), std::string(recipe), std::string(question)}));
    if (!output) return std::unexpected(std::move(output.error()));
    if (!output->status.success()) return std::unexpected(child_error_text(output->err, "ask failed"));
    const std::string answer = kit::text::lossy_utf8(output->out);
    return std::string(kit::text::trim_white_space(answer));
}

}  // namespace vobi::window
