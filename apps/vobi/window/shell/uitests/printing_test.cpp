// Printing a window's page: the hand-over from a task thread to the GUI
// thread, a page printed to a PDF file read back with poppler's tools, and
// the real print dialog.
#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

#include <future>

#include <gtk/gtkunixprint.h>

#include "harness.hpp"
#include "pdf_printer.hpp"

using namespace vobi::window;
using uitest::Harness;

namespace {

// Two sheets: the page asks for a page break before the second.
const char* const two_sheets =
    "<!doctype html><html><head><title>print</title><style>"
    ".sheet { font: 28px sans-serif; margin: 0; } .next { break-before: page; }"
    "</style></head><body><h1 class=\"sheet\">Printed sheet one</h1>"
    "<p class=\"sheet next\">Printed sheet two</p></body></html>";

// The share of dark pixels in the top and bottom halves of a grey image
// written by pdftoppm (binary PGM).
std::pair<double, double> ink_by_half(const std::string& pgm) {
    std::istringstream in(pgm);
    std::string magic;
    int width = 0, height = 0, top = 0;
    in >> magic >> width >> height >> top;
    in.get();
    const std::string pixels = pgm.substr(static_cast<std::size_t>(in.tellg()));
    EXPECT_EQ(magic, "P5");
    EXPECT_EQ(pixels.size(), static_cast<std::size_t>(width) * height);
    double dark[2] = {0, 0};
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        if (static_cast<unsigned char>(pixels[i]) < 128) dark[(i / width) * 2 >= std::size_t(height) ? 1 : 0] += 1;
    }
    const double half = double(width) * height / 2;
    return {dark[0] / half, dark[1] / half};
}

TEST(WindowPrinting, APageHandedOverFromATaskThreadPrintsToAnA4Pdf) {
    testkit::TempDir out;
    auto printer = std::make_shared<uitest::PdfPrinter>(out / "page.pdf");
    Harness h(WindowTheme::none, {{"/test/print.html", {"text/html", two_sheets}}}, {}, printer);
    ASSERT_TRUE(h.open_and_wait_for_fit(WindowPage::notes()));
    ASSERT_TRUE(h.load("notes", "test/print.html"));

    // As the print command does: from its task thread, answered by the loop.
    auto handed = std::async(std::launch::async, [&] { return h.shell().print_page("notes"); });
    ASSERT_TRUE(h.spin_until([&] { return printer->finished == 1; }, 60)) << printer->failure;
    EXPECT_TRUE(handed.get());
    EXPECT_EQ(printer->failure, "");

    const auto info = testkit::run({"pdfinfo", (out / "page.pdf").string()});
    ASSERT_EQ(info.exit_code, 0) << info.err;
    EXPECT_NE(info.out.find("Pages:           2\n"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("Page size:       595 x 842 pts (A4)"), std::string::npos) << info.out;
    for (const auto& [page, text, other] : {std::tuple{"1", "Printed sheet one", "Printed sheet two"},
                                            std::tuple{"2", "Printed sheet two", "Printed sheet one"}}) {
        const auto words = testkit::run({"pdftotext", "-f", page, "-l", page, (out / "page.pdf").string(), "-"});
        EXPECT_NE(words.out.find(text), std::string::npos) << page << ": " << words.out;
        EXPECT_EQ(words.out.find(other), std::string::npos) << page << ": " << words.out;
    }
    // The heading is drawn at the top of the first sheet, nothing below.
    const auto image = testkit::run({"pdftoppm", "-gray", "-r", "24", "-f", "1", "-l", "1", "-singlefile",
                                     (out / "page.pdf").string(), (out / "first").string()});
    ASSERT_EQ(image.exit_code, 0) << image.err;
    const auto [top, bottom] = ink_by_half(testkit::read_file(out / "first.pgm"));
    EXPECT_GT(top, 0.0);
    EXPECT_EQ(bottom, 0.0);
}

TEST(WindowPrinting, TheHandOverAnswersWhetherAWindowTookIt) {
    testkit::TempDir out;
    auto printer = std::make_shared<uitest::PdfPrinter>(out / "page.pdf");
    Harness h(WindowTheme::none, {}, {}, printer);
    ASSERT_TRUE(h.open_and_wait_for_fit(WindowPage::notes()));
    const auto from_task = [&](std::string_view label) {
        auto handed = std::async(std::launch::async, [&] { return h.shell().print_page(label); });
        // A loaded machine can take seconds to lay the page out for the printer.
        EXPECT_TRUE(h.spin_until(
            [&] { return handed.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 60));
        return handed.get();
    };
    EXPECT_FALSE(from_task("main"));  // no settings window is open
    EXPECT_EQ(printer->started, 0);
    // On the GUI thread itself the request is taken at once.
    EXPECT_TRUE(h.shell().print_page("notes"));
    EXPECT_TRUE(from_task("notes"));
    ASSERT_TRUE(h.spin_until([&] { return printer->finished == 2; }, 60)) << printer->failure;

    // A task asking while the shell shuts down is refused and not left
    // waiting for a loop that waits for it; nothing prints afterwards.
    auto late = std::async(std::launch::async, [&] { return h.shell().print_page("notes"); });
    h.shell().shutdown();
    EXPECT_FALSE(late.get());
    EXPECT_FALSE(h.shell().print_page("notes"));
    h.run_js("notes", "return 0;");  // a posted request would have run by now
    EXPECT_EQ(printer->started, 2);
}

// Watches for the print dialog being mapped and cancels it, as a user would.
struct DialogWatch {
    std::future<bool>* handed = nullptr;
    GtkWindow* parent = nullptr;
    bool seen = false;
    bool answered_while_open = false;
    bool transient_for_parent = false;
    bool closed = false;
};

gboolean cancel_dialog(gpointer data) {
    auto* watch = static_cast<DialogWatch*>(data);
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* it = toplevels; it != nullptr; it = it->next) {
        if (g_type_is_a(G_OBJECT_TYPE(it->data), g_type_from_name("GtkPrintUnixDialog"))) {
            gtk_dialog_response(GTK_DIALOG(it->data), GTK_RESPONSE_CANCEL);
        }
    }
    g_list_free(toplevels);
    watch->closed = true;
    return G_SOURCE_REMOVE;
}

gboolean on_map(GSignalInvocationHint*, guint, const GValue* params, gpointer data) {
    auto* watch = static_cast<DialogWatch*>(data);
    GObject* widget = G_OBJECT(g_value_get_object(&params[0]));
    const GType dialog = g_type_from_name("GtkPrintUnixDialog");
    if (watch->seen || dialog == 0 || !g_type_is_a(G_OBJECT_TYPE(widget), dialog)) return TRUE;
    watch->seen = true;
    watch->transient_for_parent = gtk_window_get_transient_for(GTK_WINDOW(widget)) == watch->parent;
    // The task had its answer before the dialog opened: it does not wait
    // for the user.
    watch->answered_while_open =
        watch->handed->wait_for(std::chrono::seconds(10)) == std::future_status::ready && watch->handed->get();
    g_idle_add(cancel_dialog, watch);
    return TRUE;
}

TEST(WindowPrinting, TheShellsOwnServiceOpensThePrintDialogAfterAnswering) {
    Harness h;
    // The dialog lists GTK's file printer only: no print server is asked.
    g_object_set(gtk_settings_get_default(), "gtk-print-backends", "file", nullptr);
    ASSERT_TRUE(h.open_and_wait_for_fit(WindowPage::notes()));
    DialogWatch watch;
    watch.parent = h.shell().window("notes");
    const guint map = g_signal_lookup("map", GTK_TYPE_WIDGET);
    const gulong hook = g_signal_add_emission_hook(map, 0, on_map, &watch, nullptr);
    auto handed = std::async(std::launch::async, [&] { return h.shell().print_page("notes"); });
    watch.handed = &handed;
    EXPECT_TRUE(h.spin_until([&] { return watch.closed; }, 60));
    g_signal_remove_emission_hook(map, hook);
    EXPECT_TRUE(watch.seen);
    EXPECT_TRUE(watch.answered_while_open);
    EXPECT_TRUE(watch.transient_for_parent);
}

// Answers the print dialog as a user on a machine with no printer would:
// Print when the dialog shows the file printer chosen and Print enabled,
// else Cancel.
struct PrintPress {
    std::string printer;  // the printer chosen when the dialog was answered
    bool print_enabled = false;
    bool cancelled = false;
    int finished = 0;     // print operations finished
    std::string failure;  // the last failure's message
};

GtkWidget* print_dialog() {
    GtkWidget* found = nullptr;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* it = toplevels; it != nullptr; it = it->next) {
        if (GTK_IS_PRINT_UNIX_DIALOG(it->data) && gtk_widget_get_mapped(GTK_WIDGET(it->data))) {
            found = GTK_WIDGET(it->data);
        }
    }
    g_list_free(toplevels);
    return found;
}

gboolean answer_dialog(gpointer data) {
    auto* press = static_cast<PrintPress*>(data);
    GtkWidget* dialog = print_dialog();
    if (dialog == nullptr) return G_SOURCE_REMOVE;
    if (GtkPrinter* printer = gtk_print_unix_dialog_get_selected_printer(GTK_PRINT_UNIX_DIALOG(dialog))) {
        press->printer = gtk_printer_get_name(printer);
    }
    GtkWidget* print = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    press->print_enabled = print != nullptr && gtk_widget_is_sensitive(print);
    press->cancelled = press->printer != file_printer_name() || !press->print_enabled;
    gtk_dialog_response(GTK_DIALOG(dialog), press->cancelled ? GTK_RESPONSE_CANCEL : GTK_RESPONSE_OK);
    return G_SOURCE_REMOVE;
}

gboolean on_dialog_map(GSignalInvocationHint*, guint, const GValue* params, gpointer data) {
    if (GTK_IS_PRINT_UNIX_DIALOG(g_value_get_object(&params[0]))) g_idle_add(answer_dialog, data);
    return TRUE;
}

gboolean on_print_finished(GSignalInvocationHint*, guint, const GValue*, gpointer data) {
    ++static_cast<PrintPress*>(data)->finished;
    return TRUE;
}

gboolean on_print_failed(GSignalInvocationHint*, guint, const GValue* params, gpointer data) {
    const auto* error = static_cast<const GError*>(g_value_get_boxed(&params[1]));
    static_cast<PrintPress*>(data)->failure = error != nullptr ? error->message : "failed";
    return TRUE;
}

// Save as PDF on a machine with no printer: the dialog opens on the file
// printer with Print enabled, and Print alone writes the offered file.
TEST(WindowPrinting, APdfSavedFromTheDialogIsWrittenOnTheFilePrinterUnderTheOfferedName) {
    // The user's folders name a documents folder of the test's own; GLib
    // reads them once, when GTK starts.
    testkit::TempDir home;
    const std::filesystem::path documents = home / "Documents";
    std::filesystem::create_directories(documents);
    std::filesystem::create_directories(home / "config");
    testkit::write_file(home / "config/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"" + documents.string() + "\"\n");
    testkit::ScopedEnv env;
    env.set("XDG_CONFIG_HOME", (home / "config").string());
    Harness h(WindowTheme::none, {{"/test/print.html", {"text/html", two_sheets}}});
    // No print server: the file printer is the only one the dialog lists.
    g_object_set(gtk_settings_get_default(), "gtk-print-backends", "file", nullptr);
    ASSERT_EQ(g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS), documents.string());
    ASSERT_TRUE(h.open_and_wait_for_fit(WindowPage::notes()));
    ASSERT_TRUE(h.load("notes", "test/print.html"));

    PrintPress press;
    // A class's signals are known once the class is.
    gpointer operations = g_type_class_ref(WEBKIT_TYPE_PRINT_OPERATION);
    const std::pair<guint, GSignalEmissionHook> hooks[] = {
        {g_signal_lookup("map", GTK_TYPE_WIDGET), on_dialog_map},
        {g_signal_lookup("finished", WEBKIT_TYPE_PRINT_OPERATION), on_print_finished},
        {g_signal_lookup("failed", WEBKIT_TYPE_PRINT_OPERATION), on_print_failed},
    };
    std::vector<gulong> ids;
    for (const auto& [signal, hook] : hooks) {
        ids.push_back(g_signal_add_emission_hook(signal, 0, hook, &press, nullptr));
    }
    // As the Save as PDF command asks, from its task thread.
    auto handed =
        std::async(std::launch::async, [&] { return h.shell().print_page("notes", "Weekly - 2024-03-05.pdf"); });
    const bool ended = h.spin_until([&] { return press.finished == 1 || press.cancelled; }, 60);
    for (std::size_t k = 0; k < ids.size(); ++k) g_signal_remove_emission_hook(hooks[k].first, ids[k]);
    g_type_class_unref(operations);
    EXPECT_TRUE(handed.get());
    EXPECT_EQ(press.printer, file_printer_name());
    EXPECT_TRUE(press.print_enabled);
    ASSERT_TRUE(ended && press.finished == 1) << press.failure;
    EXPECT_EQ(press.failure, "");

    // The one file, under the offered name, holds the page.
    std::vector<std::string> written;
    for (const auto& entry : std::filesystem::directory_iterator(documents)) written.push_back(entry.path().filename());
    EXPECT_EQ(written, std::vector<std::string>{"Weekly - 2024-03-05.pdf"});
    const std::string pdf = (documents / "Weekly - 2024-03-05.pdf").string();
    const auto info = testkit::run({"pdfinfo", pdf});
    ASSERT_EQ(info.exit_code, 0) << info.err;
    EXPECT_NE(info.out.find("Pages:           2\n"), std::string::npos) << info.out;
    const auto words = testkit::run({"pdftotext", pdf, "-"});
    EXPECT_NE(words.out.find("Printed sheet one"), std::string::npos) << words.out;
    EXPECT_NE(words.out.find("Printed sheet two"), std::string::npos) << words.out;
}

}  // namespace

namespace {

// The PDF the print dialog offers lies in the documents folder under the
// call's own name, which cannot lead out of it.
TEST(WindowPrinting, TheDialogOffersTheNamedFileInTheDocumentsFolder) {
    const std::filesystem::path documents = "/home/ada/Documents";
    const struct {
        const char* name;
        const char* file;
    } cases[] = {
        {"Weekly - 2024-03-05.pdf", "/home/ada/Documents/Weekly - 2024-03-05.pdf"},
        {"../up.pdf", "/home/ada/Documents/_.-up.pdf"},
        {"a/b.pdf", "/home/ada/Documents/a-b.pdf"},
        {".hidden.pdf", "/home/ada/Documents/_hidden.pdf"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(offered_print_file(documents, c.name), std::filesystem::path(c.file)) << c.name;
}

}  // namespace
