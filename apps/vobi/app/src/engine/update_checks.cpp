/*
 * Runs update checks and installs on threads of their own and reports their results as run events.
 * A manual check and an install start from the run state, whose flags turn away a second start;
 * the periodic check loops until it is stopped or an event cannot be sent. The flags are set
 * before the thread starts and are not cleared here.
 */
#include "vobi-app/engine/update_checks.hpp"

#include <array>
#include <system_error>

#include <kit-process/stoppable_sleep.hpp>
#include <vobi-core/records/control_socket_path.hpp>
#include <vobi-core/records/prefs.hpp>
#include <vobi-core/records/product.hpp>

#include "vobi-app/engine/engine_threads.hpp"

namespace vobi::app {

namespace {

UpdateChecked check(const UpdateConfig& config, bool manual, std::stop_token stop) {
    UpdateCheck checked = check_update_feed(config, product_version, std::move(stop));
    // The failed flag tells a check that went wrong from one that succeeded without finding an
    // update.
    if (!checked) return UpdateChecked{.update = std::nullopt, .manual = manual, .failed = true};
    return UpdateChecked{.update = std::move(*checked), .manual = manual, .failed = false};
}

}  // namespace

void manual_update_check(RunSender events, UpdateConfig config, std::stop_token stop) {
    (void)send_run_event(events, check(config, true, std::move(stop)));
}

void start_manual_update_check(RunState& state) {
    if (state.update_checking) return;  // its answer comes
    state.update_checking = true;
    // The last check's thread has sent its answer: joining it is at once.
    state.update_check = start_engine_jthread(
        [events = state.events, config = state.update_config](std::stop_token stop) mutable {
            manual_update_check(std::move(events), std::move(config), std::move(stop));
        },
        "vobi check");
}

void periodic_update_check(RunSender events, std::filesystem::path support, UpdateConfig config, std::stop_token stop) {
    // The first wait comes before any check, so a stop during it ends the thread with no event
    // sent.
    if (!kit::process::sleep_unless_stopped(stop, first_update_check_delay)) return;
    for (;;) {
        // The preferences are read again each round, so a change to no_auto_update takes effect at
        // the next round; while it is set, the loop goes on waiting without checking.
        if (!load_prefs_without_key(support).no_auto_update) {
            // The stop token is copied, not moved, because the next wait and later rounds still
            // need it.
            if (!send_run_event(events, check(config, false, stop))) return;
        }
        if (!kit::process::sleep_unless_stopped(stop, update_check_interval)) return;
    }
}

void start_update_install(RunState& state, const AvailableUpdate& update, const TrayHandle& tray) {
    if (state.update_installing || state.recording || state.running_job) return;
    state.update_installing = true;
    const std::array<kit::words::PlaceholderArg, 1> version = {update.version};
    show_notice(tray, std::string(product_name),
                kit::words::translate(state.words, "Updating to Vobi %@\u2026", version), 5000);
    // An install ended before has sent its outcome: joining it is at once.
    state.update_install = start_engine_jthread(
        [events = state.events, config = state.update_config, update](std::stop_token stop) mutable {
            // The thread owns copies of the config and the update, so the caller's reference may
            // end before the install does.
            install_update_thread(std::move(events), std::move(config), std::move(update), std::move(stop));
        },
        "vobi update");
}

void install_update_thread(RunSender events, UpdateConfig config, AvailableUpdate update, std::stop_token stop) {
    // The new program must not find this instance's socket, or it would end
    // as a second start: the file goes before it is started.
    const InstallSteps steps{.before_start =
                                 [] {
                                     // With an error code, remove does not throw when it fails, so
                                     // a socket file that cannot be removed does not halt the
                                     // install.
                                     std::error_code ignored;
                                     std::filesystem::remove(control_socket_path(), ignored);
                                 },
                             .open_page = {}};
    InstallOutcome outcome = install_update(config, update, steps, std::move(stop));
    (void)send_run_event(events, UpdateInstalled{.outcome = std::move(outcome)});
}

}  // namespace vobi::app
