#include "vobi-app/engine/command_line.hpp"

#include "vobi-app/engine/control_socket.hpp"
#include "vobi-app/engine/desktop.hpp"
#include "vobi-app/engine/diagnostics_setup.hpp"
#include "vobi-app/engine/launch.hpp"
#include "vobi-app/engine/model_fetch.hpp"
#include "vobi-app/engine/notes_listing.hpp"
#include "vobi-app/engine/quit_signals.hpp"
#include "vobi-app/engine/tray_app.hpp"
#include "vobi-app/engine/update.hpp"
#include "vobi-app/processing/ask_rewrite.hpp"
#include "vobi-app/tray/tray_menu_texts.hpp"
#include "vobi-app/processing/processing.hpp"

#include <vobi-core/agents/grants.hpp>
#include <vobi-core/models/models.hpp>
#include <vobi-core/records/meeting_store.hpp>
#include <vobi-core/records/notes_download.hpp>
#include <vobi-core/notes/notes_prompts.hpp>
#include <vobi-core/records/product.hpp>
#include <vobi-diagnostics/diagnostics.hpp>

#include <kit-text/numbers.hpp>
#include <kit-text/text.hpp>
#include <kit-words/words.hpp>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <stop_token>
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
    return install_test_catalogue_from_environment();
}

// The program the tray application runs as its processing child and its
// voice-model fetch: this executable, or in a test run the program that
// VOBI_TEST_ENGINE_CHILD names (a bare name is looked up on PATH).
std::optional<std::filesystem::path> engine_child_program(bool test_mode) {
    const char* named = std::getenv("VOBI_TEST_ENGINE_CHILD");
    if (test_mode && named != nullptr && *named != '\0') return std::filesystem::path(named);
    return running_executable();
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

// The host part of a download address ("huggingface.co").
std::string_view host_of(std::string_view address) {
    if (const auto scheme = address.find("://"); scheme != std::string_view::npos) address.remove_prefix(scheme + 3);
    return address.substr(0, address.find('/'));
}

// What a person at a terminal is told while the fetch works: the fetch
// says nothing else until it ends, and curl's retries of a host that cannot
// be reached take about half a minute.
std::string fetching_line(const CatalogueModel& model, const CatalogueFile& file) {
    const auto size = static_cast<double>(file.size);
    const std::string shown = file.size < 1000 ? fmt::format("{} bytes", file.size)
                              : size < 1e6     ? fmt::format("{:.0f} kB", size / 1e3)
                              : size < 1e9     ? fmt::format("{:.0f} MB", size / 1e6)
                                               : fmt::format("{:.1f} GB", size / 1e9);
    return fmt::format(
        "Downloading {} ({}) of {} from {}; a host that cannot be reached is tried for about 30 seconds\n", file.name,
        shown, model.id, host_of(model.download_base.value_or(std::string())));
}

// How long a download may go without a byte: the engine's limit, or in a
// test run the whole milliseconds that VOBI_TEST_DOWNLOAD_STALL_MS gives.
std::chrono::milliseconds stall_limit_for(bool test_mode) {
    const char* text = std::getenv("VOBI_TEST_DOWNLOAD_STALL_MS");
    if (!test_mode || text == nullptr) return download_stall_limit;
    const auto ms = kit::text::parse_plus_u64(text);
    if (!ms || *ms == 0 || *ms > static_cast<std::uint64_t>(download_stall_limit.count())) return download_stall_limit;
    return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(*ms));
}

// Fetches the core bundles that are missing; models_ready once this run
// made them all ready. SIGTERM (the engine's quit) and SIGINT stop it at the
// file under way, which keeps its part for the next fetch and no lock.
int models_command(const AppModels& models, const DiagnosticsContext& diagnostics, std::chrono::milliseconds stall_limit,
                   CommandStreams streams) {
    block_quit_signals();
    std::stop_source stopping;
    const std::jthread signals = watch_quit_signals([&stopping] {
        stopping.request_stop();
        return false;
    });
    const double started = models.clock->clock_now();
    const bool were_ready = all_models_ready(models.dirs);
    // While this fetch runs, an earlier one's failure is not the news.
    (void)save_voice_models_failure(models.support, std::nullopt);
    ModelsFetchOptions options{.stop = stopping.get_token(), .fetching = {}, .stall_limit = stall_limit};
    if (::isatty(STDERR_FILENO) == 1) {
        options.fetching = [&streams](const CatalogueModel& model, const CatalogueFile& file) {
            streams.err << fetching_line(model, file);
            streams.err.flush();
        };
    }
    if (auto failure = fetch_models(models.dirs, options)) {
        // Stopped is no failure of the models: nothing is kept of it.
        if (stopping.stop_requested()) return fail(streams.err, "stopped");
        (void)save_voice_models_failure(models.support, *failure);
        return fail(streams.err, *failure);
    }
    if (!were_ready && all_models_ready(models.dirs)) {
        report_models_ready(diagnostics, models, models.clock->clock_now() - started);
    }
    // A running engine that did not start this fetch (the window did) learns
    // that the models are there.
    send_control_command("pending");
    return ok;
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

// "--quit": only the status tells.
int quit_command() { return send_quit() ? ok : failed; }

int self_test_command(const AppModels& models, CommandStreams streams) {
    const auto failure = [&](std::string_view reason) {
        return fail(streams.err, fmt::format("self-test failed: {}", reason));
    };
    const kit::words::Words words = kit::words::load_words(kit::words::kProductSet, "en");
    const TrayMenuTexts texts = tray_menu_texts(words);
    if (texts.all_notes.empty() || texts.quit.empty()) return failure("localized menu rows empty");
    const UpdateCheck offered = parse_update_feed(self_test_feed(), "0.1.0", update_platform);
    if (!offered) return failure(offered.error());
    if (!*offered) return failure("updater feed check failed");
    (void)count_ready_models(models.dirs);  // must run; its numbers are not judged
    if (models.support.empty()) return failure("empty root path");
    return print_answer(streams, "5/5 checks passed");
}

int notes_command(const AppModels& models, std::span<const std::string> operands, CommandStreams streams) {
    if (operands.empty()) {
        // The listing reads oldest first. It shows no transcript, so the
        // turns are checked but never built.
        std::vector<Meeting> meetings = MeetingSummaryCache(models.support).meetings();
        std::reverse(meetings.begin(), meetings.end());
        print_meeting_list(meetings, streams.out);
        // A person at a terminal is told why nothing is listed; a script
        // reading the list gets the list alone.
        if (meetings.empty() && ::isatty(STDOUT_FILENO) == 1) streams.out << no_calls_line << '\n';
    } else {
        const auto meeting = load_meeting_with_turns(models.support, operands[0]);
        if (!meeting) return fail(streams.err, fmt::format("{}: no such call", operands[0]));
        print_meeting_notes(*meeting, models.clock->clock_wall_now(), streams.out);
    }
    streams.out.flush();
    if (streams.out) return ok;
    return fail(streams.err, "cannot write to standard output");
}

// A new grant for `name` with access switched on: its token.
std::expected<std::string, std::string> run_agent_command(const std::filesystem::path& support, std::string_view name,
                                                          double wall_now) {
    const NewGrant request{.name = std::string(name), .quotes = QuoteScope::with_quotes};
    auto created = create_agent_grant(support, request, wall_now);
    if (!created) return std::unexpected(created.error().message());
    // The file just read and written: a fault now is a real one, reported,
    // never papered over with the defaults (which would drop every grant).
    auto grants = read_agent_grants(support);
    if (!grants) return std::unexpected(grants.error().message());
    grants->on = true;
    if (auto saved = save_agent_grants(support, *grants); !saved) return std::unexpected(saved.error().message());
    return std::move(created->key);
}

int print_agent_token(CommandStreams streams, const std::string& token) {
    const int status = print_answer(streams, token);
    send_control_command("agents");  // a running engine starts the agent server
    return status;
}

UpdateConfig update_config(bool test_mode, std::string_view public_key) {
    UpdateConfig config = default_update_config(public_key);
    // A test run points the check at its own loopback server; the key that
    // every download must satisfy stays the one the program was built with.
    if (const char* feed = std::getenv("VOBI_TEST_UPDATE_FEED"); test_mode && feed != nullptr && *feed != '\0') {
        config.feed_url = feed;
    }
    return config;
}

int check_update_command(const UpdateConfig& config, CommandStreams streams) {
    const UpdateCheck checked = check_update_feed(config, product_version);
    if (!checked) return fail(streams.err, checked.error());
    std::optional<std::string> available;
    if (*checked) available = (*checked)->version;
    const nlohmann::json answer = {{"available", json_optional_text(available)}, {"current", product_version}};
    return print_answer(streams, answer.dump());
}

// Nothing offered is a success; an offered update is installed, its
// failure text the command's.
std::expected<void, std::string> install_offered_update(const UpdateConfig& config, const UpdateCheck& checked) {
    if (!checked) return std::unexpected(checked.error());
    if (!*checked) return {};
    // A running tray instance must be gone before the new program starts,
    // or the new one finds its socket and ends as a second start.
    const InstallSteps steps{.before_start = [] { send_quit(); }, .open_page = {}};
    const InstallOutcome outcome = install_update(config, **checked, steps);
    if (outcome.kind == InstallOutcome::Kind::failed) return std::unexpected(outcome.text);
    return {};
}

}  // namespace

std::string_view self_test_feed() {
    return R"({"version":"9.9.9","notes":"","pub_date":"2026-12-07T00:00:00Z","platforms":{)"
           R"("linux-x86_64":{"url":"https://updates.vobi.app/linux/v9.9.9/Vobi-9.9.9-x86_64.AppImage","signature":"","sha256":"abc"},)"
           R"("windows-x86_64":{"url":"https://updates.vobi.app/windows/v9.9.9/Vobi-9.9.9-x64.msi","signature":"","sha256":"def"}}})";
}

std::string error_text(std::string_view message) { return fmt::format("vobi: {}\n", message); }

nlohmann::json json_optional_text(const std::optional<std::string>& text) {
    if (!text) return nullptr;
    return *text;
}

int run_command_line(std::span<const std::string> args, CommandStreams streams, std::string_view update_public_key) {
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

    // No argument, or "--background" whatever follows: the tray application.
    if (args.empty() || command == "--background") {
        return run_tray_app(models, diagnostics, command == "--background", update_config(test_mode, update_public_key),
                            engine_child_program(test_mode));
    }
    if (command == "--version") return version_command(streams);
    if (command == "--status") return status_command(models, streams);
    if (command == "--models") return models_command(models, diagnostics.context, stall_limit_for(test_mode), streams);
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
    if (command == "--self-test") return self_test_command(models, streams);
    if (command == "--install") {
        if (auto done = install_desktop_entry(); !done) return fail(streams.err, done.error());
        return ok;
    }
    if (command == "--uninstall") {
        if (auto done = uninstall_desktop_entry(); !done) return fail(streams.err, done.error());
        return ok;
    }
    if (command == "--quit") return quit_command();
    if (command == "--notes") return notes_command(models, operands, streams);
    if (command == "--agent") {
        if (!needs(1, "--agent <name>")) return failed;
        const auto token = run_agent_command(models.support, operands[0], models.clock->clock_wall_now());
        if (!token) return fail(streams.err, token.error());
        return print_agent_token(streams, *token);
    }
    if (command == "--check-update") return check_update_command(update_config(test_mode, update_public_key), streams);
    if (command == "--apply-update") {
        const UpdateConfig config = update_config(test_mode, update_public_key);
        const auto installed = install_offered_update(config, check_update_feed(config, product_version));
        return installed ? ok : fail(streams.err, installed.error());
    }
    return fail(streams.err, usage_text);
}

}  // namespace vobi::app
