#include "vobi-window/shell/printing.hpp"

namespace vobi::window {
namespace {

struct DialogRequest {
    WebKitPrintOperation* operation;
    GWeakRef window;
};

void release_operation(WebKitPrintOperation* operation, gpointer) { g_object_unref(operation); }

gboolean run_dialog(gpointer data) {
    auto* request = static_cast<DialogRequest*>(data);
    // A window closed meanwhile, or hidden as it closes, has nothing left to
    // print: a dialog opened now would outlive it.
    if (auto* window = static_cast<GtkWindow*>(g_weak_ref_get(&request->window))) {
        if (!gtk_widget_get_visible(GTK_WIDGET(window))) {
            g_object_unref(window);
            return G_SOURCE_REMOVE;
        }
        const WebKitPrintOperationResponse response = webkit_print_operation_run_dialog(request->operation, window);
        g_object_unref(window);
        if (response == WEBKIT_PRINT_OPERATION_RESPONSE_PRINT) {
            // Printing goes on after the dialog; the operation lives until
            // it has finished (a failure is followed by "finished" too).
            g_signal_connect(g_object_ref(request->operation), "finished", G_CALLBACK(release_operation), nullptr);
        }
    }
    return G_SOURCE_REMOVE;
}

void free_request(gpointer data) {
    auto* request = static_cast<DialogRequest*>(data);
    g_object_unref(request->operation);
    g_weak_ref_clear(&request->window);
    delete request;
}

}  // namespace

const char* file_printer_name() {
    // The file back end names its printer with GTK's own translation of
    // these words, and the dialog finds a printer by that name.
    return g_dgettext("gtk30", "Print to File");
}

std::filesystem::path offered_print_file(const std::filesystem::path& documents, std::string_view file_name) {
    if (file_name.empty()) return {};
    std::string safe(file_name);
    for (char& c : safe) {
        if (c == '/') c = '-';
    }
    if (safe.front() == '.') safe.front() = '_';
    return documents / safe;
}

bool DialogPrintService::print(WebKitWebView* view, GtkWindow* window, const PrintJob& job) {
    auto* request = new DialogRequest{webkit_print_operation_new(view), {}};
    const char* documents = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS);
    const std::filesystem::path file =
        offered_print_file(documents != nullptr ? documents : g_get_home_dir(), job.file_name);
    if (!file.empty()) {
        // The dialog opens on GTK's file printer, writing a PDF under this
        // name, so that Print works at once on a machine with no printer;
        // the user may still pick another printer, folder or name.
        GtkPrintSettings* settings = gtk_print_settings_new();
        gtk_print_settings_set_printer(settings, file_printer_name());
        if (gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr)) {
            gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_URI, uri);
            g_free(uri);
        }
        if (gchar* folder = g_filename_to_uri(file.parent_path().c_str(), nullptr, nullptr)) {
            gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_DIR, folder);
            g_free(folder);
        }
        gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_BASENAME, file.stem().c_str());
        gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
        webkit_print_operation_set_print_settings(request->operation, settings);
        g_object_unref(settings);
    }
    g_weak_ref_init(&request->window, window);
    g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, run_dialog, request, free_request);
    return true;
}

}  // namespace vobi::window
