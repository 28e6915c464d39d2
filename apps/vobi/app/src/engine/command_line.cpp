#include "vobi-app/engine/command_line.hpp"

#include "vobi-app/engine/diagnostics_setup.hpp"

#include "vobi-app/processing/ask_rewrite.hpp"
#include "vobi-app/processing/processing.hpp"

#include <vobi-core/models/models.hpp>
#include <vobi-core/notes/notes_prompts.hpp>
#include <vobi-core/records/product.hpp>
#include <vobi-diagnostics/diagnostics.hpp>

#include <kit-text/text.hpp>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <array>
#include <cstdlib>
#include <expected>
#include <variant>

namespace vobi::app {

namespace {

// Flags that mark a run as a test run wherever they stand; they are not
// commands.
constexpr std::array<std::string_view, 2> test_flags = {"--language", "--lab-precise"};

// Exit statuses.
constexpr int ok = 0;
constexpr int failed = 1;
constexpr int nothing_said = 3;

std::expected<nlohmann::json, std::string> json_path_text(const std::filesystem::path& path) {
    std::string text = copy_path_text(path);
    if (!kit::text::valid_utf8(text)) return std::unexpected(std::string("path contains invalid UTF-8 characters"));
    return nlohmann::json(std::move(text));
}

// Generated models stand in for the catalogue's bundles only in a test run,
// and only when the run names a file of them.
std::expected<void, std::string> use_test_catalogue(bool test_mode) {
    if (!test_mode) return {};
    const char* file = std::getenv("VOBI_TEST_CATALOGUE");
    if (file == nullptr || *file == '\0') return {};
    return install_test_catalogue(file);
}

// Every failure ends a command the same way: its one error line, status 1.
int fail(std::ostream& err, std::string_view message) {
    err << error_text(message);
    err.flush();
    return failed;
}

// Results go to standard output, one line each; a result that cannot be
// written (a full disk, a closed pipe) is a failure, not a success.
int print_answer(CommandStreams streams, std::string_view text) {
    streams.out << text << '\n';
    streams.out.flush();
    if (streams.out) return ok;
    return fail(streams.err, "cannot write to standard output");
}

int version_command(CommandStreams streams) { return print_answer(streams, fmt::format("vobi {}", product_version)); }

int status_command(const AppModels& models, CommandStreams streams) {
    auto root = json_path_text(models.support);
    if (!root) return fail(streams.err, root.error());
    const ModelBytes bytes = count_ready_models(models.dirs);
    // nlohmann's default object keeps its keys sorted, as the output must.
    const nlohmann::json status = {
        {"models", {{"have", bytes.present}, {"ready", all_models_ready(models.dirs)}, {"total", bytes.total}}},
        {"root", std::move(*root)},
    };
    return print_answer(streams, status.dump());
}

int process_command(const AppModels& models, const DiagnosticsContext& diagnostics, std::string_view id,
                    CommandStreams streams) {
    const double started = models.clock->clock_now();
    auto outcome = run_process_command(models, id);
    report_process_result(diagnostics, models, id, outcome, models.clock->clock_now() - started);
    if (!outcome) return fail(streams.err, outcome.error());
    // The outcome goes where failures go: the engine reads the child's last
    // line of standard error.
    streams.err << error_text(process_outcome_text(*outcome));
    streams.err.flush();
    return std::holds_alternative<ProcessNothingSaid>(*outcome) ? nothing_said : ok;
}

int ask_command(const AppModels& models, std::span<const std::string> operands, CommandStreams streams) {
    const std::string_view question = operands.size() > 2 ? std::string_view(operands[2]) : std::string_view();
    auto answer = run_ask_command(models, operands[0], parse_ask_recipe(operands[1]), question);
    if (!answer) return fail(streams.err, answer.error());
    return print_answer(streams, *answer);
}

int rewrite_command(const AppModels& models, std::span<const std::string> operands, CommandStreams streams) {
    const NotesTemplate kind = parse_notes_template(operands[1]).value_or(NotesTemplate::Auto);
    auto done = run_rewrite_command(models, operands[0], kind);
    if (!done) return fail(streams.err, done.error());
    return ok;
}

}  // namespace

std::string error_text(std::string_view message) { return fmt::format("vobi: {}\n", message); }

nlohmann::json json_optional_text(const std::optional<std::string>& text) {
    if (!text) return nullptr;
    return *text;
}

int run_command_line(std::span<const std::string> args, CommandStreams streams) {
    const AppModels models = models_dir();
    const bool test_mode = diagnostics_test_mode(args, test_flags);
    const EngineDiagnostics diagnostics =
        set_up_diagnostics(models, test_mode ? DiagnosticsMode::test : DiagnosticsMode::normal);
    if (auto installed = use_test_catalogue(test_mode); !installed) return fail(streams.err, installed.error());

    const std::string_view command = args.empty() ? std::string_view() : std::string_view(args.front());
    const std::span<const std::string> operands = args.empty() ? args : args.subspan(1);
    // A command short of operands prints its own short usage.
    const auto needs = [&](std::size_t count, std::string_view usage) {
        if (operands.size() >= count) return true;
        fail(streams.err, usage);
        return false;
    };

    if (command == "--version") return version_command(streams);
    if (command == "--status") return status_command(models, streams);
    if (command == "--process") {
        if (!needs(1, "--process <id>")) return failed;
        return process_command(models, diagnostics.context, operands[0], streams);
    }
    if (command == "--ask") {
        if (!needs(2, "--ask <id> <recipe> [question]")) return failed;
        return ask_command(models, operands, streams);
    }
    if (command == "--rewrite") {
        if (!needs(2, "--rewrite <id> <template>")) return failed;
        return rewrite_command(models, operands, streams);
    }
    return fail(streams.err, usage_text);
}

}  // namespace vobi::app
