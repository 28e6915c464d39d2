#pragma once
// Printing a window's page. A command asks the shell from its task thread
// (WindowHost::print_page); the request crosses to the GUI thread, where a
// print service takes the window's web view.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace vobi::window {

class PrintService {
public:
    virtual ~PrintService() = default;
    // Starts printing what `view` shows, `window` being its window. GUI
    // thread only; never waits for the user. False when printing could not
    // be started.
    virtual bool print(WebKitWebView* view, GtkWindow* window) = 0;
};

// The platform's print dialog, where the user picks a printer or a PDF
// file. The dialog runs a loop of its own until it closes, so it is opened
// from the main loop once the request has been answered, never inside it.
class DialogPrintService final : public PrintService {
public:
    bool print(WebKitWebView* view, GtkWindow* window) override;
};

}  // namespace vobi::window
