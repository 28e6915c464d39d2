#include "vobi-app/engine/tray_app.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include <kit-words/locale.hpp>
#include <vobi-core/records/atomic_file.hpp>
#include <vobi-core/records/control_socket_path.hpp>
#include <vobi-core/records/log.hpp>
#include <vobi-core/records/product.hpp>
#include <vobi-diagnostics/curl_upload.hpp>
#include <vobi-diagnostics/pump.hpp>

#include "vobi-app/engine/background_services.hpp"
#include "vobi-app/engine/call_watch.hpp"
#include "vobi-app/engine/control_socket.hpp"
#include "vobi-app/engine/desktop.hpp"
#include "vobi-app/engine/engine_threads.hpp"
#include "vobi-app/engine/jobs.hpp"
#include "vobi-app/engine/launch.hpp"
#include "vobi-app/engine/model_fetch.hpp"
#include "vobi-app/engine/quit_signals.hpp"
#include "vobi-app/engine/run_loop.hpp"
#include "vobi-app/engine/update_checks.hpp"
#include "vobi-app/tray/tray_icon.hpp"
#include "vobi-app/tray/tray_service.hpp"

namespace vobi::app {

namespace fs = std::filesystem;

namespace {

void stop_and_join(std::jthread& thread) {
    thread.request_stop();
    if (thread.joinable()) thread.join();
}

// The descriptors this process was started with (a launcher's log, a
// terminal, a parent's socket) stay usable here but never reach the
// programs the engine starts, which outlive it: a listener that leaks into
// a window would answer the next start's probe for an engine long gone.
void keep_inherited_descriptors_from_children() {
    if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    // A kernel without that flag: one by one.
    DIR* folder = opendir("/proc/self/fd");
    if (folder == nullptr) return;
    while (const dirent* entry = readdir(folder)) {
        const int fd = std::atoi(entry->d_name);
        if (fd < 3 || fd == dirfd(folder)) continue;
        const int flags = fcntl(fd, F_GETFD);
        if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
    closedir(folder);
}

// The tray's action handler, one for every row: a picked row becomes a
// TrayAction on the run loop's channel; a loop that is gone drops it.
struct TrayActionSender {
    RunSender events;
    void operator()(const std::string& id) const { (void)send_run_event(events, TrayAction{.id = id}); }
};

}  // namespace

int run_tray_app(const AppModels& models, EngineDiagnostics diagnostics, bool background, UpdateConfig update_config,
                 std::optional<std::filesystem::path> executable) {
    // Before any thread: a logout's SIGTERM and a Ctrl-C are read by one
    // thread and end the tray as "quit" does.
    block_quit_signals();
    keep_inherited_descriptors_from_children();
    const fs::path socket_path = control_socket_path();
    std::optional<ControlListener> listener;
    {
        // One instance per user: a running one opens its notes window
        // instead. Under the lock no other start probes or binds between
        // this one's probe and its bind.
        const kit::process::UniqueFd start_lock = lock_instance_start(socket_path);
        if (send_control_command_to(socket_path, "open")) return 0;
        listener = bind_control_socket(socket_path);
    }
    use_engine_thread_stacks();

    auto [events, receiver] = make_run_channel();
    std::jthread quit_signals = watch_quit_signals([events] { return send_run_event(events, QuitRequested{}); });
    // Stopped and joined first at shutdown: the listener then closes and
    // removes the socket file, unless it is no longer its own (a new
    // engine started by an update may already listen there).
    std::jthread control_server;
    if (listener) {
        control_server = start_engine_jthread(
            [listener = std::move(*listener), events](std::stop_token stop) mutable {
                serve_control_socket(
                    std::move(listener),
                    [&events](ControlRequest request) { return send_run_event(events, event_of(request)); },
                    std::move(stop));
            },
            {});
    }

    // Kept until shutdown; only "vobi calls" reads or writes it.
    const auto call_watch = std::make_shared<SharedCallWatch>();
    std::jthread calls = start_call_watch(events, call_watch, models.clock);
    append_log_line(models.support, "launch", {{"version", product_version}});
    // What a save killed with an earlier run left in the support folder.
    (void)remove_stale_temp_files(models.support);
    auto pump = start_diagnostics_pump(diagnostics.context, models.clock, diagnostics.crash_reporting,
                                       std::make_shared<const TelemetryTransport>(make_events_transport()));
    diagnostics_track_event(*pump, AppOpened{});

    const bool models_ready = all_models_ready(models.dirs);
    std::jthread models_fetch;
    if (!models_ready) models_fetch = start_models_fetch(events, executable);

    RunState state{
        .events = events,
        .paths = models,
        .words = kit::words::load_words(kit::words::kProductSet, kit::words::current_ui_language()),
        .diagnostics = std::move(pump),
        .update_config = update_config,
        .executable = std::move(executable),
        .models_ready = models_ready,
    };
    start_notes_model_download(state);
    queue_pending_meetings(state);
    launch_agent_server(state.paths.support, state.agent_server);

    auto [tray_requests, tray_receiver] = kit::audio::make_channel<TrayRequest>();
    TrayModel model{
        .id = std::string(vobi_application_id),
        .title = std::string(product_name),
        .tooltip = "Vobi - " + tray_status(state),
        .icon = draw_tray_icon(idle_mask),
        .rows = tray_rows(state),
        .on_action = std::make_shared<const TrayActionHandler>(TrayActionSender{.events = events}),
    };
    auto service = spawn_tray(std::move(model), std::move(tray_receiver));
    // Without a tray the threads started so far are stopped and joined as
    // they go out of scope.
    if (!service) return 1;  // the run state goes: the agent server stops, diagnostics end
    std::optional<TrayHandle> tray(TrayHandle{.requests = std::move(tray_requests), .service = std::move(*service)});

    std::jthread update_checks = start_engine_jthread(
        [events, support = models.support, update_config](std::stop_token stop) mutable {
            periodic_update_check(std::move(events), std::move(support), std::move(update_config), std::move(stop));
        },
        {});
    std::jthread lan_sync = spawn_lan_sync_service(models.support, models.clock);
    if (!background && !welcome_seen(models.support)) launch_window(models.support, "--welcome");
    refresh_tray(state, *tray);

    run_event_loop(state, *tray, receiver);

    // The socket first, so that "--quit" and a later start see this
    // instance gone at once; then the tray (its sender, then its thread),
    // the run state (agent server, notes download, diagnostics, its
    // sender), and the workers, each asked to stop and joined with the
    // children it runs ended and waited for.
    stop_and_join(control_server);
    stop_and_join(quit_signals);
    tray.reset();
    stop_and_join(calls);
    stop_and_join(models_fetch);
    stop_and_join(update_checks);
    stop_and_join(lan_sync);
    return 0;
}

}  // namespace vobi::app
