#pragma once
// What the commands ask of the windows. The GTK shell implements it; the
// command-line driver and the tests use hosts without windows.

#include <stop_token>
#include <string_view>

#include "vobi-window/pages.hpp"

namespace vobi::window {

class WindowHost {
public:
    virtual ~WindowHost() = default;
    // `fit` for the window `label`: sizes it by fit_size and shows and focuses
    // every window that is still hidden. Called on the GUI thread.
    virtual void fit(std::string_view label, double height) = 0;
    // Opens `page`, or brings its window forward; callable from any thread,
    // returns before the window has opened. Errors are dropped.
    virtual void open_window(const WindowPage& page) = 0;
    // Closes the window `label` once the running command has replied; false
    // when no window of ours carries that label. Called on the GUI thread.
    // A host without windows has nothing to close.
    virtual bool close_window(std::string_view label) {
        (void)label;
        return true;
    }
    // Has the page of the window `label` printed, as it is laid out now (the
    // print dialog, where the user picks a printer or a PDF file). Callable
    // from any thread; returns once the GUI thread has taken the request or
    // refused it: true when a window of that label took it, which says
    // nothing of what the user did in the dialog. `file_name` is the name
    // the dialog offers for a PDF the user saves (in their documents
    // folder); empty for none. A host without windows prints nothing.
    virtual bool print_page(std::string_view label, std::string_view file_name = {}) {
        (void)label;
        (void)file_name;
        return false;
    }
    // Requested once the window `label` begins to close, by any road, or
    // the program is told to quit; already requested when no such window is
    // open. A command that waits for the user in a dialog it runs (a file
    // chooser) ends it then, as if the user had cancelled it. Callable from
    // any thread. A host without windows never requests it.
    virtual std::stop_token window_closing(std::string_view label) {
        (void)label;
        return {};
    }
};

// A host without windows: fit does nothing, pages are not opened.
class NoWindows final : public WindowHost {
public:
    void fit(std::string_view, double) override {}
    void open_window(const WindowPage&) override {}
};

}  // namespace vobi::window
