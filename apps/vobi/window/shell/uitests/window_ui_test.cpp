// The real windows and pages under Xvfb.
#include <gtest/gtest.h>

#include <chrono>

#include "harness.hpp"

using namespace vobi::window;
using uitest::Harness;

namespace {

// A label without a window counts as not visible, so spin_until can poll this from before the
// window exists until it is shown.
bool visible(Harness& h, std::string_view label) {
    GtkWindow* window = h.shell().window(label);
    return window != nullptr && gtk_widget_get_visible(GTK_WIDGET(window));
}

// Unlike visible, this has no null check: call it only once the window for the label is known to
// exist.
std::pair<int, int> size_of(Harness& h, std::string_view label) {
    int width = 0, height = 0;
    gtk_window_get_size(h.shell().window(label), &width, &height);
    return {width, height};
}

TEST(WindowUi, EachPageLoadsWithoutViolationsCallsFitAndShows) {
    struct Case {
        WindowPage page;
        std::string_view label;
        std::string_view title;
        int width;
        int least_height;
        int greatest_height;
    };
    // The heights are a range because the first two pages are sized to their content; notes gives
    // 720 twice, which demands exactly that height.
    const Case cases[] = {
        {WindowPage::welcome(), "welcome", "Welcome to Vobi", 500, 460, 680},
        {WindowPage::settings(), "main", "Vobi", 560, 220, 820},
        {WindowPage::notes(), "notes", "Vobi", 1100, 720, 720},
    };
    // One harness serves all three cases, so each later page opens while the earlier windows are
    // still there.
    Harness h;
    for (const Case& c : cases) {
        ASSERT_TRUE(h.open_and_wait_for_fit(c.page)) << c.label;
        // A finished fit does not prove that the window is on screen yet, so showing is waited for
        // separately.
        ASSERT_TRUE(h.spin_until([&] { return visible(h, c.label); })) << c.label;
        // run_js hands back the result as JSON text: an empty list reads [] and a string keeps its
        // quotes, hence the added quotes around the title below.
        EXPECT_EQ(h.run_js(c.label, "return window.__violations;"), "[]") << c.label;
        EXPECT_EQ(h.run_js(c.label, "return document.title;"), "\"" + std::string(c.title) + "\"");
        EXPECT_EQ(h.run_js(c.label, "return document.documentElement.dataset.theme ?? null;"), "null");
        const auto [width, height] = size_of(h, c.label);
        EXPECT_EQ(width, c.width) << c.label;
        EXPECT_GE(height, c.least_height) << c.label;
        EXPECT_LE(height, c.greatest_height) << c.label;
    }
}

TEST(WindowUi, ThemeQueryReachesThePage) {
    Harness h(WindowTheme::dark);
    ASSERT_TRUE(h.open_and_wait_for_fit(WindowPage::settings()));
    EXPECT_EQ(h.run_js("main", "return [location.search, document.documentElement.dataset.theme];"),
              R"(["?theme=dark","dark"])");
}

TEST(WindowUi, BridgeResolvesAndRejectsWithTheFailureText) {
    Harness h;
    ASSERT_TRUE(h.open_and_wait_for_fit(WindowPage::settings()));
    // The keys of out are serialized in the order they are assigned, and the whole object is
    // compared as one string, so a new probe must be added at the same position in the expected
    // text. failure returns the message of a rejected call, or 'resolved' if the call unexpectedly
    // succeeds.
    const std::string got = h.run_js("main", R"JS(
        const { call } = await import('/bridge.js');
        const out = {};
        out.mic = await call('open_mic_settings');
        out.fit = await call('fit', { height: 300 });
        const failure = async (cmd, args) => {
          try { await call(cmd, args); return 'resolved'; } catch (e) { return e.message; }
        };
        out.unknown = await failure('calls_', {});
        out.argument = await failure('fit', { height: 'tall' });
        out.missing = await failure('call', {});
        out.handler = await failure('pause', { choice: 'Hour' });
        out.async = await failure('call_audio', { id: '../a' });
        out.asyncArgument = await failure('save_pdf', {});
        return out;
    )JS");
    // Errors come in two shapes: the pause handler's own text arrives bare, while unknown
    // commands, bad arguments and the call_audio failure are prefixed and name the command.
    EXPECT_EQ(
        got,
        R"({"mic":false,"fit":null,)"
        R"("unknown":"vobi-window: command \"calls_\" not found",)"
        R"("argument":"vobi-window: invalid argument \"height\" of command \"fit\": invalid type: a string, expected a number",)"
        R"("missing":"vobi-window: invalid argument \"id\" of command \"call\": missing required key",)"
        R"("handler":"no such pause: Hour",)"
        R"("async":"vobi-window: command \"call_audio\": the id is not a meeting id",)"
        R"("asyncArgument":"vobi-window: invalid argument \"id\" of command \"save_pdf\": missing required key"})");
}

// The page's message carries the name with its length: a NUL byte inside it
// makes a name that is no command, never the command before it.
TEST(WindowUi, ANameWithANulByteIsNoCommand) {
    Harness h;
    ASSERT_TRUE(h.open_and_wait_for_fit(WindowPage::settings()));
    const std::string got = h.run_js("main", R"JS(
        const { call } = await import('/bridge.js');
        const failure = async (cmd, args) => {
          try { await call(cmd, args); return 'resolved'; } catch (e) { return e.message; }
        };
        return [await failure('set_sound\u0000anything', { on: false }),
                await failure('set_sound\u0000', { on: false })];
    )JS");
    // The message spells the NUL as a backslash followed by u0000, and JSON then doubles that
    // backslash.
    EXPECT_EQ(got, R"(["vobi-window: command \"set_sound\\u0000anything\" not found",)"
                   R"("vobi-window: command \"set_sound\\u0000\" not found"])");
    EXPECT_FALSE(std::filesystem::exists(h.support() / "settings.json"));
    using namespace std::string_literals;
    // The s suffix keeps the bytes after the NUL. As a plain C string the name would end at
    // set_sound and ask about the wrong command.
    EXPECT_EQ(h.count("main:set_sound\0anything"s), 1);
    EXPECT_EQ(h.count("main:set_sound"), 0);
}

TEST(WindowUi, InlineScriptsAndHandlersAreBlocked) {
    const std::string page =
        "<!doctype html><html><head><title>t</title>"
        "<script>window.inlineRan = true;</script>"
        "<script type=\"module\" src=\"/test/inline.js\"></script></head>"
        "<body><button id=\"b\" onclick=\"window.handlerRan = true\">b</button></body></html>";
    // The click comes from a module file served by the scheme. Modules run after the document is
    // parsed, so the button already exists.
    const std::string script = "document.getElementById('b').click();";
    Harness h(WindowTheme::none,
              {{"/test/inline.html", {"text/html", page}}, {"/test/inline.js", {"text/javascript", script}}});
    ASSERT_TRUE(h.open_and_wait_for_fit(WindowPage::settings()));
    ASSERT_TRUE(h.load("main", "test/inline.html"));
    // Waits until both violations are recorded before reading the flags. Comparing with true makes
    // a flag that was never set read as false.
    EXPECT_EQ(h.run_js("main", R"JS(
        await window.__violationCount(2);
        return [window.inlineRan === true, window.handlerRan === true, window.__violations];
    )JS"),
              R"([false,false,["script-src-elem","script-src-attr"]])");
}

TEST(WindowUi, NavigationStaysInsideTheSchemeAndNoWindowOpens) {
    Harness h;
    ASSERT_TRUE(h.open_and_wait_for_fit(WindowPage::settings()));
    // Even an address inside the scheme gets null from window.open; the last check confirms that
    // no notes window came of it.
    EXPECT_EQ(h.run_js("main", "return window.open('vobi-ui://app/notes.html') === null;"), "true");
    h.run_js("main", "location.href = 'https://example.org/'; return 0;");
    // The navigation is decided after the script has returned, so the refusal has to be waited
    // for.
    ASSERT_TRUE(h.spin_until([&] { return !h.refused.empty(); }));
    EXPECT_EQ(h.refused, (std::vector<std::string>{"https://example.org/"}));
    EXPECT_EQ(h.run_js("main", "return location.href;"), "\"vobi-ui://app/settings.html?\"");
    EXPECT_EQ(h.shell().window("notes"), nullptr);
}

TEST(WindowUi, PickAndPeopleReachTheOpenNotesPage) {
    Harness h;
    ASSERT_TRUE(h.open_and_wait_for_fit(WindowPage::notes()));
    GtkWindow* first = h.shell().window("notes");
    // The condition is tested before observing: if the event was handled before this script ran,
    // no further attribute change would come and the promise would never resolve.
    const char* wait_for = R"JS(
        const want = %s;
        const seen = () => want(document.body.dataset);
        if (!seen()) await new Promise((resolve) => {
          const o = new MutationObserver(() => { if (seen()) { o.disconnect(); resolve(); } });
          o.observe(document.body, { attributes: true });
        });
        return [document.body.dataset.view, document.body.dataset.call ?? null];
    )JS";
    // Puts a JavaScript predicate over the body's dataset in place of the two characters %s.
    auto waiting = [&](std::string condition) {
        std::string body = wait_for;
        body.replace(body.find("%s"), 2, condition);
        return body;
    };
    h.shell().open_window(WindowPage::notes("2024-05-01-abc"));
    EXPECT_EQ(h.run_js("notes", waiting("(d) => d.call === '2024-05-01-abc'")), R"(["calls","2024-05-01-abc"])");
    h.shell().open_window(WindowPage::people());
    // The null shows that switching to people also drops the call chosen before.
    EXPECT_EQ(h.run_js("notes", waiting("(d) => d.view === 'people'")), R"(["people",null])");
    // An event's payload stays data, whatever it holds.
    h.shell().send_event("notes", "pick", R"("x'); window.pwned = 1; ('")");
    // The view was people until now, so waiting for calls cannot be satisfied by old state.
    // Spliced into a quoted script string, the payload would close the string after x and run the
    // assignment; here it must come back whole as the call.
    EXPECT_EQ(h.run_js("notes", waiting("(d) => d.view === 'calls'") + ""), R"(["calls","x'); window.pwned = 1; ('"])");
    EXPECT_EQ(h.run_js("notes", "return window.pwned ?? null;"), "null");
    EXPECT_EQ(h.shell().window("notes"), first);
}

TEST(WindowUi, AWindowWhosePageNeverAsksIsShownAfterThreeSeconds) {
    // Replaces the page's script with one that never asks for a size, leaving only the time limit
    // to show the window.
    Harness h(WindowTheme::none, {{"/welcome.js", {"text/javascript", "// never calls fit\n"}}});
    // Taken before opening, so the measured span includes creating the window. The bound of 2900
    // ms leaves 100 ms of tolerance below three seconds.
    const auto start = std::chrono::steady_clock::now();
    h.shell().open_window(WindowPage::welcome());
    ASSERT_TRUE(h.spin_until([&] { return h.shell().window("welcome") != nullptr; }));
    EXPECT_FALSE(visible(h, "welcome"));
    ASSERT_TRUE(h.spin_until([&] { return visible(h, "welcome"); }));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2900));
    // Without a fit the window keeps its initial height of 560.
    EXPECT_EQ(size_of(h, "welcome"), std::pair(500, 560));
}

TEST(WindowUi, TheFontLoadsFromTheScheme) {
    Harness h;
    ASSERT_TRUE(h.open_and_wait_for_fit(WindowPage::settings()));
    // The load is awaited first because check reports only whether the font is ready at that
    // moment.
    EXPECT_EQ(h.run_js("main",
                       "await document.fonts.load('12px Silkscreen'); return document.fonts.check('12px Silkscreen');"),
              "true");
}

TEST(WindowUi, OpeningAgainBringsTheSameWindowForward) {
    Harness h;
    ASSERT_TRUE(h.open_and_wait_for_fit(WindowPage::settings()));
    GtkWindow* first = h.shell().window("main");
    gtk_window_iconify(first);
    h.shell().open_window(WindowPage::settings());
    h.run_js("main", "return 0;");  // the open request has run by now
    // The same pointer proves that the window was reused and not replaced.
    ASSERT_TRUE(h.spin_until([&] { return h.shell().window("main") == first && visible(h, "main"); }));
    EXPECT_EQ(h.run_js("main", "return location.href;"), "\"vobi-ui://app/settings.html?\"");
}

}  // namespace
