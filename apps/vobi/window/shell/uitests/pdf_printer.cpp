#include "pdf_printer.hpp"

namespace uitest {
namespace {

void on_failed(WebKitPrintOperation*, GError* error, gpointer data) {
    static_cast<PdfPrinter*>(data)->failure = error != nullptr ? error->message : "failed";
}

void on_finished(WebKitPrintOperation* operation, gpointer data) {
    ++static_cast<PdfPrinter*>(data)->finished;
    g_object_unref(operation);
}

}  // namespace

bool PdfPrinter::print(WebKitWebView* view, GtkWindow*, const vobi::window::PrintJob& job) {
    ++started;
    offered = job.file_name;
    // The file back end alone, before the first print loads any: no print
    // server is looked for, nor the keyring it would ask for passwords.
    g_object_set(gtk_settings_get_default(), "gtk-print-backends", "file", nullptr);
    GError* error = nullptr;
    gchar* uri = g_filename_to_uri(file_.c_str(), nullptr, &error);
    if (uri == nullptr) {
        failure = error->message;
        g_error_free(error);
        return false;
    }
    GtkPrintSettings* settings = gtk_print_settings_new();
    gtk_print_settings_set_printer(settings, vobi::window::file_printer_name());
    gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_URI, uri);
    gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
    g_free(uri);
    GtkPageSetup* page = gtk_page_setup_new();
    GtkPaperSize* a4 = gtk_paper_size_new(GTK_PAPER_NAME_A4);
    gtk_page_setup_set_paper_size_and_default_margins(page, a4);
    gtk_paper_size_free(a4);

    WebKitPrintOperation* operation = webkit_print_operation_new(view);
    webkit_print_operation_set_print_settings(operation, settings);
    webkit_print_operation_set_page_setup(operation, page);
    g_object_unref(settings);
    g_object_unref(page);
    // Our reference goes when it has finished (after a failure too).
    g_signal_connect(operation, "failed", G_CALLBACK(on_failed), this);
    g_signal_connect(operation, "finished", G_CALLBACK(on_finished), this);
    webkit_print_operation_print(operation);
    return true;
}

}  // namespace uitest
