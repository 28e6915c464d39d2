// The notes window's calls list in the real window under Xvfb, on meeting
// folders of its own support folder: the five-second refresh while a call is
// unfinished (with the page's timers in the test's hand), titles that hold
// markup shown as text, picking a call, and long lists and titles.
#include <atomic>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <kit-words/words.hpp>

#include <vobi-core/records/meeting_store.hpp>
#include <vobi-core/records/processing_lock.hpp>
#include <vobi-core/records/time_text.hpp>

#include <nlohmann/json.hpp>

#include "../../core/tests/views_fixture.hpp"
#include "harness.hpp"

namespace fs = std::filesystem;
using namespace vobi::window;
using uitest::Harness;

namespace {

using uitest::script;

// A call being recorded is held by the engine recording it; the test
// stands in for that engine until the test program ends.
void hold_if_recording(Harness& h, const vobi::Meeting& m) {
    if (m.status != vobi::MeetingStatus::recording) return;
    static std::vector<vobi::MeetingProcessingLock> held;
    auto lock = vobi::lock_meeting_for_processing(h.support(), m.id);
    ASSERT_TRUE(lock.has_value()) << lock.error();
    held.push_back(std::move(*lock));
}

void add(Harness& h, std::string id, vobi::MeetingStatus status, std::string event) {
    vobi::Meeting m = views_fixture::meeting({.id = std::move(id), .status = status, .seconds = 1800});
    m.event = std::move(event);
    ASSERT_TRUE(vobi::create_meeting(h.support(), m).has_value()) << m.id;
    hold_if_recording(h, m);
}

void set_status(Harness& h, std::string_view id, vobi::MeetingStatus status) {
    auto m = vobi::load_meeting(h.support(), id);
    ASSERT_TRUE(m.has_value());
    m->status = status;
    ASSERT_TRUE(vobi::save_meeting(h.support(), *m).has_value());
}

void add_at(Harness& h, std::string id, double start, vobi::MeetingStatus status, std::string event,
            std::optional<double> seconds = 1800) {
    vobi::Meeting m = views_fixture::meeting({.id = std::move(id), .status = status, .start = start, .seconds = seconds});
    m.event = std::move(event);
    ASSERT_TRUE(vobi::create_meeting(h.support(), m).has_value()) << m.id;
    hold_if_recording(h, m);
}

// A wall clock the test moves; the commands read it on their own threads.
class MovingClock final : public vobi::Clock {
public:
    explicit MovingClock(double now) : now_(now) {}
    double clock_now() const override { return now_.load(); }
    double clock_wall_now() const override { return now_.load(); }
    std::optional<std::chrono::duration<double>> clock_until(double) const override { return std::nullopt; }
    void move(double seconds) { now_.store(now_.load() + seconds); }

private:
    std::atomic<double> now_;
};

// The calls list's next five-second pass, answered and drawn.
void next_pass(Harness& h) {
    const long before = h.count("notes:calls");
    ASSERT_EQ(h.run_js("notes", "return window.__advance(5000);"), "1");
    ASSERT_TRUE(h.spin_until([&] { return h.count("notes:calls") > before; }));
    ASSERT_TRUE(h.spin_until([&] { return h.run_js("notes", "return window.__pending();") == "1"; }));
}

constexpr std::string_view image_canary = "<img src=x onerror=\"window.pwned=1\">";
constexpr std::string_view script_canary = "<script>window.pwned=2</script>";

TEST(NotesPage, TheListPollsEveryFiveSecondsWhileACallIsWritingAndStopsWhenEveryRowFailed) {
    Harness h(WindowTheme::none, {}, uitest::fake_timers);
    add(h, "b", vobi::MeetingStatus::processing, std::string(image_canary));
    add(h, "a", vobi::MeetingStatus::failed, std::string(script_canary));
    ASSERT_TRUE(h.open_and_wait_for_fit(WindowPage::notes()));
    EXPECT_EQ(h.run_js("notes", script(R"JS(
        await waitFor(() => document.querySelectorAll('.call-row').length === 2);
        return [...document.querySelectorAll('.call-row')].map((r) => [r.dataset.id,
          r.querySelector('.call-title').textContent, r.querySelector('.call-state').dataset.kind]);
    )JS")),
              nlohmann::json::array({{"b", image_canary, "writing"}, {"a", script_canary, "failed"}}).dump());
    // Markup in titles is text: no element was made from it and nothing ran.
    EXPECT_EQ(h.run_js("notes", R"JS(
        return [document.querySelectorAll('#side img, #side script').length, window.pwned ?? null,
                document.body.dataset.call];
    )JS"),
              R"([0,null,"b"])");
    EXPECT_EQ(h.count("notes:calls"), 1);

    // Nothing is asked before five seconds; then once per period.
    EXPECT_EQ(h.run_js("notes", "return window.__advance(4999);"), "0");
    h.run_js("notes", R"JS(
        window.__sideChanges = 0;
        new MutationObserver((m) => { window.__sideChanges += m.length; })
          .observe(document.getElementById('side'), { subtree: true, childList: true, attributes: true,
                                                      characterData: true });
        return 0;
    )JS");
    EXPECT_EQ(h.run_js("notes", "return window.__advance(1);"), "1");
    ASSERT_TRUE(h.spin_until([&] { return h.count("notes:calls") == 2; }));
    ASSERT_TRUE(h.spin_until([&] { return h.run_js("notes", "return window.__pending();") == "1"; }));
    // An answer that brings nothing new draws nothing.
    EXPECT_EQ(h.run_js("notes", "return window.__sideChanges;"), "0");

    // Once every row has failed the list stops asking.
    set_status(h, "b", vobi::MeetingStatus::failed);
    EXPECT_EQ(h.run_js("notes", "return window.__advance(5000);"), "1");
    ASSERT_TRUE(h.spin_until([&] { return h.count("notes:calls") == 3; }));
    EXPECT_EQ(h.run_js("notes", script(R"JS(
        await waitFor(() => document.body.dataset.polling === 'false');
        return [window.__pending(), document.querySelector('[data-id="b"] .call-state').dataset.kind,
                window.__sideChanges > 0];
    )JS")),
              R"([0,"failed",true])");
    EXPECT_EQ(h.run_js("notes", "return window.__advance(60000);"), "0");
    EXPECT_EQ(h.count("notes:calls"), 3);
    EXPECT_EQ(h.run_js("notes", "return window.__violations;"), "[]");
}

TEST(NotesPage, PickOpensTheCallFromTheListAndFromTheEvent) {
    Harness h;
    add(h, "c", vobi::MeetingStatus::ready, "Planning");
    add(h, "b", vobi::MeetingStatus::ready, "Review");
    add(h, "a", vobi::MeetingStatus::ready, "Retro");
    ASSERT_TRUE(h.open_and_wait_for_fit(WindowPage::notes()));
    const std::string current = R"JS(
        return [document.body.dataset.call,
                [...document.querySelectorAll('.call-row[aria-current="true"]')].map((r) => r.dataset.id)];
    )JS";
    EXPECT_EQ(h.run_js("notes", script("await waitFor(() => document.querySelector('.call-row'));" + current)),
              R"(["c",["c"]])")
        << "the first row is picked when none is";
    h.run_js("notes", "document.querySelector('[data-id=\"b\"]').click(); return 0;");
    EXPECT_EQ(h.run_js("notes", script("await waitFor(() => document.body.dataset.call === 'b');" + current)),
              R"(["b",["b"]])");
    h.shell().open_window(WindowPage::notes("a"));
    EXPECT_EQ(h.run_js("notes", script(R"JS(await waitFor(() =>
        document.querySelector('.call-row[aria-current="true"]')?.dataset.id === 'a');)JS" +
                                       current)),
              R"(["a",["a"]])");
    // The picked call's page is shown beside the list.
    EXPECT_EQ(h.run_js("notes", script(R"JS(
        await waitFor(() => document.querySelector('.call-page')?.dataset.id === 'a');
        return document.querySelector('.call-page-title').textContent;
    )JS")),
              R"("Retro")");
    // Finished calls only: the list is not asked again by itself.
    EXPECT_EQ(h.run_js("notes", "return document.body.dataset.polling;"), R"("false")");
}

// Titles, names and transcript texts that hold markup are shown as text on
// the call page; delete asks first, is offered only when the call is not
// being recorded, and takes the call out of the list.
TEST(NotesPage, TheCallPageShowsMarkupAsTextAndDeletesAfterAsking) {
    Harness h;
    vobi::Meeting m = views_fixture::meeting({.id = "b", .seconds = 600});
    m.notes = vobi::Notes{.summary = {"<b>bold</b> summary"}, .title = std::string(image_canary)};
    vobi::Voice voice;
    voice.label = "Speaker 2";
    voice.name = std::string(script_canary);
    m.voices = {voice};
    vobi::Turn turn;
    turn.speaker = "Speaker 2";
    turn.text = "<i>hello</i>";
    m.turns = {turn};
    ASSERT_TRUE(vobi::create_meeting(h.support(), m).has_value());
    add(h, "a", vobi::MeetingStatus::recording, "Live");
    ASSERT_TRUE(h.open_and_wait_for_fit(WindowPage::notes("b")));
    EXPECT_EQ(h.run_js("notes", script(R"JS(
        await waitFor(() => document.querySelector('.call-page')?.dataset.id === 'b');
        const page = document.querySelector('.call-page');
        // The transcript's lines are built once it is unfolded.
        page.querySelector('.transcript').open = true;
        await waitFor(() => page.querySelector('.line .speaker'));
        return [page.querySelector('.call-page-title').textContent,
                [...page.querySelectorAll('.chip')].map((c) => c.textContent),
                page.querySelector('.line .speaker').textContent, page.querySelector('.line .said').textContent,
                page.querySelector('.bullet').textContent,
                document.querySelectorAll('#main img, #main script, #main b, #main i').length, window.pwned ?? null];
    )JS")),
              nlohmann::json::array({image_canary, {script_canary}, script_canary, "<i>hello</i>", "<b>bold</b> summary",
                                     0, nullptr})
                  .dump());
    h.snapshot("notes", "notes-call-page");

    // Asked first; "Cancel" keeps the call.
    h.run_js("notes", "document.querySelector('[data-action=\"delete\"]').click(); return 0;");
    EXPECT_EQ(h.run_js("notes", "return document.activeElement.textContent;"), R"("Cancel")");
    h.run_js("notes", "document.activeElement.click(); return 0;");
    EXPECT_TRUE(fs::exists(h.support() / "Meetings" / "b"));
    h.run_js("notes", "document.querySelector('[data-action=\"delete\"]').click(); return 0;");
    h.run_js("notes", "document.querySelector('[data-action=\"confirm-delete\"]').click(); return 0;");
    ASSERT_TRUE(h.spin_until([&] { return !fs::exists(h.support() / "Meetings" / "b"); }));
    // The list shows the one call left, picked, and its page has no delete.
    // The page is drawn before the list of the same answer.
    EXPECT_EQ(h.run_js("notes", script(R"JS(
        await waitFor(() => document.querySelector('.call-page')?.dataset.id === 'a'
          && document.querySelectorAll('.call-row').length === 1);
        return [[...document.querySelectorAll('.call-row')].map((r) => r.dataset.id),
                document.querySelectorAll('[data-action="delete"]').length];
    )JS")),
              R"([["a"],0])");
}

// A long speaker name in the transcript is shown whole, over two lines if it
// must, and the lines' words still start in one column.
TEST(NotesPage, ALongSpeakerNameInTheTranscriptIsShownWhole) {
    Harness h;
    vobi::Meeting m = views_fixture::meeting({.id = "b", .seconds = 600});
    vobi::Voice voice;
    voice.label = "Speaker 2";
    voice.name = "Maria-Fernanda Albuquerque de Souza";
    m.voices = {voice};
    m.turns = {views_fixture::turn("Me", 1, "Shall we start?", 3),
               views_fixture::turn("Speaker 2", 4, "Yes, the budget first.", 3),
               views_fixture::turn("Speaker 3", 9, "Fine by me.", 3)};
    ASSERT_TRUE(vobi::create_meeting(h.support(), m).has_value());
    ASSERT_TRUE(h.open_and_wait_for_fit(WindowPage::notes("b")));
    EXPECT_EQ(h.run_js("notes", script(R"JS(
        await waitFor(() => document.querySelector('.call-page')?.dataset.id === 'b');
        const page = document.querySelector('.call-page');
        page.querySelector('.transcript').open = true;
        await waitFor(() => page.querySelectorAll('.line .speaker').length === 3);
        const whole = (n) => n.scrollWidth <= n.clientWidth + 1 && n.scrollHeight <= n.clientHeight + 1;
        const lines = [...page.querySelectorAll('.line')];
        return [lines.map((l) => [l.querySelector('.speaker').textContent, whole(l.querySelector('.speaker'))]),
                new Set(lines.map((l) => Math.round(l.querySelector('.said').getBoundingClientRect().left))).size];
    )JS")),
              nlohmann::json::array({nlohmann::json::array({nlohmann::json::array({"Me", true}),
                                                            nlohmann::json::array({*voice.name, true}),
                                                            nlohmann::json::array({"Speaker 3", true})}),
                                     1})
                  .dump());
    h.snapshot("notes", "notes-long-speaker-name");
}

// Forty calls scroll inside the side column, the window keeps its height,
// and a long title ends in an ellipsis. Snapshots in both themes.
TEST(NotesPage, ALongListScrollsInsideAndLongTitlesEndInAnEllipsis) {
    for (const WindowTheme theme : {WindowTheme::light, WindowTheme::dark}) {
        Harness h(theme);
        add(h, "z", vobi::MeetingStatus::recording,
            "Quarterly planning with the whole regional sales team and the product group");
        add(h, "y", vobi::MeetingStatus::processing, "Design review");
        add(h, "x", vobi::MeetingStatus::failed, "Standup");
        for (int k = 10; k < 50; ++k) add(h, "m" + std::to_string(k), vobi::MeetingStatus::ready, "One to one");
        ASSERT_TRUE(h.open_and_wait_for_fit(WindowPage::notes()));
        EXPECT_EQ(h.run_js("notes", script(R"JS(
            await waitFor(() => document.querySelectorAll('.call-row').length === 43);
            const rows = document.querySelector('.call-rows');
            const title = document.querySelector('[data-id="z"] .call-title');
            return [rows.scrollHeight > rows.clientHeight, getComputedStyle(rows).overflowY,
                    document.documentElement.scrollHeight <= window.innerHeight,
                    title.scrollWidth > title.clientWidth, getComputedStyle(title).textOverflow];
        )JS")),
                  R"([true,"auto",true,true,"ellipsis"])");
        h.snapshot("notes", theme == WindowTheme::dark ? "notes-calls-dark" : "notes-calls-light");
    }
}

// A row's state mark neither pushes its day and time out of view nor is cut
// itself, in English and in the longer German.
TEST(NotesPage, ARowsStateMarkLeavesItsDayWholeAndIsWholeItself) {
    for (const char* language : {"en", "de"}) {
        Harness h;
        h.state().words = kit::words::load_words(kit::words::kProductSet, language);
        h.state().hour24 = false;
        add(h, "z", vobi::MeetingStatus::processing, "Quarterly planning with the whole regional sales team");
        add(h, "y", vobi::MeetingStatus::recording, "Design review");
        add(h, "x", vobi::MeetingStatus::failed, "Standup");
        ASSERT_TRUE(h.open_and_wait_for_fit(WindowPage::notes()));
        EXPECT_EQ(h.run_js("notes", script(R"JS(
            await waitFor(() => document.querySelectorAll('.call-row .call-state').length === 3);
            const whole = (n) => n.scrollWidth <= n.clientWidth + 1;
            return [...document.querySelectorAll('.call-row')].map((r) =>
              [whole(r.querySelector('.call-day')), whole(r.querySelector('.call-state'))]);
        )JS")),
                  "[[true,true],[true,true],[true,true]]")
            << language;
        h.snapshot("notes", fmt::format("notes-calls-states-{}", language));
    }
}

// A change of one call in the list (a rename, a new call, one gone, a new
// state, the picked row) redraws that call's row alone: every other row is
// the node it was, and the order is the list's.
TEST(NotesPage, AChangeOfOneCallRedrawsItsOwnRowOnly) {
    Harness h(WindowTheme::none, {}, uitest::fake_timers);
    const double day = views_fixture::tuesday;
    // The clock stands still: the length of the call being recorded, in its
    // row, would change at each minute of the wall clock.
    h.state().clock = std::make_shared<MovingClock>(day + 600);
    add_at(h, "r", day + 400, vobi::MeetingStatus::recording, "Live", std::nullopt);
    add_at(h, "c", day + 300, vobi::MeetingStatus::ready, "Planning");
    add_at(h, "b", day + 200, vobi::MeetingStatus::ready, "Review");
    add_at(h, "a", day + 100, vobi::MeetingStatus::processing, "Retro");
    ASSERT_TRUE(h.open_and_wait_for_fit(WindowPage::notes("b")));
    const std::string rows = R"JS(
        const rows = [...document.querySelectorAll('.call-row')];
        const redrawn = rows.filter((r) => window.__rows.get(r.dataset.id) !== r).map((r) => r.dataset.id);
        const current = rows.filter((r) => r.getAttribute('aria-current') === 'true').map((r) => r.dataset.id);
        window.__rows = new Map(rows.map((r) => [r.dataset.id, r]));
        return [rows.map((r) => r.dataset.id), redrawn, current,
                rows.map((r) => r.querySelector('.call-title').textContent).join('|')];
    )JS";
    EXPECT_EQ(h.run_js("notes", script(R"JS(
        await waitFor(() => document.querySelectorAll('.call-row').length === 4);
        window.__rows = new Map();
    )JS" + rows)),
              R"([["r","c","b","a"],["r","c","b","a"],["b"],"Live|Planning|Review|Retro"])");
    struct Change {
        const char* what;
        std::function<void()> make;
        const char* shown;  // the rows once drawn: ids, redrawn ids, the current row, titles
    };
    const std::vector<Change> changes = {
        {"a rename",
         [&] {
             auto m = vobi::load_meeting(h.support(), "c");
             ASSERT_TRUE(m);
             m->event = "Planning <b>2</b>";
             ASSERT_TRUE(vobi::save_meeting(h.support(), *m));
         },
         R"([["r","c","b","a"],["c"],["b"],"Live|Planning <b>2</b>|Review|Retro"])"},
        {"a new call", [&] { add_at(h, "d", day + 250, vobi::MeetingStatus::ready, "New"); },
         R"([["r","d","c","b","a"],["d"],["b"],"Live|New|Planning <b>2</b>|Review|Retro"])"},
        {"a call gone", [&] { fs::remove_all(h.support() / "Meetings" / "c"); },
         R"([["r","d","b","a"],[],["b"],"Live|New|Review|Retro"])"},
        {"a new state", [&] { set_status(h, "a", vobi::MeetingStatus::ready); },
         R"([["r","d","b","a"],["a"],["b"],"Live|New|Review|Retro"])"},
    };
    for (const Change& change : changes) {
        const std::string before = h.run_js("notes", "return document.querySelector('#side').textContent;");
        change.make();
        next_pass(h);
        EXPECT_EQ(h.run_js("notes", script(R"JS(
            await waitFor(() => document.querySelector('#side').textContent !== )JS" + before + ");" + rows)),
                  change.shown)
            << change.what;
    }
    // Another row picked: the two rows' marks move, no row is drawn anew.
    EXPECT_EQ(h.run_js("notes", script(R"JS(
        document.querySelector('.call-row[data-id="d"]').click();
        await waitFor(() => document.querySelector('.call-row[data-id="d"]').getAttribute('aria-current') === 'true');
    )JS" + rows)),
              R"([["r","d","b","a"],[],["d"],"Live|New|Review|Retro"])");
}

// The page of a call being recorded answers anew at every pass only because
// its length grows: the page is not drawn again, and the minutes shown move
// in the page as it stands.
TEST(NotesPage, ARecordingCallsPageIsNotRedrawnAsItsLengthGrows) {
    Harness h(WindowTheme::none, {}, uitest::fake_timers);
    const double day = views_fixture::tuesday;
    auto clock = std::make_shared<MovingClock>(day + 600);
    h.state().clock = clock;
    add_at(h, "r", day, vobi::MeetingStatus::recording, "Live", std::nullopt);
    add_at(h, "b", day - 4000, vobi::MeetingStatus::ready, "Review");
    ASSERT_TRUE(h.open_and_wait_for_fit(WindowPage::notes("r")));
    EXPECT_EQ(h.run_js("notes", script(R"JS(
        await waitFor(() => document.querySelector('.call-page')?.dataset.id === 'r');
        window.__page = document.querySelector('.call-page');
        window.__changes = [];
        new MutationObserver((m) => { window.__changes.push(...m.map((c) => c.target.className || c.target.nodeName)); })
          .observe(document.getElementById('main'), { subtree: true, childList: true, attributes: true,
                                                      characterData: true });
        return document.querySelector('.call-page-meta').textContent;
    )JS")),
              R"("Tue, Mar 5 at 15:07 · 10 min · Zoom")");
    const long pages = h.count("notes:call");
    clock->move(5);
    next_pass(h);
    ASSERT_TRUE(h.spin_until([&] { return h.count("notes:call") > pages; }));
    EXPECT_EQ(h.run_js("notes", "return [document.querySelector('.call-page') === window.__page, window.__changes];"),
              "[true,[]]");
    clock->move(120);
    next_pass(h);
    EXPECT_EQ(h.run_js("notes", script(R"JS(
        await waitFor(() => document.querySelector('.call-page-meta').textContent.includes('12 min'));
        return [document.querySelector('.call-page') === window.__page,
                document.querySelector('.call-row[data-id="r"] .call-minutes').textContent];
    )JS")),
              R"([true,"12 min"])");
}

}  // namespace
