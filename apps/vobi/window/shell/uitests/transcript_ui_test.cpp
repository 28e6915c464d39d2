// A long call's transcript in the real window under Xvfb, where its pieces
// out of view are neither laid out nor drawn: Select All and Copy still copy
// every line, and a redraw of the page keeps the line the reader has at the
// top of the view.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <vobi-core/records/meeting_store.hpp>
#include <vobi-core/records/processing_lock.hpp>
#include <vobi-core/records/time_text.hpp>
#include <vobi-window/commands.hpp>
#include <vobi-window/dispatcher.hpp>

#include "../../core/tests/views_fixture.hpp"
#include "harness.hpp"

using namespace vobi::window;
using uitest::Harness;
using uitest::script;
using Json = nlohmann::json;

namespace {

constexpr std::size_t turns = 3000;

// A call of `count` turns of three speakers, with notes, so that its
// transcript starts folded; the two voices are not named yet.
void add_long_call(Harness& h, std::size_t count = turns) {
    vobi::Meeting m = views_fixture::meeting({.id = "long", .seconds = 5.0 * static_cast<double>(count)});
    m.model = "fast";
    m.voices.emplace();
    for (const char* label : {"Speaker 1", "Speaker 2"}) {
        vobi::Voice voice;
        voice.label = label;
        m.voices->push_back(voice);
    }
    std::vector<vobi::Turn> said;
    for (std::size_t k = 0; k < count; ++k) {
        said.push_back(views_fixture::turn(k % 3 == 0 ? "Me" : fmt::format("Speaker {}", k % 3),
                                           5.0 * static_cast<double>(k),
                                           fmt::format("Turn {} of the long call, about the budget.", k), 3));
    }
    m.turns = std::move(said);
    m.notes = vobi::Notes{.summary = {"A long call"}, .title = "All-day workshop"};
    ASSERT_TRUE(vobi::create_meeting(h.support(), m).has_value());
}

// The page waits for the next frames drawn: what came into view since is
// laid out and drawn by then.
constexpr std::string_view frames = R"JS(
    const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
)JS";

// Unfolds the transcript and scrolls to the end of what is built until every
// line is, as a reader dragging the scroll bar to the bottom: the pieces
// built last, several at a time, have not been in view.
constexpr std::string_view read_to_the_end = R"JS(
    await waitFor(() => document.querySelector('.call-page')?.dataset.id === 'long');
    const main = document.getElementById('main');
    const t = document.querySelector('.transcript');
    t.open = true;
    await waitFor(() => t.querySelector('.line'));
    while (Number(t.dataset.built) < Number(t.dataset.turns)) {
      const built = Number(t.dataset.built);
      main.scrollTop = main.scrollHeight;
      await waitFor(() => Number(t.dataset.built) > built);
    }
    await frames();
)JS";

// The text on the clipboard once it is other than `old`.
std::string clipboard_text_other_than(Harness& h, const std::string& old) {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    std::string text = old;
    // Each answer is an event of this loop; the clipboard is asked again
    // until the copy has reached it.
    h.spin_until([&] {
        bool answered = false;
        std::pair<bool*, std::string*> out{&answered, &text};
        gtk_clipboard_request_text(
            clipboard,
            [](GtkClipboard*, const gchar* got, gpointer data) {
                auto* o = static_cast<std::pair<bool*, std::string*>*>(data);
                *o->second = got != nullptr ? got : "";
                *o->first = true;
            },
            &out);
        while (!answered) g_main_context_iteration(nullptr, TRUE);
        return text != old;
    });
    return text;
}

// Select All and Copy after the reader went to the end and back: every line
// is on the clipboard, in order, the last piece's too.
TEST(LongTranscript, SelectAllAndCopyAfterReadingToTheEndAndBackCopiesEveryLine) {
    Harness h;
    add_long_call(h);
    ASSERT_TRUE(h.open_and_wait_for_fit(WindowPage::notes("long")));
    ASSERT_EQ(h.run_js("notes", script(std::string(frames) + std::string(read_to_the_end) + R"JS(
        main.scrollTop = 0;
        await frames();
        return t.querySelectorAll('.line').length;
    )JS")),
              std::to_string(turns));

    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "before", -1);
    WebKitWebView* view = h.shell().web_view("notes");
    webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_SELECT_ALL);
    webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_COPY);
    const std::string copied = clipboard_text_other_than(h, "before");

    std::vector<std::size_t> missing;
    std::size_t at = 0;
    for (std::size_t k = 0; k < turns; ++k) {
        const std::size_t found = copied.find(fmt::format("Turn {} of the long call", k), at);
        if (found == std::string::npos) {
            missing.push_back(k);
        } else {
            at = found;
        }
    }
    EXPECT_TRUE(missing.empty()) << missing.size() << " lines missing, the first " << missing.front() << " and the last "
                                 << missing.back();
    EXPECT_NE(copied.find("All-day workshop"), std::string::npos);
}

// The line the reader has at the top of the view, as its number.
constexpr std::string_view top_line = R"JS(
    const topLine = () => {
      const box = main.getBoundingClientRect();
      const said = document.elementFromPoint(box.left + box.width / 2, box.top + 2)?.closest('.line');
      return said ? Number(/Turn (\d+) /.exec(said.querySelector('.said').textContent)?.[1]) : null;
    };
)JS";

// The reader has line 2,000 at the top of the view; a change of the call
// redraws its page, and line 2,000 is still there, where it was.
TEST(LongTranscript, ARedrawDeepInTheTranscriptKeepsTheLineAtTheTopOfTheView) {
    Harness h;
    add_long_call(h);
    ASSERT_TRUE(h.open_and_wait_for_fit(WindowPage::notes("long")));
    const std::string before = h.run_js("notes", script(std::string(frames) + std::string(read_to_the_end) +
                                                          std::string(top_line) + R"JS(
        // Brought to the top, then again once the pieces near it are drawn.
        for (let i = 0; i < 5 && topLine() !== 2000; i += 1) {
          const line = t.querySelectorAll('.line')[2000];
          main.scrollTop += line.getBoundingClientRect().top - main.getBoundingClientRect().top;
          await frames();
        }
        const line = t.querySelectorAll('.line')[2000];
        return [topLine(), Math.round(line.getBoundingClientRect().top - main.getBoundingClientRect().top)];
    )JS"));
    ASSERT_EQ(Json::parse(before)[0], 2000) << before;
    EXPECT_EQ(h.run_js("notes", script(std::string(frames) + std::string(top_line) + R"JS(
        const main = document.getElementById('main');
        const old = document.querySelector('.call-page');
        document.querySelector('[data-action="memory-toggle"]').click();
        await waitFor(() => document.querySelector('.call-page') !== old
          && document.querySelector('.notice[data-kind="memory"]'));
        await frames();
        const line = document.querySelectorAll('.transcript .line')[2000];
        return [topLine(), Math.round(line.getBoundingClientRect().top - main.getBoundingClientRect().top)];
    )JS")),
              before);
}

// Unfolds the transcript, builds it past line `line` as a reader scrolling
// down does, and brings that line to the top of the view: [the line at the
// top, how far below the top it starts].
std::string read_to_line(std::size_t line) {
    return script(std::string(frames) + std::string(top_line) + fmt::format(R"JS(
        await waitFor(() => document.querySelector('.call-page')?.dataset.id === 'long');
        const main = document.getElementById('main');
        const t = document.querySelector('.transcript');
        t.open = true;
        await waitFor(() => t.querySelector('.line'));
        while (Number(t.dataset.built) <= {0} + 400 && Number(t.dataset.built) < Number(t.dataset.turns)) {{
          const built = Number(t.dataset.built);
          main.scrollTop = main.scrollHeight;
          await waitFor(() => Number(t.dataset.built) > built);
        }}
        await frames();
        // Brought to the top, then again once the pieces near it are drawn.
        for (let i = 0; i < 5 && topLine() !== {0}; i += 1) {{
          const line = t.querySelectorAll('.line')[{0}];
          main.scrollTop += line.getBoundingClientRect().top - main.getBoundingClientRect().top;
          await frames();
        }}
        const line = t.querySelectorAll('.line')[{0}];
        return [topLine(), Math.round(line.getBoundingClientRect().top - main.getBoundingClientRect().top)];
    )JS",
                                                                                    line));
}

// The same, once the call page has been drawn again with the speaker of
// line `said` named `name` and a few frames have been drawn since.
std::string top_line_once_named(std::size_t said, std::size_t line, std::string_view name) {
    return script(std::string(frames) + std::string(top_line) + fmt::format(R"JS(
        const main = document.getElementById('main');
        await waitFor(() => document.querySelectorAll('.transcript .line .speaker')[{0}]?.textContent === {2});
        for (let i = 0; i < 5; i += 1) await frames();
        const line = document.querySelectorAll('.transcript .line')[{1}];
        return [topLine(), Math.round(line.getBoundingClientRect().top - main.getBoundingClientRect().top)];
    )JS",
                                                                             said, line, Json(std::string(name)).dump()));
}

// A name long enough to wrap in the speaker column: every line of that
// voice grows taller when it is named.
constexpr std::string_view wrapping_name = "Maximiliane Alexandra von Hohenberg-Wittelsbach";

// Names `label` `name` as the page does, through the voice's chip.
std::string name_in_the_page(std::string_view label, std::string_view name) {
    return script(fmt::format(R"JS(
        document.querySelector('.chip[data-label={0}][data-action="name"]').click();
        await waitFor(() => document.querySelector('[data-sheet="naming"] input'));
        const sheet = document.querySelector('[data-sheet="naming"]');
        sheet.querySelector('input').value = {1};
        sheet.querySelector('[data-action="confirm"]').click();
        return 0;
    )JS",
                              Json(std::string(label)).dump(), Json(std::string(name)).dump()));
}

// Deep in a long transcript, the reader has a line at the top of the view;
// a voice is named with a name that wraps, so every line of that voice above
// the reader grows: the line stays at the top, where it was. Named in the
// page (the page is drawn from the answer), and at 3,000 turns then the
// other voice named elsewhere, while a call being recorded keeps the list
// asking, so that the page is drawn again by the five-second poll (its
// timer made to run by the test).
TEST(LongTranscript, NamingAVoiceAboveTheReaderKeepsTheLineAtTheTopOfTheView) {
    const struct {
        std::size_t turns;
        std::size_t line;
        bool then_by_the_poll;
    } cases[] = {{3000, 2000, true}, {20000, 15000, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} turns, line {}", c.turns, c.line));
        Harness h(WindowTheme::none, {}, c.then_by_the_poll ? uitest::fake_timers : "");
        add_long_call(h, c.turns);
        std::optional<vobi::MeetingProcessingLock> recording;
        if (c.then_by_the_poll) {
            vobi::Meeting live = views_fixture::meeting(
                {.id = "live", .status = vobi::MeetingStatus::recording, .start = vobi::seconds_from_time(vobi::utc_now())});
            ASSERT_TRUE(vobi::create_meeting(h.support(), live).has_value());
            auto held = vobi::lock_meeting_for_processing(h.support(), live.id);
            ASSERT_TRUE(held.has_value());
            recording.emplace(std::move(*held));
        }
        ASSERT_TRUE(h.open_and_wait_for_fit(WindowPage::notes("long")));
        const std::string before = h.run_js("notes", read_to_line(c.line));
        ASSERT_EQ(Json::parse(before)[0], c.line) << before;
        ASSERT_EQ(h.run_js("notes", name_in_the_page("Speaker 1", wrapping_name)), "0");
        // Line 1 is Speaker 1's.
        EXPECT_EQ(h.run_js("notes", top_line_once_named(1, c.line, wrapping_name)), before);
        if (!c.then_by_the_poll) continue;

        vobi::window::NoWindows host;
        vobi::window::AsyncRuntime runtime;
        vobi::window::Dispatcher dispatcher(&h.state(), host, runtime);
        const std::string other = "Bartholomew Fitzgerald-Montgomery the Younger";
        ASSERT_TRUE(dispatcher
                        .run(*vobi::window::find_command("name_voice"),
                             Json{{"id", "long"}, {"label", "Speaker 2"}, {"name", other}}.dump(), "notes")
                        .has_value());
        ASSERT_EQ(h.run_js("notes", "window.__advance(5000); return 0;"), "0");
        // Line 2 is Speaker 2's.
        EXPECT_EQ(h.run_js("notes", top_line_once_named(2, c.line, other)), before);
    }
}

}  // namespace
