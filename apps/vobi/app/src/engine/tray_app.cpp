#include "vobi-app/engine/tray_app.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <variant>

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

// How the tray application ended; `start_asked` when a start came while
// it quit (its "open" reached a socket no longer read).
struct TrayEnd {
    int status = 0;
    bool start_asked = false;
};

// Whether an "open" is among the events the loop left unread.
bool open_left_unread(RunReceiver& receiver) {
    bool found = false;
    while (auto event = receiver.try_recv()) found = found || std::holds_alternative<OpenRequested>(*event);
    return found;
}

// A start that came while this engine quit was told that an engine runs:
// it is carried out now that this one has gone. An engine that started
// since opens the notes itself; otherwise the notes open and an engine is
// started in the background, as that start would have been.
void start_again(const fs::path& support, const fs::path& socket_path) {
    const kit::process::UniqueFd start_lock = lock_instance_start(socket_path);
    if (send_control_command_to(socket_path, "open")) return;
    launch_window(support, "--notes");
    const auto executable = running_executable();
    if (!executable) return;
    kit::process::Command command{.program = executable->string(), .args = {"--background"}};
    command.on_drop = kit::process::OnDrop::reap_in_background;
    if (!kit::process::spawn(command)) append_log_line(support, "launch", {{"failed", "start again"}});
}

TrayEnd run_tray(const AppModels& models, EngineDiagnostics diagnostics, bool background, UpdateConfig update_config,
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
        if (send_control_command_to(socket_path, "open")) return {};
        listener = bind_control_socket(socket_path);
    }
    use_engine_thread_stacks();

    auto [events, receiver] = make_run_channel();
    std::jthread quit_signals = watch_quit_signals([events] { return send_run_event(events, QuitRequested{}); });
    // Stopped and joined first at shutdown: the listener then closes and
    // removes the socket file, unless it is no longer its own (a new
    // engine started by an update may already listen there).
    std::jthread control_server;
    std::optional<ControlSocketFile> socket_file;
    if (listener) {
        socket_file = listener->file();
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
    if (!service) return {.status = 1};  // the run state goes: the agent server stops, diagnostics end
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
    // instance gone at once. Under the start lock the file goes: a start
    // either told this engine already (its word is whole on the socket and
    // read below) or finds the socket gone and becomes the engine itself.
    // The server then hands on what came, giving each connection the rest
    // of its time, without the lock: no start waits on its clients. Then
    // the tray (its sender, then its thread), the run state (agent server,
    // notes download, diagnostics, its sender), and the workers, each asked
    // to stop and joined with the children it runs ended and waited for.
    {
        const kit::process::UniqueFd start_lock = lock_instance_start(socket_path);
        if (socket_file) socket_file->remove();
        control_server.request_stop();
    }
    stop_and_join(control_server);
    const bool start_asked = open_left_unread(receiver);
    stop_and_join(quit_signals);
    tray.reset();
    stop_and_join(calls);
    stop_and_join(models_fetch);
    stop_and_join(update_checks);
    stop_and_join(lan_sync);
    return {.status = 0, .start_asked = start_asked};
}

}  // namespace

int run_tray_app(const AppModels& models, EngineDiagnostics diagnostics, bool background, UpdateConfig update_config,
                 std::optional<std::filesystem::path> executable) {
    const TrayEnd end = run_tray(models, std::move(diagnostics), background, std::move(update_config),
                                 std::move(executable));
    // Everything of this engine has ended, its socket, tray and sync
    // listener included: a new one starts cleanly.
    if (end.start_asked) start_again(models.support, control_socket_path());
    return end.status;
}

}  // namespace vobi::app
