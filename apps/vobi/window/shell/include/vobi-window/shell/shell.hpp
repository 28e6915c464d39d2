#pragma once
// The GTK shell: the three windows with one web view each, the page scheme,
// the bridge from the pages to the dispatcher, and the events back. Every
// window operation runs on the GUI thread; open_window may be called from
// any thread.

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "vobi-window/dispatcher.hpp"
#include "vobi-window/shell/assets.hpp"
#include "vobi-window/shell/printing.hpp"
#include "vobi-window/state.hpp"
#include "vobi-window/window_host.hpp"

namespace vobi::window {

// The window program's own reverse-domain identifier, distinct from the
// engine's.
inline constexpr std::string_view window_application_id = "app.vobi.VobiWindow";

// The seconds after which a window whose page never asked to be shown is
// shown anyway.
inline constexpr unsigned show_fallback_seconds = 3;

// The seconds a closing window waits at most for its page to have saved what
// the user typed.
inline constexpr unsigned close_wait_seconds = 10;

struct ShellOptions {
    // Files served before the embedded ones; the tests add pages of their own
    // and replace scripts.
    std::function<std::optional<Asset>(std::string_view path)> extra_asset;
    // A script run at document start in every page (the tests watch for
    // policy violations with it).
    std::string user_script;
    // Told on the GUI thread of every page call before it is dispatched.
    std::function<void(std::string_view label, std::string_view name)> on_call;
    // Told of every navigation refused (its URI, or "new window").
    std::function<void(std::string_view uri)> on_refused;
    // Where printed pages go; the print dialog when none is given (the
    // tests print to files).
    std::shared_ptr<PrintService> print_service;
};

class Shell final : public WindowHost {
public:
    // `app` may be null (the tests run windows without an application).
    Shell(const Vobi& state, GtkApplication* app, ShellOptions options = {});
    ~Shell() override;
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    void open_window(const WindowPage& page) override;
    void fit(std::string_view label, double height) override;
    // Closes the window once the loop is back, after the running command
    // has replied to its page, as every close does: the page is told
    // ("closing") and saves what the user typed, then the window goes (at
    // the latest after close_wait_seconds). Hidden meanwhile.
    bool close_window(std::string_view label) override;
    // Closes every window so, and opens none from now on (a quit, a logout).
    // Every close first answers the dialogs its window runs with cancel:
    // the print dialog, and the file choosers its commands wait in.
    void close_every_window();
    std::stop_token window_closing(std::string_view label) override;
    // Ends every file chooser a command waits in, as a cancel. Callable from
    // any thread: a quit signal is read while a command holds the GUI thread
    // in such a dialog.
    void end_every_dialog();
    bool print_page(std::string_view label, std::string_view file_name = {}) override;

    // GUI thread only. Null when no window of that label is open.
    GtkWindow* window(std::string_view label) const;
    WebKitWebView* web_view(std::string_view label) const;

    // Sends the event `name` with its payload (JSON text) to the page of
    // `label`, as arguments of a fixed function call.
    void send_event(std::string_view label, std::string_view name, std::string_view payload_json);

    // Refuses the prints still waiting and every later one, then waits for
    // every running asynchronous command.
    void shutdown();

    struct Impl;  // the GTK side, in shell.cpp

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace vobi::window
