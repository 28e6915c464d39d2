// The notes window's search field in the real window under Xvfb, over a real
// memory index built from the harness's meeting folders: typing asks on every
// keystroke and shows the latest answer, the matches are bold text (markup in
// a transcript stays text), a notes hit has its mark, a click picks the call,
// an emptied field brings the calls back, and each action on the shown call
// asks again while the field holds text.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stop_token>

#include <vobi-core/records/meeting_store.hpp>
#include <vobi-core/records/time_text.hpp>

#include <nlohmann/json.hpp>

#include "../../core/tests/views_fixture.hpp"
#include "harness.hpp"
#include "vobi-window/memory_search.hpp"
#include "vobi-window/state.hpp"

namespace fs = std::filesystem;
using namespace vobi::window;
using uitest::Harness;
using Json = nlohmann::json;

namespace {

using uitest::script;

void call_saying(Harness& h, std::string id, std::string title, std::vector<std::pair<double, std::string>> said,
                 std::optional<std::string> summary = {}) {
    vobi::Meeting m = views_fixture::meeting({.id = std::move(id), .start = 1717423500, .seconds = 1200});
    m.event = std::move(title);
    m.turns.emplace();
    for (auto& [start, text] : said) m.turns->push_back(vobi::Turn{.end = start + 4, .speaker = "Speaker 1", .start = start, .text = std::move(text)});
    if (summary) {
        m.notes.emplace();
        m.notes->title = m.event.value_or("");
        m.notes->summary = {*summary};
    }
    ASSERT_TRUE(vobi::create_meeting(h.support(), m).has_value()) << m.id;
}

// Types `text` into the field one character at a time, each an input event.
std::string type(std::string_view text) {
    return "const field = document.querySelector('.notes-search');"
           "field.focus();"
           "for (const ch of " +
           Json(std::string(text)).dump() +
           ") {"
           "  field.value += ch;"
           "  field.dispatchEvent(new InputEvent('input', { bubbles: true, data: ch, inputType: 'insertText' }));"
           "}";
}

constexpr std::string_view results = R"JS(
    return [...document.querySelectorAll('.search-call')].map((c) => [c.dataset.id,
      c.querySelector('.call-title').textContent,
      [...c.querySelectorAll('.search-hit')].map((hit) => [
        hit.querySelector('.search-clock')?.textContent ?? hit.querySelector('.search-notes-mark').title,
        hit.querySelector('.search-snippet').textContent,
        [...hit.querySelectorAll('.search-snippet b')].map((b) => b.textContent)])]);
)JS";

TEST(NotesSearch, TypingShowsTheLatestAnswerWithTheMatchesInBold) {
    Harness h;
    call_saying(h, "b", "Budget review", {{5, "Hello all."}, {9, "The budget for <b>Q3</b> is late."}},
                "Cut the budget");
    call_saying(h, "a", "Retro", {{65, "We spent less on budgets this time."}});
    call_saying(h, "c", "Standup", {{1, "Nothing to report."}});
    ASSERT_TRUE(h.open_and_wait_for_fit(WindowPage::notes()));
    h.run_js("notes", script("await waitFor(() => document.querySelectorAll('.call-row').length === 3); return 0;"));

    const long before = h.count("notes:search");
    h.run_js("notes", type("bud") + "return 0;");
    // One question per keystroke; only the last answer is drawn.
    ASSERT_TRUE(h.spin_until([&] { return h.count("notes:search") == before + 3; }));
    const std::string found = h.run_js("notes", script(R"JS(
        await waitFor(() => document.querySelectorAll('.search-call').length === 2);)JS" + std::string(results)));
    const Json calls = Json::parse(found);
    ASSERT_EQ(calls.size(), 2U) << found;
    const Json budget_review = Json::parse(R"(["b","Budget review",[
        ["Notes","Budget review",["Budget"]],
        ["Notes","Cut the budget",["budget"]],
        ["0:09","The budget for <b>Q3</b> is late.",["budget"]]]])");
    const Json retro = Json::parse(R"(["a","Retro",[["1:05","We spent less on budgets this time.",["budgets"]]]])");
    EXPECT_TRUE((calls[0] == budget_review && calls[1] == retro) || (calls[0] == retro && calls[1] == budget_review))
        << found;
    // The markup of the transcript is text, and the field kept its focus.
    EXPECT_EQ(h.run_js("notes", R"JS(
        return [document.querySelectorAll('.search-snippet b b').length, window.pwned ?? null,
                document.activeElement === document.querySelector('.notes-search'),
                document.querySelector('.notes-search').value];
    )JS"),
              R"([0,null,true,"bud"])");
    h.snapshot("notes", "search-results");

    // Typing on narrows the search; a word nobody said shows the none text.
    h.run_js("notes", type("get Q3") + "return 0;");
    EXPECT_EQ(h.run_js("notes", script(R"JS(
        await waitFor(() => document.querySelectorAll('.search-call').length === 1);
        return [...document.querySelectorAll('.search-call .search-snippet b')].map((b) => b.textContent);
    )JS")),
              R"(["budget","Q3"])");
    h.run_js("notes", type(" zebra") + "return 0;");
    EXPECT_EQ(h.run_js("notes", script(R"JS(
        await waitFor(() => document.querySelector('.search-none'));
        return document.querySelector('.search-none').textContent;
    )JS")),
              R"("Nothing in your calls says that.")");

    // Emptying the field shows the calls again, without asking.
    const long asked = h.count("notes:search");
    h.run_js("notes", R"JS(
        const field = document.querySelector('.notes-search');
        field.value = '';
        field.dispatchEvent(new InputEvent('input', { bubbles: true, inputType: 'deleteContentBackward' }));
        return 0;
    )JS");
    EXPECT_EQ(h.run_js("notes", script(R"JS(
        await waitFor(() => document.querySelectorAll('.call-row').length === 3);
        return document.querySelectorAll('.search-call').length;
    )JS")),
              "0");
    EXPECT_EQ(h.count("notes:search"), asked);
    EXPECT_EQ(h.run_js("notes", "return window.__violations;"), "[]");
}

TEST(NotesSearch, AFoundCallIsPickedByAClick) {
    Harness h(WindowTheme::dark);
    call_saying(h, "b", "Planning", {{5, "The launch is in May."}});
    call_saying(h, "a", "Launch review", {{125, "Launch went well."}}, "The launch worked");
    ASSERT_TRUE(h.open_and_wait_for_fit(WindowPage::notes()));
    h.run_js("notes", script("await waitFor(() => document.querySelectorAll('.call-row').length === 2); return 0;"));
    h.run_js("notes", type("launch") + "return 0;");
    h.run_js("notes", script("await waitFor(() => document.querySelectorAll('.search-call').length === 2); return 0;"));
    h.snapshot("notes", "search-results-dark");
    h.run_js("notes", "document.querySelector('.search-call[data-id=\"a\"]').click(); return 0;");
    EXPECT_EQ(h.run_js("notes", script(R"JS(
        await waitFor(() => document.querySelector('.call-page')?.dataset.id === 'a');
        return [document.body.dataset.call, document.querySelector('.search-call[aria-current="true"]')?.dataset.id,
                document.querySelector('.notes-search').value];
    )JS")),
              R"(["a","a","launch"])");
}

// A call whose notes title names a voice not yet named, with steps, beside
// another call that says the same word.
void calls_for_actions(Harness& h) {
    vobi::Meeting m = views_fixture::meeting({.id = "m", .start = 1717423500, .seconds = 1200});
    vobi::Voice unnamed;
    unnamed.label = "Speaker 1";
    m.voices = {unnamed};
    m.turns = {vobi::Turn{.end = 5, .speaker = "Speaker 1", .start = 1, .text = "June works for me."}};
    m.notes = vobi::Notes{.actions = {vobi::Action{.owner = "Speaker 1", .task = "Book the venue"}},
                          .summary = {"A June launch"},
                          .title = "Speaker 1 on the launch"};
    ASSERT_TRUE(vobi::create_meeting(h.support(), m).has_value());
    call_saying(h, "o", "Retro", {{3, "June was busy."}});
}

TEST(NotesSearch, EachActionOnTheShownCallAsksAgainAndDrawsTheAnswer) {
    // What the results show after the action: each found call's title and
    // how many hits it has.
    constexpr std::string_view shown = R"JS(
        return [...document.querySelectorAll('.search-call')].map((c) =>
          [c.querySelector('.call-title').textContent, c.querySelectorAll('.search-hit').length]).sort();
    )JS";
    struct Case {
        const char* what;
        std::string act;    // done on the call page
        std::string drawn;  // true once the answer to the new question is drawn
        std::string expected;
    };
    const Case cases[] = {
        {"tick a step",
         "document.querySelector('.step-box[data-index=\"0\"]').click();",
         "document.querySelector('.step')?.dataset.done === 'true'",
         R"([["Retro",1],["Speaker 1 on the launch",2]])"},
        {"name a voice",
         R"JS(document.querySelector('.chip[data-label="Speaker 1"][data-action="name"]').click();
              await waitFor(() => document.querySelector('[data-sheet="naming"]'));
              document.querySelector('[data-sheet="naming"] input').value = 'Ana';
              document.querySelector('[data-sheet="naming"] [data-action="confirm"]').click();)JS",
         "[...document.querySelectorAll('.search-call .call-title')].some((t) => t.textContent === 'Ana on the launch')",
         R"([["Ana on the launch",2],["Retro",1]])"},
        {"leave the call out of memory",
         "document.querySelector('[data-action=\"memory-toggle\"]').click();",
         "document.querySelectorAll('.search-call').length === 1",
         R"([["Retro",1]])"},
        {"edit the notes",
         R"JS(document.querySelector('[data-action="edit-notes"]').click();
              await waitFor(() => document.querySelector('.notes-editor'));
              const area = document.querySelector('.notes-editor');
              area.value = area.value.replace('Book the venue', 'Book the June venue');
              area.dispatchEvent(new Event('input'));
              document.querySelector('[data-action="save-notes"]').click();)JS",
         "document.querySelector('.search-call[data-id=\"m\"]')?.querySelectorAll('.search-hit').length === 3",
         R"([["Retro",1],["Speaker 1 on the launch",3]])"},
        {"delete the call",
         R"JS(document.querySelector('[data-action="delete"]').click();
              await waitFor(() => document.querySelector('[data-action="confirm-delete"]'));
              document.querySelector('[data-action="confirm-delete"]').click();)JS",
         "document.querySelectorAll('.search-call').length === 1",
         R"([["Retro",1]])"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        calls_for_actions(h);
        ASSERT_TRUE(h.open_and_wait_for_fit(WindowPage::notes("m")));
        h.run_js("notes", script(R"JS(
            await waitFor(() => document.querySelector('.call-page')?.dataset.id === 'm'); return 0;)JS"));
        h.run_js("notes", type("june") + "return 0;");
        ASSERT_EQ(h.run_js("notes", script(R"JS(
            await waitFor(() => document.querySelectorAll('.search-call').length === 2);)JS" + std::string(shown))),
                  R"([["Retro",1],["Speaker 1 on the launch",2]])");
        const long asked = h.count("notes:search");
        h.run_js("notes", script(c.act + "return 0;"));
        // No timer runs here: the question comes from the action itself.
        ASSERT_TRUE(h.spin_until([&] { return h.count("notes:search") > asked; }));
        EXPECT_EQ(h.run_js("notes", script("await waitFor(() => " + c.drawn + ");" + std::string(shown))), c.expected);
        EXPECT_EQ(h.run_js("notes", "return document.querySelector('.notes-search').value;"), R"("june")");
    }
}

// A keystroke replaces the search of the one before while it runs: the
// replaced one gives up and answers nothing, which is no failure, so that
// nothing reaches the log; the latest answer is drawn.
TEST(NotesSearch, ASearchReplacedByTheNextKeystrokeIsNoFailure) {
    Harness h;
    call_saying(h, "b", "Budget review", {{9, "The budget is late."}});
    std::promise<void> first_held;
    std::atomic<int> searches{0};
    std::atomic<bool> first_stopped{false};
    h.state().search_sync = std::make_shared<SearchSync>(SearchSync::Options{.on_search = [&](std::stop_token stop) {
        if (searches++ != 0) return;
        // The first search holds the index until the next keystroke's
        // search asks it to stop.
        std::promise<void> stopping;
        std::stop_callback wake(stop, [&] { stopping.set_value(); });
        first_held.set_value();
        first_stopped = stopping.get_future().wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    }});
    ASSERT_TRUE(h.open_and_wait_for_fit(WindowPage::notes()));
    h.run_js("notes", script("await waitFor(() => document.querySelectorAll('.call-row').length === 1); return 0;"));
    h.run_js("notes", type("b") + "return 0;");
    const std::future<void> held = first_held.get_future();
    ASSERT_TRUE(h.spin_until([&] { return held.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    h.run_js("notes", type("u") + "return 0;");
    EXPECT_EQ(h.run_js("notes", script(R"JS(
        await waitFor(() => document.querySelector('.search-results, .search-none'));
        return document.querySelector('.notes-search').value;)JS")),
              R"("bu")");
    EXPECT_TRUE(first_stopped);
    EXPECT_GE(searches, 2);
    // Nothing of either reached the log.
    const fs::path log = h.support() / "vobi.log";
    const std::string text = fs::exists(log) ? testkit::read_file(log) : std::string();
    EXPECT_EQ(text.find(" window "), std::string::npos) << text;
}

}  // namespace
