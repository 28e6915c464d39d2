// The call page's share menu and the print sheet in the real notes window
// under Xvfb: the menu's entries and keyboard, a copy reaching the
// clipboard tool, a send opening the person's chat link, and the sheet
// printed through the window's print operation to a PDF that poppler's
// tools read back.
#include <gtest/gtest.h>

#include <vobi-core/records/meeting_store.hpp>
#include <vobi-core/records/time_text.hpp>

#include <nlohmann/json.hpp>

#include "../../core/tests/views_fixture.hpp"
#include "harness.hpp"
#include "pdf_printer.hpp"

namespace fs = std::filesystem;
using namespace vobi::window;
using uitest::Harness;

namespace {

using uitest::script;

// Pins the last argument of the fixture's turn to 4, so that the tests here give just the speaker,
// the start in seconds and the text.
vobi::Turn turn(std::string speaker, double at, std::string text) {
    return views_fixture::turn(std::move(speaker), at, std::move(text), 4);
}

// A ready call with notes, two people with chat links and `lines` lines of
// transcript.
void add_call(Harness& h, int lines) {
    // Both open_menu and the tests that use this helper look for the call by the id "c1", so the
    // three have to change together.
    vobi::Meeting m = views_fixture::meeting({.id = "c1", .seconds = 1500});
    m.event = "Quarterly planning";
    vobi::Voice ana;
    ana.label = "Speaker 1";
    ana.name = "Ana";
    ana.link = "https://t.me/anna_b";
    vobi::Voice bo;
    bo.label = "Speaker 2";
    bo.name = "Bo";
    bo.link = "https://wa.me/4912345678";
    // The order counts: Ana comes before Bo in the menu's send entries, and the entry with
    // data-index 1 is Bo's, which the send test clicks.
    m.voices = {ana, bo};
    // The turns are optional, so the list has to exist before the loop can push into it; with
    // `lines` at 0 the call has an empty transcript rather than none.
    m.turns = std::vector<vobi::Turn>{};
    for (int k = 0; k < lines; ++k) {
        m.turns->push_back(turn(k % 2 == 0 ? "Speaker 1" : "Me", k * 6.0,
                                "Line " + std::to_string(k) + ": we went through the plan for the quarter and the budget."));
    }
    // One action is done and has a time but no deadline, the other is open with a deadline and no
    // time. The title, the first summary line and "Send the deck" are searched for word for word
    // by the tests below.
    m.notes = vobi::Notes{
        .actions = {vobi::Action{.at = 12, .deadline = {}, .done = true, .owner = "Speaker 1", .task = "Send the deck"},
                    vobi::Action{.at = {}, .deadline = "Friday", .done = false, .owner = "Me", .task = "Book the room"}},
        .decisions = {"Ship in June"},
        .names = {},
        .sections = {},
        .summary = {"The budget is agreed.", "Hiring starts in May."},
        .title = "Quarterly planning"};
    // A failed ASSERT leaves just this helper, which is why it returns void; the calling test goes
    // on with the failure recorded.
    ASSERT_TRUE(vobi::create_meeting(h.support(), m).has_value());
}

// Goes in front of a test's own steps inside script(). The first wait matters because the share
// button is looked up without a null check, and the last one lets the steps after it count on an
// open menu.
const char* const open_menu = R"JS(
    await waitFor(() => document.querySelector('.call-page')?.dataset.id === 'c1');
    document.querySelector('.share-more').click();
    await waitFor(() => !document.querySelector('.share-menu').hidden);
)JS";

TEST(SharePage, TheMenuOffersTheSharesCopiesAndSendsOfACallWithNotes) {
    for (const WindowTheme theme : {WindowTheme::light, WindowTheme::dark}) {
        Harness h(theme);
        add_call(h, 4);
        ASSERT_TRUE(h.open_and_wait_for_fit(WindowPage::notes("c1")));
        // The focused entry is read before the click, which could move the focus. Both menu roles
        // are queried, so checkable entries are listed too, in document order, and entries that
        // are out of sight still match the selector.
        EXPECT_EQ(h.run_js("notes", script(std::string(open_menu) + R"JS(
            const focused = document.activeElement.dataset.action ?? null;
            document.querySelector('[data-action="copy-for-menu"]').click();
            return [document.querySelector('.share-main').textContent, focused,
                    [...document.querySelectorAll('.share-menu [role="menuitem"], .share-menu [role="menuitemcheckbox"]')]
                      .map((i) => i.textContent)];
        )JS")),
                  nlohmann::json::array({"Share PDF", "share-pdf",
                                         {"Share PDF", "Share Markdown", "Save as PDF\u2026", "Save as Markdown\u2026",
                                          "Include the transcript", "Copy as Markdown", "Copy for chat", "Copy for",
                                          "Telegram", "WhatsApp", "Slack", "Discord", "Plain text",
                                          "Send to Ana on Telegram", "Send to Bo on WhatsApp"}})
                      .dump());
        // Taken while the menu is still open, so it has to stay ahead of the Escape below; each
        // theme has its own picture name, so neither overwrites the other.
        h.snapshot("notes", theme == WindowTheme::dark ? "notes-share-menu-dark" : "notes-share-menu-light");
        // Escape closes it and gives the focus back to its button.
        EXPECT_EQ(h.run_js("notes", R"JS(
            document.activeElement.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
            return [document.querySelector('.share-menu').hidden, document.activeElement.className];
        )JS"),
                  R"([true,"button small share-more"])");
    }
}

TEST(SharePage, ACopyGoesToTheClipboardToolAndShowsCopiedAndASendOpensTheLink) {
    // With fake timers the page's time moves only through window.__advance, which lets the test
    // below check the moment "Copied" goes to the millisecond.
    Harness h(WindowTheme::none, {}, uitest::fake_timers);
    add_call(h, 2);
    h.tools().answer("wl-copy", "");
    h.tools().answer("xdg-open", "");
    ASSERT_TRUE(h.open_and_wait_for_fit(WindowPage::notes("c1")));
    EXPECT_EQ(h.run_js("notes", script(std::string(open_menu) + R"JS(
        document.querySelector('[data-action="copy-chat"]').click();
        await waitFor(() => !document.querySelector('.share-copied').hidden);
        return [document.querySelector('.share-copied').textContent, document.querySelector('.share-menu').hidden];
    )JS")),
              R"(["Copied",true])");
    // The call was taken in Zoom: the plain-text form, headed by the title.
    const std::string copied = h.tools().stdin_of("wl-copy");
    EXPECT_TRUE(copied.starts_with("Quarterly planning\n")) << copied;
    EXPECT_NE(copied.find("\u2022 The budget is agreed."), std::string::npos) << copied;
    // "Copied" goes after 1.6 seconds.
    EXPECT_EQ(h.run_js("notes", "window.__advance(1599); return document.querySelector('.share-copied').hidden;"),
              "false");
    // The advances add up: 1599 ms leaves the word showing, and this one more makes the full 1600.
    EXPECT_EQ(h.run_js("notes", "window.__advance(1); return document.querySelector('.share-copied').hidden;"), "true");

    h.run_js("notes", script(std::string(open_menu) + R"JS(
        document.querySelector('[data-action="copy-for-menu"]').click();
        document.querySelector('[data-action="send"][data-index="1"]').click();
        return 0;
    )JS"));
    // The script above returns without waiting for the program to start, so the run is awaited
    // here; the assertion also guards the [0] below against an empty list.
    ASSERT_TRUE(h.spin_until([&] { return !h.tools().runs("xdg-open").empty(); }));
    // Only the start is compared, as the rest of the message follows. Decoded, the text begins
    // "*Quarterly planning*": WhatsApp's bold marks, unlike the bare title in the plain copy
    // above.
    EXPECT_TRUE(h.tools().runs("xdg-open")[0].starts_with("xdg-open [https://wa.me/4912345678?text=%2AQuarterly%20planning%2A"))
        << h.tools().runs("xdg-open")[0];
    EXPECT_EQ(h.run_js("notes", "return window.__violations;"), "[]");
}

TEST(SharePage, ACallWithoutNotesOffersOnlyToCopyItsTranscript) {
    Harness h;
    // Neither notes nor voices are set here, just one turn, so the transcript is all there is to
    // copy.
    vobi::Meeting m = views_fixture::meeting({.id = "c1"});
    m.turns = std::vector<vobi::Turn>{turn("Me", 1, "Hello there")};
    ASSERT_TRUE(vobi::create_meeting(h.support(), m).has_value());
    h.tools().answer("wl-copy", "");
    ASSERT_TRUE(h.open_and_wait_for_fit(WindowPage::notes("c1")));
    EXPECT_EQ(h.run_js("notes", script(R"JS(
        await waitFor(() => document.querySelector('.call-page')?.dataset.id === 'c1');
        const tools = document.querySelector('.call-share');
        const buttons = [...tools.querySelectorAll('button')].map((b) => b.textContent);
        tools.querySelector('[data-action="copy-transcript"]').click();
        await waitFor(() => !document.querySelector('.share-copied').hidden);
        return [buttons, document.querySelectorAll('.share-menu').length];
    )JS")),
              R"([["Copy Transcript"],0])");
    EXPECT_EQ(h.tools().stdin_of("wl-copy"), "[0:01] Me: Hello there\n");
}

// Looks at the dark share of a page rendered to a grey PGM by pdftoppm.
double ink(const std::string& pgm) {
    std::istringstream in(pgm);
    std::string magic;
    int width = 0, height = 0, top = 0;
    in >> magic >> width >> height >> top;
    // A single whitespace byte parts the header from the pixels. Skipping whitespace with >>
    // instead could swallow pixels whose value happens to be that of a space or newline.
    in.get();
    const std::string pixels = pgm.substr(static_cast<std::size_t>(in.tellg()));
    double dark = 0;
    // The cast is needed where char is signed: white, 255, would read as -1 there and count as
    // dark.
    for (const char p : pixels) dark += static_cast<unsigned char>(p) < 128 ? 1 : 0;
    return pixels.empty() ? 0 : dark / static_cast<double>(pixels.size());
}

TEST(SharePage, SaveAsPdfPrintsTheSheetAsA4PagesWithTheirHeaderAndFooter) {
    testkit::TempDir out;
    // Shared, because the test goes on reading `finished` and `failure` after handing the printer
    // to the harness. The folder is declared first, so it outlives both.
    auto printer = std::make_shared<uitest::PdfPrinter>(out / "notes.pdf");
    Harness h(WindowTheme::dark, {}, {}, printer);
    add_call(h, 80);
    ASSERT_TRUE(h.open_and_wait_for_fit(WindowPage::notes("c1")));
    // The transcript switch on, then "Save as PDF…".
    h.run_js("notes", script(std::string(open_menu) + R"JS(
        document.querySelector('[data-action="transcript"] input').click();
        document.querySelector('[data-action="save-pdf"]').click();
        return 0;
    )JS"));
    ASSERT_TRUE(h.spin_until([&] { return printer->finished == 1; }, 60)) << printer->failure;
    EXPECT_EQ(printer->failure, "");
    // run_js gives back JSON text, so Number() keeps the count free of the quotes that would make
    // stoi throw.
    const int pages = std::stoi(h.run_js("notes", "return Number(document.querySelector('.print-sheet').dataset.pages);"));
    ASSERT_GE(pages, 2);

    const std::string pdf = (out / "notes.pdf").string();
    const auto info = testkit::run({"pdfinfo", pdf});
    ASSERT_EQ(info.exit_code, 0) << info.err;
    // The newline ends the number, so that a count of 2 does not match a PDF of 24 pages.
    EXPECT_NE(info.out.find("Pages:           " + std::to_string(pages) + "\n"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("Page size:       595 x 842 pts (A4)"), std::string::npos) << info.out;
    // The same number as first and last page limits the text to that page, and "-" sends it to
    // standard output.
    const auto text_of = [&](int page) {
        const std::string n = std::to_string(page);
        return testkit::run({"pdftotext", "-layout", "-f", n, "-l", n, pdf, "-"}).out;
    };
    const std::string first = text_of(1);
    for (const std::string& want : {std::string("Quarterly planning"), std::string("SUMMARY"),
                                    std::string("The budget is agreed."), std::string("NEXT STEPS"),
                                    std::string("Send the deck"), std::string("With Ana and Bo"),
                                    std::string("Notes by Vobi")}) {
        EXPECT_NE(first.find(want), std::string::npos) << want << " in\n" << first;
    }
    // The page count, whatever spacing the text extraction gives it.
    const auto count_of = [](std::string text) {
        // Turns "1 / 3" into "1/3"; the text is taken by value, so the caller's page stays as it
        // was for the failure message.
        std::erase(text, ' ');
        return text;
    };
    EXPECT_NE(count_of(first).find("1/" + std::to_string(pages)), std::string::npos) << first;
    // The page's own screen is not printed.
    EXPECT_EQ(first.find("Share PDF"), std::string::npos) << first;
    const std::string last = text_of(pages);
    EXPECT_NE(count_of(last).find(std::to_string(pages) + "/" + std::to_string(pages)), std::string::npos) << last;
    // The last of the 80 lines standing on the last page shows that the transcript switch took
    // effect and that nothing was cut off at the end.
    EXPECT_NE(last.find("Line 79"), std::string::npos) << last;
    EXPECT_NE(last.find("Quarterly planning"), std::string::npos) << "the header on every page";

    // The first page, as a picture to look at: white paper with ink on it.
    const fs::path folder = h.snapshot("notes", "notes-before-print").parent_path();
    // With -singlefile pdftoppm adds no page number to the name, so the file is
    // notes-print-page-1.png, and first.pgm in the run below.
    const auto png = testkit::run({"pdftoppm", "-png", "-r", "60", "-f", "1", "-l", "1", "-singlefile", pdf,
                                   (folder / "notes-print-page-1").string()});
    ASSERT_EQ(png.exit_code, 0) << png.err;
    const auto grey = testkit::run({"pdftoppm", "-gray", "-r", "24", "-f", "1", "-l", "1", "-singlefile", pdf,
                                    (out / "first").string()});
    ASSERT_EQ(grey.exit_code, 0) << grey.err;
    const double dark = ink(testkit::read_file(out / "first.pgm"));
    // A blank page would give exactly 0, while a page printed with a dark background would be
    // mostly dark, well above 0.3.
    EXPECT_GT(dark, 0.0);
    EXPECT_LT(dark, 0.3) << "the paper stays white in a dark window";
}

}  // namespace
