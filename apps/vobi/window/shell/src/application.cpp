#include "vobi-window/shell/application.hpp"

#include <glib-unix.h>

#include <csignal>
#include <memory>
#include <stop_token>
#include <thread>

#include <kit-process/process.hpp>

namespace vobi::window {
namespace {

// SIGTERM (a logout), SIGINT (a Ctrl-C) and SIGHUP (a closed terminal),
// read on a thread of their own rather than in the GUI loop: a command may
// hold the GUI thread in a dialog it waits in (the save dialog of a command
// that runs there), and a quit must end that dialog too. The thread ends
// every such dialog at once, then asks the GUI thread to close every window
// as its close button would close it, after its page has saved what the
// user typed; the program ends with the last one.
class QuitSignals {
public:
    explicit QuitSignals(Shell& shell) : shell_(shell), context_(g_main_context_new()) {
        for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
            GSource* source = g_unix_signal_source_new(signal);
            g_source_set_callback(source, heard, this, nullptr);
            g_source_attach(source, context_);
            g_source_unref(source);
        }
        thread_ = std::jthread([this](const std::stop_token& stop) {
            kit::process::set_thread_name("quit signals");
            g_main_context_push_thread_default(context_);
            while (!stop.stop_requested()) g_main_context_iteration(context_, TRUE);
            g_main_context_pop_thread_default(context_);
        });
    }
    // On the GUI thread, while the shell is still there.
    ~QuitSignals() {
        thread_.request_stop();
        g_main_context_wakeup(context_);
        thread_.join();
        // A close asked for and not yet run finds no shell.
        target_->shell = nullptr;
        g_main_context_unref(context_);
    }
    QuitSignals(const QuitSignals&) = delete;
    QuitSignals& operator=(const QuitSignals&) = delete;

private:
    // What a close asked for from the signal thread acts on; GUI thread only.
    struct Target {
        Shell* shell;
    };

    static gboolean heard(gpointer data) {
        auto* self = static_cast<QuitSignals*>(data);
        self->shell_.end_every_dialog();
        g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, close_every_window,
                                   new std::shared_ptr<Target>(self->target_),
                                   [](gpointer held) { delete static_cast<std::shared_ptr<Target>*>(held); });
        return G_SOURCE_CONTINUE;
    }

    static gboolean close_every_window(gpointer held) {
        if (Shell* shell = (*static_cast<std::shared_ptr<Target>*>(held))->shell) shell->close_every_window();
        return G_SOURCE_REMOVE;
    }

    Shell& shell_;
    std::shared_ptr<Target> target_ = std::make_shared<Target>(Target{&shell_});
    GMainContext* context_;
    std::jthread thread_;
};

struct App {
    Vobi& state;
    WindowPage first;
    ShellOptions options;
    std::unique_ptr<Shell> shell;
    std::unique_ptr<QuitSignals> signals;
};

void on_startup(GApplication* application, gpointer data) {
    auto* app = static_cast<App*>(data);
    app->shell = std::make_unique<Shell>(app->state, GTK_APPLICATION(application), std::move(app->options));
    app->signals = std::make_unique<QuitSignals>(*app->shell);
}

void on_activate(GApplication*, gpointer data) {
    auto* app = static_cast<App*>(data);
    app->shell->open_window(app->first);
}

// The run-event handler: acts on the exit only.
void on_shutdown(GApplication*, gpointer data) {
    auto* app = static_cast<App*>(data);
    // Running commands end first (a rewrite, a share being written): they may
    // still record usage events. Then the diagnostics thread makes its last
    // pass, blocking the loop until it is done. A quit signal meanwhile
    // changes nothing.
    if (app->shell) app->shell->shutdown();
    (void)stop_window_diagnostics(app->state.diagnostics);
    app->signals.reset();
    app->shell.reset();
}

}  // namespace

int run_window_application(Vobi& state, const WindowPage& first, ShellOptions options) {
    App app{state, first, std::move(options), nullptr, nullptr};
    GtkApplication* application =
        gtk_application_new(std::string(window_application_id).c_str(), G_APPLICATION_NON_UNIQUE);
    g_signal_connect(application, "startup", G_CALLBACK(on_startup), &app);
    g_signal_connect(application, "activate", G_CALLBACK(on_activate), &app);
    g_signal_connect(application, "shutdown", G_CALLBACK(on_shutdown), &app);
    // The command line was read before; GApplication sees no arguments.
    const int status = g_application_run(G_APPLICATION(application), 0, nullptr);
    g_object_unref(application);
    return status;
}

}  // namespace vobi::window
