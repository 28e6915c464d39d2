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
    // A window closed meanwhile has nothing left to print.
    if (auto* window = static_cast<GtkWindow*>(g_weak_ref_get(&request->window))) {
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

bool DialogPrintService::print(WebKitWebView* view, GtkWindow* window) {
    auto* request = new DialogRequest{webkit_print_operation_new(view), {}};
    g_weak_ref_init(&request->window, window);
    g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, run_dialog, request, free_request);
    return true;
}

}  // namespace vobi::window
