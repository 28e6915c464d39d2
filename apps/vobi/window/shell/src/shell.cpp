#include "vobi-window/shell/shell.hpp"

#include <libsoup/soup.h>
#include <vobi-core/records/log.hpp>

#include <condition_variable>
#include <filesystem>
#include <list>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

namespace vobi::window {
struct Shell::Impl {
    struct Window {
        GtkWindow* window = nullptr;
        WebKitWebView* view = nullptr;
        bool closing = false;
        // The close under way is one the page may hold back (the close
        // button): the window stays shown until the page has answered.
        bool may_stay = false;
        // The page's web process died and the page is being loaded again;
        // cleared once a load has finished.
        bool reloading = false;
    };
    // Handed to the per-view signal handlers; lives as long as the shell.
    struct ViewData {
        Impl* impl;
        std::string label;
    };

    // A print asked for from a task thread, waiting for the GUI thread.
    struct PrintRequest {
        std::string label;
        std::string file_name;
        std::optional<bool> answer;  // under the desk's mutex
    };
    // Shared with the posted requests, which may outlive the shell: at
    // shutdown every waiting request is refused, and later ones find the
    // desk closed.
    struct PrintDesk {
        std::mutex mutex;
        std::condition_variable answered;
        bool closed = false;
        std::list<std::shared_ptr<PrintRequest>> waiting;
    };

    Impl(Shell& owner, const Vobi& state, GtkApplication* app, ShellOptions options)
        : owner(owner),
          state(state),
          app(app),
          options(std::move(options)),
          dispatcher(&state, owner, runtime),
          print_service(this->options.print_service ? this->options.print_service
                                                    : std::make_shared<DialogPrintService>()) {}

    Shell& owner;
    const Vobi& state;
    GtkApplication* app;
    ShellOptions options;
    AsyncRuntime runtime;
    Dispatcher dispatcher;
    std::thread::id gui_thread = std::this_thread::get_id();
    WebKitWebContext* context = nullptr;
    std::map<std::string, Window, std::less<>> windows;
    std::list<ViewData> view_data;
    std::shared_ptr<PrintService> print_service;
    std::shared_ptr<PrintDesk> print_desk = std::make_shared<PrintDesk>();
    // Set by close_every_window: no window opens any more.
    bool quitting = false;
    // For each open window, what ends the dialogs its commands wait in (a
    // file chooser run as a child process): stopped as the window begins to
    // close. Read from task threads too, hence the mutex.
    std::mutex dialog_mutex;
    std::map<std::string, std::stop_source, std::less<>> dialog_stops;

    // Stops the dialogs of the window `label`, and with `gone` forgets the
    // window: later commands of that label find nobody to answer.
    void end_dialogs(std::string_view label, bool gone = false);

    void open_now(const WindowPage& page);
    void close_after_page(std::string_view label, bool may_stay);
    void closing_answered(std::string_view label, GtkWidget* widget, bool saved);
    bool print_now(std::string_view label, std::string_view file_name);
    void create(const WindowPage& page);
    void page_died(std::string_view label, WebKitWebView* view, WebKitWebProcessTerminationReason reason);
    void page_loaded(std::string_view label, WebKitWebView* view);
    void on_message(const ViewData& data, JSCValue* message, WebKitScriptMessageReply* reply);
};

namespace {

using Impl = Shell::Impl;

// --- the page scheme -----------------------------------------------------

void serve(WebKitURISchemeRequest* request, gpointer user_data) {
    auto* impl = static_cast<Impl*>(user_data);
    const std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    std::optional<Asset> asset;
    if (uri.starts_with(page_origin)) {
        const std::string_view path = webkit_uri_scheme_request_get_path(request);
        if (impl->options.extra_asset) asset = impl->options.extra_asset(path);
        if (!asset) asset = embedded_asset(path);
    }
    if (!asset) {
        GError* error =
            g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "vobi-window: no page file %s", std::string(uri).c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    GBytes* bytes = g_bytes_new(asset->bytes.data(), asset->bytes.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->bytes.size()));
    webkit_uri_scheme_response_set_content_type(response, asset->mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", std::string(content_security_policy).c_str());
    soup_message_headers_append(headers, "Content-Type", asset->mime.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// --- the lock-down of every view -------------------------------------------

gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                       gpointer user_data) {
    const auto* impl = static_cast<const Impl*>(user_data);
    switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
            WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
            const std::string_view uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            if (uri.starts_with(page_origin)) {
                webkit_policy_decision_use(decision);
            } else {
                webkit_policy_decision_ignore(decision);
                if (impl->options.on_refused) impl->options.on_refused(uri);
            }
            return TRUE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
            webkit_policy_decision_ignore(decision);
            if (impl->options.on_refused) impl->options.on_refused("new window");
            return TRUE;
        }
        default:
            return FALSE;
    }
}

GtkWidget* refuse_new_view(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean deny_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    webkit_permission_request_deny(request);
    return TRUE;
}

gboolean no_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) { return TRUE; }

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer user_data) {
    const auto* data = static_cast<const Shell::Impl::ViewData*>(user_data);
    data->impl->page_died(data->label, view, reason);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer user_data) {
    const auto* data = static_cast<const Shell::Impl::ViewData*>(user_data);
    if (event == WEBKIT_LOAD_FINISHED) data->impl->page_loaded(data->label, view);
}

std::string_view termination_text(WebKitWebProcessTerminationReason reason) {
    switch (reason) {
        case WEBKIT_WEB_PROCESS_CRASHED:
            return "crashed";
        case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
            return "exceeded its memory limit";
        case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
            return "ended";
    }
    return "ended";
}

// --- replies ---------------------------------------------------------------

struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    CommandReply value;
    // Who asked, for the log of a failure.
    std::filesystem::path support;
    std::string label;
    std::string command;
};

// Every reply reaches its page here, so every failure is logged here, once.
void deliver(PendingReply* pending) {
    if (pending->value) {
        JSCValue* text = jsc_value_new_string(pending->context, pending->value->c_str());
        webkit_script_message_reply_return_value(pending->reply, text);
        g_object_unref(text);
    } else {
        log_command_failure(pending->support, pending->label, pending->command, pending->value.error());
        webkit_script_message_reply_return_error_message(pending->reply, pending->value.error().c_str());
    }
    webkit_script_message_reply_unref(pending->reply);
    g_object_unref(pending->context);
    delete pending;
}

gboolean deliver_on_gui(gpointer data) {
    deliver(static_cast<PendingReply*>(data));
    return G_SOURCE_REMOVE;
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer user_data) {
    const auto* data = static_cast<const Impl::ViewData*>(user_data);
    data->impl->on_message(*data, message, reply);
    return TRUE;
}

// --- windows ---------------------------------------------------------------

struct Fallback {
    GWeakRef window;
};

// Marks a window whose page is being told that it closes: it is hidden and
// never shown again.
constexpr const char* closing_mark = "vobi-closing";

bool is_closing(GtkWidget* widget) { return g_object_get_data(G_OBJECT(widget), closing_mark) != nullptr; }

gboolean show_if_still_hidden(gpointer user_data) {
    auto* fallback = static_cast<Fallback*>(user_data);
    if (auto* widget = static_cast<GtkWidget*>(g_weak_ref_get(&fallback->window))) {
        if (!gtk_widget_get_visible(widget) && !is_closing(widget)) gtk_widget_show(widget);
        g_object_unref(widget);
    }
    return G_SOURCE_REMOVE;
}

void free_fallback(gpointer user_data) {
    auto* fallback = static_cast<Fallback*>(user_data);
    g_weak_ref_clear(&fallback->window);
    delete fallback;
}

void without_maximise(GtkWidget* widget, gpointer) {
    if (GdkWindow* gdk = gtk_widget_get_window(widget)) {
        // GDK_FUNC_ALL with others set means every function but those.
        gdk_window_set_functions(gdk, static_cast<GdkWMFunction>(GDK_FUNC_ALL | GDK_FUNC_MAXIMIZE));
    }
}

struct Forget {
    Impl* impl;
    std::string label;
};

void forget_window(GtkWidget*, gpointer user_data) {
    auto* forget = static_cast<Forget*>(user_data);
    forget->impl->end_dialogs(forget->label, true);
    forget->impl->windows.erase(forget->label);
}

// The dialogs a window runs in a loop of their own (the print dialog) are
// transient for it, and those a dialog runs for it. Each is answered with
// cancel, the innermost first: left open, one would outlive the window with
// its page gone, and its loop would keep the program running.
void cancel_dialogs_of(GtkWindow* window) {
    GList* toplevels = gtk_window_list_toplevels();
    g_list_foreach(toplevels, reinterpret_cast<GFunc>(+[](gpointer widget, gpointer) { g_object_ref(widget); }),
                   nullptr);
    for (GList* it = toplevels; it != nullptr; it = it->next) {
        auto* top = GTK_WINDOW(it->data);
        if (top == window || gtk_window_get_transient_for(top) != window) continue;
        cancel_dialogs_of(top);
        if (GTK_IS_DIALOG(top) && gtk_widget_get_visible(GTK_WIDGET(top))) {
            gtk_dialog_response(GTK_DIALOG(top), GTK_RESPONSE_CANCEL);
        }
    }
    g_list_free_full(toplevels, g_object_unref);
}

void free_forget(gpointer user_data, GClosure*) { delete static_cast<Forget*>(user_data); }

struct OpenRequest {
    Impl* impl;
    WindowPage page;
};

gboolean open_on_gui(gpointer user_data) {
    auto* request = static_cast<OpenRequest*>(user_data);
    request->impl->open_now(request->page);
    if (request->impl->app != nullptr) g_application_release(G_APPLICATION(request->impl->app));
    delete request;
    return G_SOURCE_REMOVE;
}

struct CloseRequest {
    Impl* impl;
    std::string label;
};

gboolean close_on_gui(gpointer user_data) {
    auto* request = static_cast<CloseRequest*>(user_data);
    request->impl->close_after_page(request->label, false);
    delete request;
    return G_SOURCE_REMOVE;
}

// A window being closed: it goes when its page has answered "closing" (or
// stays, when the page answers that what the user typed could not be saved
// and the close may be held back) or when the bound passes, whichever comes
// first. Held by the page's answer and by the bound's timer; the window
// itself only weakly, since the shell may destroy it meanwhile (and with it
// every window: `impl` is used only while the window is there).
struct ClosingWindow {
    GWeakRef window;
    Impl* impl = nullptr;
    std::string label;
    guint bound = 0;
    int holders = 2;
};

void release_closing(gpointer data) {
    auto* closing = static_cast<ClosingWindow*>(data);
    if (--closing->holders > 0) return;
    g_weak_ref_clear(&closing->window);
    delete closing;
}

void destroy_closing(ClosingWindow* closing) {
    if (auto* widget = static_cast<GtkWidget*>(g_weak_ref_get(&closing->window))) {
        gtk_widget_destroy(widget);
        g_object_unref(widget);
    }
}

void page_answered_closing(GObject* source, GAsyncResult* result, gpointer data) {
    auto* closing = static_cast<ClosingWindow*>(data);
    // Only a plain false holds the window: any other answer (a page without
    // the event fails the call, a web process gone) means the page has had
    // its turn.
    bool saved = true;
    GError* error = nullptr;
    if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error)) {
        saved = !jsc_value_is_boolean(value) || jsc_value_to_boolean(value) != FALSE;
        g_object_unref(value);
    }
    if (error != nullptr) g_error_free(error);
    if (const guint bound = std::exchange(closing->bound, 0U); bound != 0) g_source_remove(bound);
    if (auto* widget = static_cast<GtkWidget*>(g_weak_ref_get(&closing->window))) {
        closing->impl->closing_answered(closing->label, widget, saved);
        g_object_unref(widget);
    }
    release_closing(closing);
}

gboolean closing_bound_passed(gpointer data) {
    auto* closing = static_cast<ClosingWindow*>(data);
    closing->bound = 0;
    destroy_closing(closing);
    return G_SOURCE_REMOVE;
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer user_data) {
    const auto* forget = static_cast<const Forget*>(user_data);
    forget->impl->close_after_page(forget->label, true);
    return TRUE;
}

std::string json_string(std::string_view text) { return nlohmann::json(std::string(text)).dump(); }

struct PrintHandOver {
    Impl* impl;  // valid while the desk is open
    std::shared_ptr<Impl::PrintDesk> desk;
    std::shared_ptr<Impl::PrintRequest> request;
};

gboolean print_on_gui(gpointer data) {
    auto* hand_over = static_cast<PrintHandOver*>(data);
    Impl::PrintDesk& desk = *hand_over->desk;
    {
        const std::lock_guard lock(desk.mutex);
        if (desk.closed || hand_over->request->answer) return G_SOURCE_REMOVE;
    }
    // The desk closes only on this thread, so the shell is still there.
    const bool taken = hand_over->impl->print_now(hand_over->request->label, hand_over->request->file_name);
    {
        const std::lock_guard lock(desk.mutex);
        hand_over->request->answer = taken;
        desk.waiting.remove(hand_over->request);
    }
    desk.answered.notify_all();
    return G_SOURCE_REMOVE;
}

void free_hand_over(gpointer data) { delete static_cast<PrintHandOver*>(data); }

}  // namespace

void Impl::on_message(const ViewData& data, JSCValue* message, WebKitScriptMessageReply* reply) {
    std::string name;
    std::string args = "{}";
    if (jsc_value_is_object(message)) {
        JSCValue* cmd = jsc_value_object_get_property(message, "cmd");
        if (jsc_value_is_string(cmd)) {
            // The name's bytes with their length: a NUL inside it is part of
            // the name (which then matches no command), not its end.
            GBytes* bytes = jsc_value_to_string_as_bytes(cmd);
            gsize size = 0;
            const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
            if (data != nullptr) name.assign(data, size);
            g_bytes_unref(bytes);
        }
        g_object_unref(cmd);
        JSCValue* value = jsc_value_object_get_property(message, "args");
        gchar* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
        args = json != nullptr ? json : "";
        g_free(json);
        g_object_unref(value);
    }
    if (options.on_call) options.on_call(data.label, name);
    auto* pending = new PendingReply{webkit_script_message_reply_ref(reply),
                                     JSC_CONTEXT(g_object_ref(jsc_value_get_context(message))),
                                     {},
                                     state.support,
                                     data.label,
                                     name};
    const std::thread::id gui = gui_thread;
    const bool handled = dispatcher.dispatch(name, std::move(args), data.label, [pending, gui](CommandReply value) {
        pending->value = std::move(value);
        if (std::this_thread::get_id() == gui) {
            deliver(pending);
        } else {
            g_idle_add(deliver_on_gui, pending);
        }
    });
    if (!handled) {
        pending->value = std::unexpected(unknown_command_text(name));
        deliver(pending);
    }
}

void Impl::open_now(const WindowPage& page) {
    if (quitting) return;
    const std::string_view label = window_label(page);
    if (const auto found = windows.find(label); found != windows.end()) {
        // Closing already: it goes, and the window asked for is not opened
        // under its label meanwhile.
        if (found->second.closing) return;
        GtkWindow* window = found->second.window;
        gtk_window_deiconify(window);
        gtk_widget_show(GTK_WIDGET(window));
        gtk_window_present(window);
        if (page.kind == WindowPage::Kind::notes && page.call) {
            owner.send_event(label_notes, "pick", json_string(*page.call));
        } else if (page.kind == WindowPage::Kind::people) {
            owner.send_event(label_notes, "people", "null");
        }
        return;
    }
    create(page);
}

// The page is told that its window closes, so that it saves what the user
// typed, and the window goes once it has answered. A page that does not
// answer (a busy or hung web process) holds it for close_wait_seconds at
// most; one whose web process is gone fails the call at once. A close the
// page may hold back (`may_stay`: the close button) leaves the window shown
// meanwhile, and a page that answers that what the user typed could not be
// saved keeps it open (the page lets the next close go whatever happens).
// Any other close (a signal, a page's own command) hides the window at once:
// the user sees it close, and it goes whatever the page answers.
void Impl::close_after_page(std::string_view label, bool may_stay) {
    const auto found = windows.find(label);
    if (found == windows.end()) return;
    Window& entry = found->second;
    const auto hide = [&] {
        g_object_set_data(G_OBJECT(entry.window), closing_mark, GINT_TO_POINTER(1));
        gtk_widget_hide(GTK_WIDGET(entry.window));
    };
    if (entry.closing) {
        // A close that must go while one that may be held back waits for
        // the page: the page's answer no longer holds the window.
        if (!may_stay && entry.may_stay) {
            entry.may_stay = false;
            hide();
        }
        return;
    }
    entry.closing = true;
    entry.may_stay = may_stay;
    // Its dialogs first: a dialog's loop holds this call until it returns,
    // and the page is told nothing while it waits for the user.
    end_dialogs(label);
    cancel_dialogs_of(entry.window);
    if (!may_stay) hide();
    auto* closing = new ClosingWindow{};
    g_weak_ref_init(&closing->window, entry.window);
    closing->impl = this;
    closing->label = std::string(label);
    closing->bound = g_timeout_add_full(G_PRIORITY_DEFAULT, close_wait_seconds * 1000, closing_bound_passed, closing,
                                        release_closing);
    webkit_web_view_call_async_javascript_function(entry.view, "return vobiEvents.emit('closing', 'null');", -1,
                                                   nullptr, nullptr, nullptr, nullptr, page_answered_closing, closing);
}

// A window kept open takes dialogs again (the close had ended them).
void Impl::closing_answered(std::string_view label, GtkWidget* widget, bool saved) {
    const auto found = windows.find(label);
    if (!saved && !quitting && found != windows.end() && GTK_WIDGET(found->second.window) == widget &&
        found->second.may_stay) {
        found->second.closing = false;
        found->second.may_stay = false;
        {
            const std::lock_guard lock(dialog_mutex);
            dialog_stops.insert_or_assign(std::string(label), std::stop_source{});
        }
        gtk_window_present(found->second.window);
        return;
    }
    gtk_widget_destroy(widget);
}

void Impl::end_dialogs(std::string_view label, bool gone) {
    const std::lock_guard lock(dialog_mutex);
    const auto found = dialog_stops.find(label);
    if (found == dialog_stops.end()) return;
    found->second.request_stop();
    if (gone) dialog_stops.erase(found);
}

// A page whose web process died keeps its last picture and takes no input:
// it is loaded again at the address it had, which names the call or tab it
// showed (the page keeps it up to date); what the user typed there was saved
// at their last pause. A window being closed is not loaded again: its page
// can no longer answer, so it goes at once. A page that dies again before
// its new load has finished would only die for ever: its window is closed,
// as its close button closes it.
void Impl::page_died(std::string_view label, WebKitWebView* view, WebKitWebProcessTerminationReason reason) {
    const auto found = windows.find(label);
    if (found == windows.end() || found->second.view != view) return;
    Window& entry = found->second;
    const gchar* uri = webkit_web_view_get_uri(view);
    std::string_view address = uri != nullptr ? uri : "";
    if (address.starts_with(page_origin)) address.remove_prefix(page_origin.size());
    const std::string_view why = termination_text(reason);
    if (entry.closing) {
        append_log_line(state.support, "window", {{"page", label}, {"web process", why}, {"closing", address}});
        return;
    }
    if (entry.reloading) {
        append_log_line(state.support, "window",
                        {{"page", label}, {"web process", why}, {"closing", "died again while loading"}});
        owner.close_window(label);
        return;
    }
    append_log_line(state.support, "window", {{"page", label}, {"web process", why}, {"reloading", address}});
    entry.reloading = true;
    webkit_web_view_reload(view);
}

void Impl::page_loaded(std::string_view label, WebKitWebView* view) {
    const auto found = windows.find(label);
    if (found != windows.end() && found->second.view == view) found->second.reloading = false;
}

bool Impl::print_now(std::string_view label, std::string_view file_name) {
    const auto found = windows.find(label);
    if (found == windows.end()) return false;
    return print_service->print(found->second.view, found->second.window, PrintJob{std::string(file_name)});
}

void Impl::create(const WindowPage& page) {
    const WindowGeometry geometry = window_geometry(page);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "vobi", nullptr);
    ViewData& data = view_data.emplace_back(ViewData{this, std::string(geometry.label)});
    g_signal_connect(content, "script-message-with-reply-received::vobi", G_CALLBACK(on_script_message), &data);
    if (!options.user_script.empty()) {
        WebKitUserScript* script =
            webkit_user_script_new(options.user_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
    }

    auto* view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_modal_dialogs(settings, FALSE);
    g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), this);
    g_signal_connect(view, "create", G_CALLBACK(refuse_new_view), nullptr);
    g_signal_connect(view, "permission-request", G_CALLBACK(deny_permission), nullptr);
    g_signal_connect(view, "context-menu", G_CALLBACK(no_context_menu), nullptr);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &data);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &data);

    auto* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window, std::string(window_title).c_str());
    gtk_window_set_role(window, std::string(geometry.label).c_str());
    gtk_window_set_default_size(window, geometry.width, geometry.height);
    if (geometry.min_width && geometry.min_height) {
        GdkGeometry hints{};
        hints.min_width = *geometry.min_width;
        hints.min_height = *geometry.min_height;
        gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    if (!geometry.maximisable) g_signal_connect(window, "realize", G_CALLBACK(without_maximise), nullptr);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show(GTK_WIDGET(view));
    if (app != nullptr) gtk_application_add_window(app, window);
    g_signal_connect_data(window, "destroy", G_CALLBACK(forget_window), new Forget{this, std::string(geometry.label)},
                          free_forget, GConnectFlags{});
    // The close button (the window manager's WM_DELETE_WINDOW) closes
    // through the page, as every other road does.
    g_signal_connect_data(window, "delete-event", G_CALLBACK(on_delete_event),
                          new Forget{this, std::string(geometry.label)}, free_forget, GConnectFlags{});
    windows[std::string(geometry.label)] = Window{window, view};
    {
        const std::lock_guard lock(dialog_mutex);
        dialog_stops.insert_or_assign(std::string(geometry.label), std::stop_source{});
    }

    const std::string url = std::string(page_origin) + page_url_path(page, state.theme);
    webkit_web_view_load_uri(view, url.c_str());

    auto* fallback = new Fallback{};
    g_weak_ref_init(&fallback->window, window);
    // Milliseconds, not g_timeout_add_seconds: that one rounds to whole-second
    // ticks and may fire almost a second early.
    g_timeout_add_full(G_PRIORITY_DEFAULT, show_fallback_seconds * 1000, show_if_still_hidden, fallback, free_fallback);
}

Shell::Shell(const Vobi& state, GtkApplication* app, ShellOptions options)
    : impl_(std::make_unique<Impl>(*this, state, app, std::move(options))) {
    impl_->context = webkit_web_context_new_ephemeral();
    webkit_web_context_set_cache_model(impl_->context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    const std::string scheme(page_scheme);
    webkit_web_context_register_uri_scheme(impl_->context, scheme.c_str(), serve, impl_.get(), nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl_->context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    if (state.theme != WindowTheme::none) {
        g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
                     state.theme == WindowTheme::dark ? TRUE : FALSE, nullptr);
    }
}

Shell::~Shell() {
    shutdown();
    while (!impl_->windows.empty()) gtk_widget_destroy(GTK_WIDGET(impl_->windows.begin()->second.window));
    g_object_unref(impl_->context);
}

void Shell::open_window(const WindowPage& page) {
    // Always through the loop, also on the GUI thread: the caller returns
    // before the window has opened. The application is held meanwhile, so a
    // start-up without windows yet does not end it.
    if (impl_->app != nullptr) g_application_hold(G_APPLICATION(impl_->app));
    g_idle_add(open_on_gui, new OpenRequest{impl_.get(), page});
}

void Shell::fit(std::string_view label, double height) {
    if (const auto size = fit_size(label, height); size) {
        if (GtkWindow* window = this->window(label)) {
            gtk_window_set_geometry_hints(window, nullptr, nullptr, GdkWindowHints{});
            gtk_window_resize(window, size->width, size->height);
            GdkGeometry hints{};
            hints.min_width = size->width;
            hints.min_height = size->min_height;
            hints.max_width = size->width;
            hints.max_height = size->max_height;
            gtk_window_set_geometry_hints(window, nullptr, &hints,
                                          static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
        }
    }
    for (const auto& [_, entry] : impl_->windows) {
        if (!entry.closing && !gtk_widget_get_visible(GTK_WIDGET(entry.window))) {
            gtk_widget_show(GTK_WIDGET(entry.window));
            gtk_window_present(entry.window);
        }
    }
}

bool Shell::close_window(std::string_view label) {
    if (window(label) == nullptr) return false;
    g_idle_add(close_on_gui, new CloseRequest{impl_.get(), std::string(label)});
    return true;
}

void Shell::close_every_window() {
    impl_->quitting = true;
    std::vector<std::string> labels;
    for (const auto& [label, _] : impl_->windows) labels.push_back(label);
    for (const std::string& label : labels) impl_->close_after_page(label, false);
}

std::stop_token Shell::window_closing(std::string_view label) {
    const std::lock_guard lock(impl_->dialog_mutex);
    if (const auto found = impl_->dialog_stops.find(label); found != impl_->dialog_stops.end()) {
        return found->second.get_token();
    }
    // No window of that label (any more): nobody is there to answer.
    std::stop_source gone;
    gone.request_stop();
    return gone.get_token();
}

void Shell::end_every_dialog() {
    const std::lock_guard lock(impl_->dialog_mutex);
    for (auto& [_, stop] : impl_->dialog_stops) stop.request_stop();
}

GtkWindow* Shell::window(std::string_view label) const {
    const auto found = impl_->windows.find(label);
    return found == impl_->windows.end() ? nullptr : found->second.window;
}

WebKitWebView* Shell::web_view(std::string_view label) const {
    const auto found = impl_->windows.find(label);
    return found == impl_->windows.end() ? nullptr : found->second.view;
}

void Shell::send_event(std::string_view label, std::string_view name, std::string_view payload_json) {
    WebKitWebView* view = web_view(label);
    if (view == nullptr) return;
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&builder, "{sv}", "name", g_variant_new_string(std::string(name).c_str()));
    g_variant_builder_add(&builder, "{sv}", "payload", g_variant_new_string(std::string(payload_json).c_str()));
    webkit_web_view_call_async_javascript_function(view, "return vobiEvents.emit(name, payload);", -1,
                                                   g_variant_builder_end(&builder), nullptr, nullptr, nullptr, nullptr,
                                                   nullptr);
}

bool Shell::print_page(std::string_view label, std::string_view file_name) {
    // The caller's own hold on the desk: a thread other than a command's
    // may still be waiting here when the shell goes.
    const std::shared_ptr<Impl::PrintDesk> held = impl_->print_desk;
    Impl::PrintDesk& desk = *held;
    if (std::this_thread::get_id() == impl_->gui_thread) {
        {
            const std::lock_guard lock(desk.mutex);
            if (desk.closed) return false;
        }
        return impl_->print_now(label, file_name);
    }
    auto request = std::make_shared<Impl::PrintRequest>(
        Impl::PrintRequest{std::string(label), std::string(file_name), std::nullopt});
    {
        const std::lock_guard lock(desk.mutex);
        if (desk.closed) return false;
        desk.waiting.push_back(request);
    }
    g_idle_add_full(G_PRIORITY_DEFAULT, print_on_gui, new PrintHandOver{impl_.get(), held, request}, free_hand_over);
    std::unique_lock lock(desk.mutex);
    desk.answered.wait(lock, [&] { return request->answer.has_value(); });
    return *request->answer;
}

void Shell::shutdown() {
    // Tasks waiting for a print or for the user in a dialog are answered
    // first: the loop that would have served them is about to wait for
    // those very tasks.
    end_every_dialog();
    Impl::PrintDesk& desk = *impl_->print_desk;
    {
        const std::lock_guard lock(desk.mutex);
        desk.closed = true;
        for (const auto& request : desk.waiting) request->answer = false;
        desk.waiting.clear();
    }
    desk.answered.notify_all();
    impl_->runtime.wait_all();
}

}  // namespace vobi::window
