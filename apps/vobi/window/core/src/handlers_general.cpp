// The General tab: its pane, the four switches, the calendar source of the
// Memory tab (stored the same way), and the problem report.
#include <cstdlib>

#include <kit-audio/chime_player.hpp>
#include <kit-text/text.hpp>
#include <vobi-core/records/atomic_file.hpp>
#include <vobi-core/records/desktop_entry.hpp>
#include <vobi-core/records/product.hpp>
#include <vobi-core/telemetry/queue.hpp>
#include <vobi-diagnostics/crash_reporter.hpp>
#include <vobi-diagnostics/diagnostics_context.hpp>
#include <vobi-diagnostics/pump.hpp>

#include "vobi-window/desktop.hpp"
#include "vobi-window/handlers.hpp"
#include "vobi-window/program_files.hpp"
#include "vobi-window/settings_edit.hpp"
#include "vobi-window/state.hpp"
#include "vobi-window/views.hpp"

namespace vobi::window {
namespace {

// The program the login entry starts: the AppImage the user runs, else the
// engine beside this program, else the bare name for the desktop to find.
std::string login_program() {
    if (const char* appimage = std::getenv("APPIMAGE"); appimage != nullptr && *appimage != '\0') {
        if (kit::text::valid_utf8(appimage)) return appimage;
    }
    const std::filesystem::path beside = program_folder() / "vobi-app";
    std::error_code ec;
    if (std::filesystem::exists(beside, ec)) return kit::text::lossy_utf8(beside.native());
    return "vobi-app";
}

HandlerResult after_save(const CallContext& call, const std::expected<Prefs, std::string>& saved) {
    if (!saved) return std::unexpected(saved.error());
    return build_general_pane(*call.state);
}

DiagnosticsContext diagnostics_context_of(const Vobi& state) {
    return make_diagnostics_context(state.support, product_version,
                                    state.test_mode ? DiagnosticsMode::test : DiagnosticsMode::normal);
}

}  // namespace

HandlerResult handle_general_pane(const CallContext& call, const Args&) { return build_general_pane(*call.state); }

HandlerResult handle_set_sound(const CallContext& call, const Args& args) {
    const bool on = args.boolean("on");
    auto saved = edit_prefs(call.state->support, [&](Prefs& p) { p.muted = !on; });
    if (!saved) return std::unexpected(std::move(saved.error()));
    if (on) kit::audio::play_chime(kit::audio::Chime::check);
    return build_general_pane(*call.state);
}

HandlerResult handle_set_updates(const CallContext& call, const Args& args) {
    const bool on = args.boolean("on");
    return after_save(call, edit_prefs(call.state->support, [&](Prefs& p) { p.no_auto_update = !on; }));
}

HandlerResult handle_set_diagnostics(const CallContext& call, const Args& args) {
    const bool on = args.boolean("on");
    auto saved = edit_prefs(call.state->support, [&](Prefs& p) { p.share_diagnostics = on; });
    if (!saved) return std::unexpected(std::move(saved.error()));
    const WindowDiagnostics& diagnostics = call.state->diagnostics;
    // Crash reports follow the switch at once, not at the thread's next pass.
    if (diagnostics.crash_reporter != nullptr) apply_crash_reporting_setting(*diagnostics.crash_reporter);
    const DiagnosticsContext context = diagnostics_context_of(*call.state);
    const AppChannel channel = telemetry_channel_of_app_id(context.application_id, Distribution::direct);
    const Sharing sharing = diagnostics_sharing_setting(context);
    const bool allowed = !channel.test_build && sharing != Sharing::off &&
                         !(sharing == Sharing::not_set && channel.channel == Channel::release);
    if (!allowed) {
        // A pass while sharing is not allowed empties the queue: nothing
        // queued before the switch went off is ever sent. Its answer is
        // dropped unsent.
        (void)telemetry_take_batch(call.state->support, diagnostics_event_context(context), TakeMode::when_due,
                                   wall_now(*call.state));
    }
    // The thread may be waiting out its interval: woken, it passes now, so
    // what is due goes without that wait.
    if (diagnostics.thread != nullptr) diagnostics_wake(*diagnostics.thread, PumpMessage::wake);
    return build_general_pane(*call.state);
}

HandlerResult handle_set_login(const CallContext& call, const Args& args) {
    // Every failure is left to show as the switch reads the file back.
    if (const auto path = autostart_path()) {
        if (args.boolean("on")) {
            std::error_code ec;
            std::filesystem::create_directories(path->parent_path(), ec);
            if (const auto exec = desktop_exec_program(login_program())) {
                (void)write_file_atomically(*path, autostart_entry_text(*exec));
            }
        } else {
            std::error_code ec;
            std::filesystem::remove(*path, ec);
        }
    }
    return build_general_pane(*call.state);
}

HandlerResult handle_set_calendar_ics(const CallContext& call, const Args& args) {
    const std::string_view trimmed = kit::text::trim_white_space(args.text("source"));
    std::optional<std::string> source;
    if (!trimmed.empty()) source = std::string(trimmed);
    auto saved = edit_prefs(call.state->support, [&](Prefs& p) { p.calendar_ics_url = source; });
    if (!saved) return std::unexpected(std::move(saved.error()));
    return source ? nlohmann::ordered_json(*source) : nlohmann::ordered_json(nullptr);
}

HandlerResult handle_copy_report(const CallContext& call, const Args&) {
    return copy_to_clipboard(build_problem_report(call.state->support, wall_now(*call.state)));
}

}  // namespace vobi::window
