// The settings window's Memory and Agents tabs on the real engine under
// Xvfb, against a support folder of their own: the edits each control
// sends, the sheets, the 30-second refresh of the agents pane with the
// page's timers faked, and snapshots in light and dark to look at.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <vobi-core/agents/grants.hpp>

#include "harness.hpp"

namespace fs = std::filesystem;
using namespace vobi::window;
using uitest::Harness;

namespace {

using uitest::script;

// A missing file reads as an empty object, so a caller can ask for a key before anything has been
// written. A file that exists but holds broken JSON makes parse throw, which fails the test
// instead of passing as empty.
nlohmann::json json_file(const fs::path& file) {
    return fs::exists(file) ? nlohmann::json::parse(testkit::read_file(file)) : nlohmann::json::object();
}

// Writes the settings before the window opens, so the page starts on the wanted tab. It replaces
// the whole file, dropping any setting put there earlier, and the tab name is spliced in
// unescaped, so it has to be a plain word. A failed ASSERT_TRUE returns from this helper only; the
// calling test carries on.
void open_tab(Harness& h, const std::string& tab) {
    testkit::write_file(h.support() / "settings.json", R"({"settingsTab":")" + tab + R"("})");
    ASSERT_TRUE(h.open_and_wait_for_fit(WindowPage::settings()));
}

TEST(MemoryTab, PausesResumesAndForgetsEverything) {
    for (const WindowTheme theme : {WindowTheme::light, WindowTheme::dark}) {
        // A new harness for each theme, so the dark pass does not start from the memory switch
        // that the light pass turned off.
        Harness h(theme);
        open_tab(h, "memory");
        // The first option, "Pause", serves as the list's label and the other three are the
        // choices. The expected text uses the j delimiter because "(if you like)" is followed by a
        // quote, and that pair of characters would end a plain raw string.
        EXPECT_EQ(h.run_js("main", script(R"JS(
            await waitFor(() => document.querySelector('[data-pane="memory"] [data-action="pause"]'));
            const pane = document.querySelector('[data-pane="memory"]');
            return [pane.querySelector('.switch').getAttribute('aria-checked'),
                    [...pane.querySelectorAll('[data-action="pause"] option')].map((o) => o.textContent),
                    pane.querySelector('[data-action="show-people"]').disabled,
                    document.getElementById('calendar-ics').placeholder];
        )JS")),
                  R"j(["true",["Pause","For an hour","Until tomorrow","Until I resume"],true,"Your calendar (if you like)"])j");
        if (theme == WindowTheme::light) h.snapshot("main", "settings-memory-light");
        else h.snapshot("main", "settings-memory-dark");

        // An hour's pause shows its end with a button that resumes.
        EXPECT_EQ(h.run_js("main", script(R"JS(
            const pick = document.querySelector('[data-action="pause"]');
            pick.value = 'hour';
            pick.dispatchEvent(new Event('change'));
            await waitFor(() => document.querySelector('[data-pane="memory"] [data-action="resume"]'));
            const line = document.querySelector('[data-action="resume"]').closest('.row');
            return line.querySelector('.row-detail').textContent.startsWith('Until ');
        )JS")),
                  "true");
        // Only the key's presence is checked, since its value depends on the time of the run. The
        // script above returned once the resume button was drawn, so the file is read after the
        // page has shown the pause.
        EXPECT_TRUE(json_file(h.support() / "settings.json").contains("memoryPausedUntil"));
        h.run_js("main", script(R"JS(
            document.querySelector('[data-action="resume"]').click();
            await waitFor(() => document.querySelector('[data-pane="memory"] [data-action="pause"]'));
            return 0;
        )JS"));
        // Resuming has to remove the key altogether: contains() would still be true for a key left
        // behind with a null value.
        EXPECT_FALSE(json_file(h.support() / "settings.json").contains("memoryPausedUntil"));

        // Forgetting asks first; Cancel has the focus and Escape closes.
        EXPECT_EQ(h.run_js("main", script(R"JS(
            document.querySelector('[data-action="forget"]').click();
            await waitFor(() => document.querySelector('.sheet'));
            const focused = document.activeElement.dataset.action;
            document.querySelector('.sheet').dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
            const closed = document.querySelector('.sheet') === null;
            document.querySelector('[data-action="forget"]').click();
            await waitFor(() => document.querySelector('.sheet [data-action="confirm"]'));
            document.querySelector('.sheet [data-action="confirm"]').click();
            await waitFor(() => document.querySelector('[data-pane="memory"] .switch[aria-checked="false"]'));
            return [focused, closed, document.querySelector('[data-action="rebuild"]') === null,
                    document.querySelector('[data-action="pause"]') === null];
        )JS")),
                  R"(["cancel",true,true,true])");
        // The value has to be stored as false. Were the key missing, the lookup would give null,
        // which does not equal false, so the check would fail.
        EXPECT_EQ(json_file(h.support() / "settings.json")["memory"], false);
        EXPECT_NE(testkit::read_file(h.support() / "vobi.log").find("memory forgot=everything"), std::string::npos);
        EXPECT_EQ(h.run_js("main", "return window.__violations;"), "[]");
    }
}

// Saves a full set of grants, numbering the ids by position from 1: {"Claude", "Zed"} become g_1
// and g_2. Keep earlier names in the same order when saving a longer list, or an existing name
// gets another id. The log and revoke steps further down rely on Claude being g_1. As in open_tab,
// a failed assertion leaves only this helper.
void save_grants(Harness& h, bool on, std::vector<std::string> names) {
    vobi::AgentGrants grants;
    grants.on = on;
    for (std::size_t i = 0; i < names.size(); ++i) {
        grants.grants.push_back({.id = "g_" + std::to_string(i + 1), .client = {.name = names[i]},
                                 .scopes = {"meetings", "notes", "people", "commitments"}});
    }
    ASSERT_TRUE(vobi::save_agent_grants(h.support(), grants).has_value());
}

// While the tab shows and access is on, the pane is asked for every 30 s of
// the page's (fake) clock, redrawn only when it changed; switched off, the
// asking stops.
TEST(AgentsTab, RefreshesEveryThirtySecondsWhileOn) {
    // With the fake timers, the page's periods pass only when the test calls __advance, whose
    // result is compared below with the number of timers expected to run.
    Harness h(WindowTheme::none, {}, uitest::fake_timers);
    save_grants(h, true, {"Claude"});
    open_tab(h, "agents");
    EXPECT_EQ(h.run_js("main", script(R"JS(
        await waitFor(() => document.querySelector('[data-pane="agents"] [data-grant]'));
        return [...document.querySelectorAll('[data-grant] .row-title')].map((n) => n.textContent);
    )JS")),
              R"(["Claude"])");
    // One period waits; the window's focus may ask meanwhile, the timer
    // does not run before its time.
    EXPECT_EQ(h.run_js("main", "return [window.__pending(), window.__advance(29999)];"), "[1,0]");

    // Nothing changed: asked again, nothing on the page moves.
    const long before = h.count("main:agents");
    // The step before stopped at 29999 ms, so this 1 ms completes the 30000 ms period and exactly
    // one timer runs. The observer is attached first, in the same script, so that a redraw caused
    // by this round cannot go uncounted.
    EXPECT_EQ(h.run_js("main", R"JS(
        window.__mutations = 0;
        new MutationObserver((m) => { window.__mutations += m.length; })
          .observe(document.querySelector('[data-pane="agents"]'), { subtree: true, childList: true, characterData: true });
        return window.__advance(1);
    )JS"),
              "1");
    // Asks for more than the earlier count, not for exactly one more, because a focus change may
    // add a request of its own.
    ASSERT_TRUE(h.spin_until([&] { return h.count("main:agents") > before; }));
    // The wait for the next period to be pending comes before the count is read. A zero read too
    // early could merely mean that the answer had not reached the page yet.
    EXPECT_EQ(h.run_js("main", script("await waitFor(() => window.__pending() === 1); return window.__mutations;")),
              "0");

    // A grant made elsewhere shows at the next period.
    save_grants(h, true, {"Claude", "Zed"});
    // The previous round has armed a new period, so the full 30000 ms is needed here. Two rows can
    // only come from the file, as nothing was clicked in the page.
    EXPECT_EQ(h.run_js("main", script(R"JS(
        window.__advance(30000);
        await waitFor(() => document.querySelectorAll('[data-grant]').length === 2);
        return [...document.querySelectorAll('[data-grant] .row-title')].map((n) => n.textContent);
    )JS")),
              R"(["Claude","Zed"])");

    // Off: the waiting period ends without asking, and no other follows.
    h.run_js("main", script(R"JS(
        await waitFor(() => window.__pending() === 1);
        document.querySelector('[data-pane="agents"] .switch').click();
        await waitFor(() => !document.querySelector('[data-grant]'));
        return 0;
    )JS"));
    EXPECT_FALSE(vobi::load_agent_grants(h.support()).on);
    // Counted after the switch has taken effect, so a request made by switching off is already
    // included and only later ones would show as a difference.
    const long after_off = h.count("main:agents");
    // The three values are worked out from left to right: the period armed before the switch-off
    // runs (1), it leaves nothing pending (0), and another 30 seconds finds no timer to run (0).
    EXPECT_EQ(h.run_js("main", "return [window.__advance(30000), window.__pending(), window.__advance(30000)];"),
              "[1,0,0]");
    EXPECT_EQ(h.count("main:agents"), after_off);
    EXPECT_EQ(h.run_js("main", "return window.__violations;"), "[]");
}

TEST(AgentsTab, ConnectsShowsTheKeyOnceRevokesAndShowsTheLog) {
    for (const WindowTheme theme : {WindowTheme::light, WindowTheme::dark}) {
        Harness h(theme);
        // The copy button's text ends up at the harness's xclip, whose input is read back further
        // down to test the key against the saved grant.
        h.tools().answer("xclip", "");
        save_grants(h, true, {"Claude"});
        fs::create_directories(h.support() / "agents");
        // Two entries, oldest first. g_1 is Claude, who is revoked before the log is opened, and
        // g_0 matches no grant at all, so both are expected to lose their names. The second one
        // carries a refusal code.
        testkit::write_file(h.support() / "agents" / "log.jsonl",
                            R"({"grant":"g_1","tool":"search","t":"2024-06-03T15:00:00Z"})"
                            "\n"
                            R"({"grant":"g_0","tool":"notes","t":"2024-06-03T15:01:00Z","ok":false,"code":"paused"})"
                            "\n");
        open_tab(h, "agents");
        const std::string dark = theme == WindowTheme::dark ? "-dark" : "-light";
        h.run_js("main", script("await waitFor(() => document.querySelector('[data-grant]')); return 0;"));
        h.snapshot("main", "settings-agents" + dark);

        // The name is checked as it is typed; Connect waits for it.
        EXPECT_EQ(h.run_js("main", script(R"JS(
            document.querySelector('[data-action="connect"]').click();
            await waitFor(() => document.getElementById('agent-name'));
            const name = document.getElementById('agent-name');
            const connect = document.querySelector('[data-action="connect-agent"]');
            const before = connect.disabled;
            name.value = '   ';
            name.dispatchEvent(new Event('input'));
            await new Promise((r) => setTimeout(r, 0));
            name.value = ' Cursor ';
            name.dispatchEvent(new Event('input'));
            await waitFor(() => !connect.disabled);
            return [before, document.getElementById('agent-since').value, document.getElementById('agent-lasts').value];
        )JS")),
                  R"([true,"days90","days90"])");
        h.snapshot("main", "settings-agents-connect" + dark);
        // Escape must leave this sheet open, unlike the one that asks before forgetting. The
        // script waits for "Copied" before it returns, so the text has been handed over by the
        // time the test reads xclip's input.
        EXPECT_EQ(h.run_js("main", script(R"JS(
            document.querySelector('[data-action="connect-agent"]').click();
            await waitFor(() => document.querySelector('[data-secret="token"]'));
            const sheet = document.querySelector('.sheet');
            sheet.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
            const stays = document.querySelector('.sheet') !== null;
            document.querySelector('[data-copy="token"]').click();
            await waitFor(() => document.querySelector('[data-copy="token"]').textContent === 'Copied');
            return [stays, document.querySelector('[data-secret="token"]').textContent.startsWith('vo_'),
                    document.querySelector('[data-secret="claude"]').textContent.endsWith(" -- 'vobi' mcp")];
        )JS")),
                  "[true,true,true]");
        // The window grows to hold the whole sheet: nothing of it scrolls.
        EXPECT_EQ(h.run_js("main", R"JS(
            const body = document.querySelector('.sheet-body');
            const fits = () => body.scrollHeight <= body.clientHeight &&
              body.getBoundingClientRect().bottom <= window.innerHeight;
            await new Promise((resolve) => {
              const check = () => fits() && resolve();
              window.addEventListener('resize', check);
              check();
            });
            return document.querySelector('.sheet-body').scrollTop;
        )JS"),
                  "0");
        h.snapshot("main", "settings-agents-key" + dark);
        // Read back from disk, not from the page. The size is asserted fatally because the next
        // checks index the second grant, which would be out of range if connecting had saved
        // nothing.
        const vobi::AgentGrants made = vobi::load_agent_grants(h.support());
        ASSERT_EQ(made.grants.size(), 2u);
        // The name was typed as " Cursor ", so this also checks that the surrounding spaces are
        // dropped before saving.
        EXPECT_EQ(made.grants[1].client.name, "Cursor");
        EXPECT_TRUE(vobi::agent_key_matches(made.grants[1], h.tools().stdin_of("xclip")));

        // The key sheet has to be gone before revoking starts, since the later lookups take
        // whichever sheet they find first. The focused action is read before confirming, while the
        // question is still open.
        EXPECT_EQ(h.run_js("main", script(R"JS(
            document.querySelector('.sheet [data-action="done"]').click();
            await waitFor(() => !document.querySelector('.sheet') && document.querySelectorAll('[data-grant]').length === 2);
            document.querySelector('[data-grant="g_1"] [data-action="revoke"]').click();
            await waitFor(() => document.querySelector('.sheet [data-action="confirm"]'));
            const title = document.querySelector('.sheet .sheet-title').textContent;
            const focused = document.activeElement.dataset.action;
            document.querySelector('.sheet [data-action="confirm"]').click();
            await waitFor(() => !document.querySelector('[data-grant="g_1"]'));
            return [title, focused];
        )JS")),
                  R"(["Revoke Claude?","cancel"])");
        EXPECT_EQ(vobi::load_agent_grants(h.support()).grants.size(), 1u);

        // The rows come newest first, the reverse of the file: the 15:01 "notes" entry precedes
        // the 15:00 "search" one. Claude's entry stays in the log after the revocation but no
        // longer shows the name.
        EXPECT_EQ(h.run_js("main", script(R"JS(
            document.querySelector('[data-action="log"]').click();
            await waitFor(() => document.querySelector('.log-row'));
            return [...document.querySelectorAll('.log-row .row-title')].map((n) => n.textContent)
              .concat([document.querySelector('.log-refused').textContent]);
        )JS")),
                  R"j(["a revoked agent · notes","a revoked agent · search","Refused (paused)"])j");
        h.snapshot("main", "settings-agents-log" + dark);
        EXPECT_EQ(h.run_js("main", "return window.__violations;"), "[]");
    }
}

}  // namespace
