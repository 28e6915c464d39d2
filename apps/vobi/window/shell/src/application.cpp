#include "vobi-window/shell/application.hpp"

#include <glib-unix.h>

#include <array>
#include <csignal>

namespace vobi::window {
namespace {

struct App {
    Vobi& state;
    WindowPage first;
    ShellOptions options;
    std::unique_ptr<Shell> shell;
};

void on_startup(GApplication* application, gpointer data) {
    auto* app = static_cast<App*>(data);
    app->shell = std::make_unique<Shell>(app->state, GTK_APPLICATION(application), std::move(app->options));
}

void on_activate(GApplication*, gpointer data) {
    auto* app = static_cast<App*>(data);
    app->shell->open_window(app->first);
}

// A logout's SIGTERM, a Ctrl-C or a closed terminal, read in the loop: every
// window closes as its close button would close it, after its page has saved
// what the user typed, and the program ends with the last one.
gboolean on_quit_signal(gpointer data) {
    auto* app = static_cast<App*>(data);
    if (app->shell) app->shell->close_every_window();
    return G_SOURCE_CONTINUE;
}

// The run-event handler: acts on the exit only.
void on_shutdown(GApplication*, gpointer data) {
    auto* app = static_cast<App*>(data);
    // Running commands end first (a rewrite, a share being written): they may
    // still record usage events. Then the diagnostics thread makes its last
    // pass, blocking the loop until it is done.
    if (app->shell) app->shell->shutdown();
    (void)stop_window_diagnostics(app->state.diagnostics);
    app->shell.reset();
}

}  // namespace

int run_window_application(Vobi& state, const WindowPage& first, ShellOptions options) {
    App app{state, first, std::move(options), nullptr};
    GtkApplication* application =
        gtk_application_new(std::string(window_application_id).c_str(), G_APPLICATION_NON_UNIQUE);
    g_signal_connect(application, "startup", G_CALLBACK(on_startup), &app);
    g_signal_connect(application, "activate", G_CALLBACK(on_activate), &app);
    g_signal_connect(application, "shutdown", G_CALLBACK(on_shutdown), &app);
    std::array<guint, 3> signals{};
    const std::array<int, 3> quit_signals{SIGTERM, SIGINT, SIGHUP};
    for (std::size_t i = 0; i < quit_signals.size(); ++i) signals[i] = g_unix_signal_add(quit_signals[i], on_quit_signal, &app);
    // The command line was read before; GApplication sees no arguments.
    const int status = g_application_run(G_APPLICATION(application), 0, nullptr);
    for (const guint source : signals) g_source_remove(source);
    g_object_unref(application);
    return status;
}

}  // namespace vobi::window
