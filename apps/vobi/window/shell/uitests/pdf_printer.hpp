#pragma once
// A print service that writes PDF files without a dialog, through the
// printer GTK's file back end offers, on A4 paper.

#include <filesystem>
#include <string>

#include "vobi-window/shell/printing.hpp"

namespace uitest {

class PdfPrinter final : public vobi::window::PrintService {
public:
    // Prints through GTK's file back end only, for the whole process.
    explicit PdfPrinter(std::filesystem::path file) : file_(std::move(file)) {}
    bool print(WebKitWebView* view, GtkWindow* window, const vobi::window::PrintJob& job) override;

    // Written on the GUI thread as operations start and end.
    int started = 0;
    std::string offered;  // the file name the last print offered
    int finished = 0;
    std::string failure;  // the last failure's message

private:
    std::filesystem::path file_;
};

}  // namespace uitest
