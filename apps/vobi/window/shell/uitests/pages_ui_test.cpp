// The welcome page and the settings window's Calls and General tabs on the
// real engine under Xvfb, against a support folder of their own and
// stand-in tools: polling, the buttons, tab switches, the heights `fit`
// asks for, and a snapshot of each tab to look at.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <kit-words/words.hpp>

#include <nlohmann/json.hpp>
#include <vobi-core/models/models.hpp>

#include "harness.hpp"

namespace fs = std::filesystem;
using namespace vobi::window;
using uitest::Harness;

namespace {

using uitest::script;

// Asks GTK for the current size of an open window. The label must name a window that is still
// open: the shell gives nullptr for a closed one, as the welcome tests below rely on. The width is
// read and dropped.
int height_of(Harness& h, std::string_view label) {
    int width = 0, height = 0;
    gtk_window_get_size(h.shell().window(label), &width, &height);
    return height;
}

// Every file of the speech, speaker and default notes models at its size,
// without taking room.
void lay_models(const fs::path& support) {
    for (const vobi::CatalogueModel* row : vobi::core_bundles()) {
        for (const vobi::CatalogueFile& file : row->files) {
            const fs::path path = support / "Models" / row->id / file.name;
            fs::create_directories(path.parent_path());
            const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
            // A failed ASSERT leaves only this helper, not the test that called it. The test then
            // goes on with some model files absent and also fails later, where it waits for the
            // page to say "Done".
            ASSERT_GE(fd, 0);
            // Growing an empty file with ftruncate gives it the full length with no data written:
            // it reads as zeros. That is enough for a status that goes by name and size, and would
            // not satisfy a check of the contents.
            ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(file.size)), 0);
            ::close(fd);
        }
    }
}

// Reads the file afresh at each call, so it can be polled while the window writes. Before the
// first write it gives an empty object: value() then returns its fallback and [] gives null, so a
// comparison fails instead of throwing.
nlohmann::json settings_of(Harness& h) {
    const fs::path file = h.support() / "settings.json";
    return fs::exists(file) ? nlohmann::json::parse(testkit::read_file(file)) : nlohmann::json::object();
}

// Timers are in the test's hand here. __advance moves the page's time and returns how many timers
// fired, so the 1200 ms period is pinned from both sides: 1199 fires none, 1 more fires one.
TEST(WelcomePage, PollsTheStatusAndShowsTheModelsArriving) {
    Harness h(WindowTheme::none, {}, uitest::fake_timers);
    // Set before the window opens, since the first status already fills the microphone card. The
    // source name alsa_input.pci.Built-in_Mic is expected on the card as "Built in Mic".
    h.tools().answer("pactl", "0\talsa_input.pci.Built-in_Mic\tmodule\n", 0, "", "list_short_sources");
    ASSERT_TRUE(h.open_and_wait_for_fit(WindowPage::welcome()));
    // One status is asked on opening. The later counts, 2 and 3, build on this one.
    EXPECT_EQ(h.count("welcome:welcome_status"), 1);
    EXPECT_EQ(h.run_js("welcome", R"JS(
        const micBadge = document.querySelector('.card:nth-of-type(2) .badge');
        return [document.querySelector('.brand').textContent, document.querySelector('.badge').textContent,
                document.querySelector('.bar').hidden, document.querySelectorAll('.card').length,
                document.querySelector('.card:nth-of-type(2) .detail').textContent,
                micBadge.textContent, micBadge.classList.contains('done')];
    )JS"),
              R"j(["HI, I'M VOBI","0%",false,4,"System default (Built in Mic)","Done",true])j");
    const int height = height_of(h, "welcome");
    EXPECT_GE(height, 460);
    EXPECT_LE(height, 680);
    h.snapshot("welcome", "welcome-downloading");

    // Nothing is asked again before its time; then one answer per period.
    EXPECT_EQ(h.run_js("welcome", "return window.__advance(1199);"), "0");
    // The models are laid at 1199 ms, after the first answer and before the second is asked, so
    // the page can learn of them only from the poll that the next millisecond sets off.
    lay_models(h.support());
    EXPECT_EQ(h.run_js("welcome", "return window.__advance(1);"), "1");
    // The timer firing only sends the question. The answer comes back later, so the script waits
    // for the bar to go before it reads the badge and the hint.
    EXPECT_EQ(h.run_js("welcome", script(R"JS(
        await waitFor(() => document.querySelector('.bar').hidden);
        return [document.querySelector('.badge').textContent, document.querySelector('.hint').hidden];
    )JS")),
              R"(["Done",true])");
    EXPECT_EQ(h.count("welcome:welcome_status"), 2);
    h.snapshot("welcome", "welcome-ready");

    // An answer like the last one changes nothing on the page.
    h.run_js("welcome", R"JS(
        window.__mutations = 0;
        new MutationObserver((m) => { window.__mutations += m.length; })
          .observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
        return window.__advance(1200);
    )JS");
    ASSERT_TRUE(h.spin_until([&] { return h.count("welcome:welcome_status") == 3; }));
    // No mutation shows that an equal answer is not drawn again. One pending timer shows that the
    // page goes on polling even with the models in place.
    EXPECT_EQ(h.run_js("welcome", "return [window.__mutations, window.__pending()];"), "[0,1]");
    EXPECT_EQ(h.run_js("welcome", "return window.__violations;"), "[]");
}

// The microphone card as it reads with no microphone: without a sound
// server at all, and with one whose tools hang (the page is answered at
// once all the same, and nothing claims the microphone is done).
TEST(WelcomePage, WithoutAMicrophoneTheCardSaysSo) {
    for (const bool hanging : {false, true}) {
        Harness h;
        if (hanging) {
            for (const char* tool : {"pactl", "wpctl"}) {
                const auto file = h.tools().bin() / tool;
                // exec puts sleep in the place of the shell, so the tool is a single process:
                // ending it leaves no sleep behind.
                testkit::write_file(file, "#!/bin/sh\nexec /bin/sleep 30\n");
                ::chmod(file.c_str(), 0755);
            }
            // Replaced once the hanging scripts are in place and before the window opens, so the
            // first question about microphones already meets them.
            h.state().sound_sources = std::make_shared<vobi::window::SoundSources>();
        }
        ASSERT_TRUE(h.open_and_wait_for_fit(WindowPage::welcome())) << hanging;
        // Read without waitFor, straight after the window has fitted: the text has to be there
        // from the start, not only once a tool has given up. Both passes expect the same card.
        EXPECT_EQ(h.run_js("welcome", R"JS(
            const badge = document.querySelector('.card:nth-of-type(2) .badge');
            return [document.querySelector('.card:nth-of-type(2) .detail').textContent,
                    badge.textContent, badge.classList.contains('done')];
        )JS"),
                  R"j(["Vobi hears your microphone and the PC's sound. Nobody joins the call; tell the others you )j"
                  R"j(take notes.","NO MICROPHONE",false])j")
            << hanging;
        if (!hanging) h.snapshot("welcome", "welcome-no-microphone");
    }
}

// A download that stopped says so on the card, with a button that starts
// it again, instead of the hint that it goes on in the background.
TEST(WelcomePage, AFailedDownloadOffersToTryAgain) {
    Harness h;
    // The marker has to exist before the window opens, as the page is read without waiting for a
    // later poll. Its own text is not what the card shows: the card has a general sentence about
    // the connection.
    testkit::write_file(h.support() / "voice-models-failed", "config.json: the model host could not be reached\n");
    ASSERT_TRUE(h.open_and_wait_for_fit(WindowPage::welcome()));
    EXPECT_EQ(h.run_js("welcome", R"JS(
        const again = document.getElementById('models-try-again');
        return [document.querySelector('.card .detail').textContent, document.querySelector('.hint').hidden,
                again.hidden, again.textContent];
    )JS"),
              R"(["The voice models didn't download. Check your connection.",true,false,"Try again"])");
    h.run_js("welcome", "document.getElementById('models-try-again').click(); return 0;");
    // This proves that the click reaches the engine as one command. It does not wait for a
    // download to begin.
    ASSERT_TRUE(h.spin_until([&] { return h.count("welcome:retry_voice_models") == 1; }));
    EXPECT_EQ(h.run_js("welcome", "return window.__violations;"), "[]");
}

// Leaving the field sends the name, trimmed from "  Ann Lee " to "Ann Lee". "Done" then finds
// nothing new to send and only finishes the welcome.
TEST(WelcomePage, TheNameIsSentOnceThenDoneClosesTheWindow) {
    Harness h;
    ASSERT_TRUE(h.open_and_wait_for_fit(WindowPage::welcome()));
    h.run_js("welcome", R"JS(
        const name = document.getElementById('name');
        name.focus();
        name.value = '  Ann Lee ';
        name.blur();
        return 0;
    )JS");
    // Wait for the name to be on disk before "Done" is clicked. Otherwise the first send might
    // still be under way, and the count below would not tell whether "Done" sent it again.
    ASSERT_TRUE(h.spin_until([&] { return settings_of(h).value("yourName", "") == "Ann Lee"; }));
    h.run_js("welcome", "document.getElementById('done').click(); return 0;");
    // Once the window is gone its page can't be asked anything, so the checks that follow use the
    // command counts and the support folder.
    ASSERT_TRUE(h.spin_until([&] { return h.shell().window("welcome") == nullptr; }));
    EXPECT_EQ(h.count("welcome:set_welcome_name"), 1) << "an unchanged name is not sent again";
    EXPECT_EQ(h.count("welcome:finish_welcome"), 1);
    EXPECT_EQ(testkit::read_file(h.support() / ".welcome-seen"), "1\n");
}

TEST(WelcomePage, SettingsClosesTheWelcomeAndOpensTheSettings) {
    Harness h;
    ASSERT_TRUE(h.open_and_wait_for_fit(WindowPage::welcome()));
    h.run_js("welcome", "document.getElementById('settings').click(); return 0;");
    // "main" is the settings window's label. Both conditions are awaited together, so the test
    // does not depend on which window goes or comes first, and a fit from "main" means its page is
    // there to run the script below.
    ASSERT_TRUE(h.spin_until([&] { return h.count("main:fit") > 0 && h.shell().window("welcome") == nullptr; }));
    // Leaving by way of the settings marks the welcome as seen, just as "Done" does.
    EXPECT_TRUE(fs::exists(h.support() / ".welcome-seen"));
    EXPECT_EQ(h.run_js("main", "return location.href;"), "\"vobi-ui://app/settings.html?\"");
}

// Waits until the open pane shows `key` and the window's height has settled
// within the bounds of `fit`.
void switch_to(Harness& h, const std::string& key) {
    // Counted before the click: taken afterwards, the count might already include this pick and
    // the wait would never end well. The command is expected even when the tab is already open, as
    // callers may pick "calls" first.
    const long picks = h.count("main:pick_tab");
    h.run_js("main", "document.querySelector('[data-key=\"" + key + "\"]').click(); return 0;");
    ASSERT_TRUE(h.spin_until([&] { return h.count("main:pick_tab") > picks; })) << key;
    // The tab is named in two places, the body's data and the selected tab's own mark. The script
    // waits for the first and then checks that the second agrees.
    EXPECT_EQ(h.run_js("main", script("await waitFor(() => document.body.dataset.tab === '" + key +
                                      "'); return document.querySelector('[aria-selected=\"true\"]').dataset.key;")),
              "\"" + key + "\"");
}

TEST(SettingsWindow, TabsSwitchAreRememberedAndFitTheContent) {
    Harness h;
    ASSERT_TRUE(h.open_and_wait_for_fit(WindowPage::settings()));
    EXPECT_EQ(h.run_js("main", script(R"JS(
        await waitFor(() => document.querySelectorAll('.tab').length === 6 && document.querySelector('.pane .card'));
        return [...document.querySelectorAll('.tab')].map((t) => t.textContent);
    )JS")),
              R"(["Calls","Notes","Memory","Agents","Devices","General"])");
    EXPECT_EQ(h.run_js("main", "return document.body.dataset.tab;"), "\"calls\"");
    for (const std::string key : {"calls", "notes", "memory", "agents", "devices", "general"}) {
        switch_to(h, key);
        // Read without a wait: the choice has to be on disk by the time the pick has been counted
        // and the page has switched.
        EXPECT_EQ(settings_of(h)["settingsTab"], key);
        // For these two panes the frame is measured only after a card is drawn. Measured sooner,
        // it could give the height of a pane still being filled.
        if (key == "calls" || key == "general") {
            h.run_js("main", script("await waitFor(() => document.querySelector('[data-pane=\"" + key +
                                    "\"] .card')); return 0;"));
        }
        // The frame's height reaches the window through `fit` within its bounds.
        const std::string frame = h.run_js("main",
                                           "return Math.ceil(document.getElementById('frame')"
                                           ".getBoundingClientRect().height);");
        // The script's result is JSON text, so a bare number goes straight into stoi. A frame of
        // 500 asks for 500, one of 150 for 220 and one of 1000 for 820.
        const int want = std::clamp(std::stoi(frame), 220, 820);
        // The window is resized after the page has asked for it, so the height is polled rather
        // than read once.
        ASSERT_TRUE(h.spin_until([&] { return height_of(h, "main") == want; }))
            << key << ": " << height_of(h, "main") << " for " << frame;
        h.snapshot("main", "settings-" + key);
    }
    EXPECT_EQ(h.run_js("main", "return window.__violations;"), "[]");
}

TEST(SettingsWindow, CallsTabSendsItsChangesAndShowsTheConsentNoteOnce) {
    Harness h;
    ASSERT_TRUE(h.open_and_wait_for_fit(WindowPage::settings()));
    // Setting selectedIndex from a script fires no event, so the change event is sent by hand;
    // without it the page would not notice the choice. Index 1 is the option saved as "always".
    EXPECT_EQ(h.run_js("main", script(R"JS(
        await waitFor(() => document.querySelector('[data-pane="calls"] select'));
        const start = document.querySelector('[data-pane="calls"] select');
        start.selectedIndex = 1;
        start.dispatchEvent(new Event('change'));
        await waitFor(() => { const n = document.querySelector('.note'); return n && !n.hidden; });
        return [document.querySelector('.note').textContent.startsWith('Let the others know'),
                document.querySelector('.empty').textContent];
    )JS")),
              R"([true,"Vobi lists each call app here after its first call."])");
    EXPECT_EQ(settings_of(h)["start"], "always");
    // The flag saved along with the choice records that the consent note has been shown.
    EXPECT_EQ(settings_of(h)["toldConsent"], true);
    // The download row offers to try again while nothing has arrived.
    EXPECT_EQ(h.run_js("main", "return document.getElementById('try-again')?.textContent ?? null;"), "\"Try again\"");
}

TEST(SettingsWindow, GeneralTabSwitchesTheUpdateCheckAndTheReport) {
    Harness h;
    h.tools().answer("vobi-app", R"({"current":"0.2.5","available":"0.3.0"})", 0, "", "--check-update");
    h.tools().answer("xclip", "");
    // The remembered tab is written before the window opens, so it comes up on General with no
    // click.
    testkit::write_file(h.support() / "settings.json", R"({"settingsTab":"general"})");
    ASSERT_TRUE(h.open_and_wait_for_fit(WindowPage::settings()));
    // Each click is followed by a wait for its own effect, so a failure stops at the step that
    // caused it. The first switch in the page is the sound, and the update button takes its
    // version from the "available" field answered above.
    EXPECT_EQ(h.run_js("main", script(R"JS(
        await waitFor(() => document.querySelector('[data-pane="general"] .switch'));
        const sound = document.querySelector('.switch');
        sound.click();
        await waitFor(() => document.querySelector('.switch').getAttribute('aria-checked') === 'false');
        document.getElementById('update-button').click();
        await waitFor(() => document.getElementById('update-button').textContent === 'Update to Vobi 0.3.0');
        document.getElementById('copy-report').click();
        await waitFor(() => document.getElementById('copy-report').textContent.includes('Report copied'));
        return [document.querySelector('.brand.big').textContent, document.querySelector('.badge').textContent,
                document.querySelectorAll('.row').length];
    )JS")),
              R"(["VOBI","v0.2.5",10])");
    // The setting is the reverse of the switch: sound switched off is saved as muted true.
    EXPECT_EQ(settings_of(h)["muted"], true);
    // One run for one click: opening the tab does not check for updates by itself.
    EXPECT_EQ(h.tools().runs("vobi-app").size(), 1u);
    // The report reaches the clipboard tool through its standard input. Only its head, the version
    // and the platform, is fixed here.
    EXPECT_TRUE(h.tools().stdin_of("xclip").starts_with("Vobi 0.2.5\nlinux\n"));
    h.snapshot("main", "settings-general-update");
}

// Only a feed that was read and offers nothing newer is "up to date": an
// engine that could not reach the feed makes the row say it could not check.
TEST(SettingsWindow, AnUpdateCheckThatCouldNotReadTheFeedSaysSo) {
    Harness h;
    h.tools().answer("vobi-app", "", 1, "vobi: curl-6\n", "--check-update");
    testkit::write_file(h.support() / "settings.json", R"({"settingsTab":"general"})");
    ASSERT_TRUE(h.open_and_wait_for_fit(WindowPage::settings()));
    // The detail is blanked before the click, so the second call can't return the text the first
    // one left. The passing "Checking" text is skipped too, and only the final answer comes back.
    const auto check = [&] {
        return h.run_js("main", script(R"JS(
            await waitFor(() => document.getElementById('update-button'));
            const detail = document.getElementById('update-detail');
            detail.textContent = '';
            document.getElementById('update-button').click();
            await waitFor(() => detail.textContent !== '' && !detail.textContent.startsWith('Checking'));
            return detail.textContent;
        )JS"));
    };
    EXPECT_EQ(check(), "\"Can't check now, try later\"");
    // The answer changes while the same window stays open, which shows that a failed check does
    // not stick. A null "available" means the feed was read and has nothing newer.
    h.tools().answer("vobi-app", R"({"current":"0.2.5","available":null})", 0, "", "--check-update");
    EXPECT_EQ(check(), "\"Vobi 0.2.5 is up to date\"");
    EXPECT_EQ(h.tools().runs("vobi-app").size(), 2u);
}

// A pane taller than the window's height cap (820 px) scrolls inside the
// window: its last row can be brought into view.
TEST(SettingsWindow, APaneTallerThanTheCapScrollsInsideTheWindow) {
    Harness h;
    ASSERT_TRUE(h.open_and_wait_for_fit(WindowPage::settings()));
    switch_to(h, "general");
    h.run_js("main", script("await waitFor(() => document.querySelector('[data-pane=\"general\"] .card')); return 0;"));
    // Reaching exactly 820 needs a General pane at least that tall. If the pane ever becomes
    // shorter, this wait fails before the scrolling is tested.
    ASSERT_TRUE(h.spin_until([&] { return height_of(h, "main") == 820; })) << height_of(h, "main");
    // At rest the foot of the window shows that more lies below.
    EXPECT_EQ(h.run_js("main", script(R"JS(
        await waitFor(() => document.body.dataset.moreBelow === 'true');
        return getComputedStyle(document.querySelector('.more-below')).opacity;
    )JS")),
              R"("1")");
    h.snapshot("main", "settings-general-more-below");
    // The last row's box is measured right after that row is scrolled into view; it is a fixed
    // copy, so the second scroll does not change it. The extra pixel allows for fractional
    // positions.
    EXPECT_EQ(h.run_js("main", script(R"JS(
        const s = document.scrollingElement;
        const last = [...document.querySelectorAll('[data-pane="general"] .row')].pop();
        last.scrollIntoView({ block: 'end' });
        const box = last.getBoundingClientRect();
        // With the pane's end in view, nothing more is shown below.
        document.getElementById('pane').scrollIntoView({ block: 'end' });
        await waitFor(() => document.body.dataset.moreBelow === 'false');
        return [s.scrollHeight > window.innerHeight, s.scrollTop > 0, box.bottom <= window.innerHeight + 1];
    )JS")),
              "[true,true,true]");
}

}  // namespace

namespace {

// Every settings tab at the window's own size, in English and German, light
// and dark: nothing runs out sideways, and a snapshot of each to look at.
TEST(SettingsWindow, EveryTabFitsItsWidthInTwoLanguagesAndBothThemes) {
    // Two languages, two themes and six tabs make 24 checks and as many snapshots.
    for (const char* language : {"en", "de"}) {
        for (const WindowTheme theme : {WindowTheme::light, WindowTheme::dark}) {
            // A new harness per pair starts with no remembered tab, so the window opens on
            // "calls", which the loop below counts on. The words are set before opening, so the
            // page is drawn in that language from the start.
            Harness h(theme);
            h.state().words = kit::words::load_words(kit::words::kProductSet, language);
            ASSERT_TRUE(h.open_and_wait_for_fit(WindowPage::settings()));
            for (const char* tab : {"calls", "notes", "memory", "agents", "devices", "general"}) {
                // Compared as a string_view because == on two char pointers would compare
                // addresses, not text.
                if (std::string_view(tab) != "calls") switch_to(h, tab);
                // Two animation frames let the new pane be laid out before it is measured. A text
                // is cut when its content is more than one pixel wider than its box, and the texts
                // themselves are returned, so a failure names the ones to shorten.
                EXPECT_EQ(h.run_js("main", script(std::string(R"JS(
                    await waitFor(() => document.querySelector('[data-pane] .card'));
                    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
                    const cut = [...document.querySelectorAll('[data-pane] .row-title, [data-pane] .row-detail, .tab')]
                      .filter((n) => n.scrollWidth > n.clientWidth + 1).map((n) => n.textContent);
                    return [document.scrollingElement.scrollWidth <= window.innerWidth, cut];
                )JS"))),
                          "[true,[]]")
                    << language << " " << tab;
                h.snapshot("main", fmt::format("settings-{}-{}-{}", tab, language,
                                               theme == WindowTheme::dark ? "dark" : "light"));
            }
        }
    }
}

}  // namespace
