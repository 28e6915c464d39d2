#pragma once
// Printing a window's page. A command asks the shell from its task thread
// (WindowHost::print_page); the request crosses to the GUI thread, where a
// print service takes the window's web view.

#include <filesystem>
#include <string>
#include <string_view>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace vobi::window {

// What a print asks beside the page.
struct PrintJob {
    std::string file_name;  // offered for a PDF saved from the dialog; empty for none
};

class PrintService {
public:
    virtual ~PrintService() = default;
    // Starts printing what `view` shows, `window` being its window. GUI
    // thread only; never waits for the user. False when printing could not
    // be started.
    virtual bool print(WebKitWebView* view, GtkWindow* window, const PrintJob& job) = 0;
};

// The platform's print dialog, where the user picks a printer or a PDF
// file. The dialog runs a loop of its own until it closes, so it is opened
// from the main loop once the request has been answered, never inside it.
// A job with a file name opens on the file printer, offering a PDF under
// that name in the user's documents folder (their home folder when the
// desktop names none), not in the program's working folder. The dialog is
// transient for the window, which answers it with cancel before it closes;
// one whose window was hidden as it closes before the dialog came up is not
// opened.
class DialogPrintService final : public PrintService {
public:
    bool print(WebKitWebView* view, GtkWindow* window, const PrintJob& job) override;
};

// The name of GTK's "Print to File" printer in the user's language.
const char* file_printer_name();

// <documents>/<file name>, with a name that cannot leave the folder ("/"
// and a leading "." replaced); "" for an empty name.
std::filesystem::path offered_print_file(const std::filesystem::path& documents, std::string_view file_name);

}  // namespace vobi::window
