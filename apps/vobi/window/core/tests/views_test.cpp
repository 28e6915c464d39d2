// The view models of the welcome page, the settings frame and the Calls and
// General tabs, byte for byte; and the problem report.
#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

#include <vobi-core/records/json_write.hpp>
#include <vobi-core/records/meeting_store.hpp>

#include "views_fixture.hpp"
#include "vobi-window/views.hpp"

using namespace vobi;
using namespace vobi::window;

namespace {

using namespace views_fixture;

// The view's whole JSON text is compared, so a changed key, order, label or number fails here.
// Nothing said about a failed download appears: neither models_failed nor models_try_again is
// written for a download still going. With no microphone passed, mic_allowed and mic_name are both
// null and the badge reads NO MICROPHONE.
TEST(WelcomeStatus, DownloadingWithoutAMicrophoneInFull) {
    EXPECT_EQ(
        text_of(welcome_status_view(english(), {false, 40}, std::nullopt, "Ann")),
        R"({"lang":"en","version":"0.2.5","os":"Linux","models_ready":false,"models_percent":40,"mic_allowed":null,)"
        R"("mic_name":null,"your_name":"Ann","labels":{"heading":"HI, I'M VOBI","lead":"Notes of your calls, on this )"
        R"(PC","privacy_title":"All on this PC","privacy_text":"Vobi hears the words, tells the voices apart and )"
        R"(writes the notes on this PC. No account. Your calls never go to a server.","models_title":"Vobi's )"
        R"(models, once","models_detail":"Downloading the model, 40%","models_bg_hint":"You can go on: it keeps )"
        R"(downloading in the background, and you'll get a notification when it's ready.","models_badge":"40%",)"
        R"("mic_title":"Microphone","mic_detail":"Vobi hears your microphone and the PC's sound. Nobody joins the )"
        R"(call; tell the others you take notes.","mic_badge":"NO MICROPHONE","mic_button":"Open Settings","name_title":)"
        R"("Your name","name_detail":"In place of “Me” in your notes and in what you share.","name_placeholder":)"
        R"("Me","settings_btn":"Settings…","done_btn":"Done","footer":"Vobi 0.2.5 · Linux · All on this PC"}})");
}

TEST(WelcomeStatus, ReadyWithAMicrophoneAndTheLanguagesOwnPercent) {
    // The microphone's name appears twice: bare in mic_name, and in brackets after "System
    // default" in the label.
    const auto ready = welcome_status_view(english(), {true, 100}, "Built-in Audio", "");
    EXPECT_EQ(ready["models_ready"], true);
    EXPECT_EQ(ready["models_percent"], 100);
    EXPECT_EQ(ready["labels"]["models_detail"], "The voice models are ready.");
    EXPECT_EQ(ready["labels"]["models_badge"], "Done");
    EXPECT_EQ(ready["mic_name"], "Built-in Audio");
    EXPECT_EQ(ready["labels"]["mic_detail"], "System default (Built-in Audio)");
    EXPECT_EQ(ready["labels"]["mic_badge"], "Done");

    // The percent goes through the language's own pattern: 7 becomes "7", a narrow no-break space
    // (U+202F) and "%", where English writes "40%" with nothing between.
    const auto french =
        welcome_status_view(kit::words::load_words(kit::words::kProductSet, "fr"), {false, 7}, std::nullopt, "");
    EXPECT_EQ(french["lang"], "fr");
    EXPECT_EQ(french["labels"]["models_badge"], "7\u202f%");
    EXPECT_EQ(french["labels"]["heading"], "BONJOUR, JE SUIS VOBI");
    EXPECT_EQ(french["labels"]["mic_badge"], "AUCUN MICRO");

    // A name of spaces alone is passed over and the one taken is trimmed, so "  " then " USB Mic "
    // gives "USB Mic". An empty list gives no value, not an empty string.
    const std::vector<Microphone> mics = {{"a", "  "}, {"b", " USB Mic "}};
    EXPECT_EQ(first_mic_name(mics), "USB Mic");
    EXPECT_EQ(first_mic_name({}), std::nullopt);
}

// A download that stopped is not said to go on in the background: the card
// says it failed and offers to try again.
TEST(WelcomeStatus, AFailedDownloadSaysSoWithTryAgain) {
    // The third field marks the download as failed. The percent reached so far is still shown, 16
    // here, while the label's text changes.
    const auto failed = welcome_status_view(english(), {false, 16, true}, std::nullopt, "");
    EXPECT_EQ(failed["models_ready"], false);
    EXPECT_EQ(failed["models_failed"], true);
    EXPECT_EQ(failed["labels"]["models_detail"], "The voice models didn't download. Check your connection.");
    // The hint's key stays, with an empty text; a page can read it in both states.
    EXPECT_EQ(failed["labels"]["models_bg_hint"], "");
    EXPECT_EQ(failed["labels"]["models_try_again"], "Try again");
    EXPECT_EQ(failed["labels"]["models_badge"], "16%");
    // The same 16 percent without the failure: both keys are left out altogether, not written as
    // false or empty, so their presence alone tells the two states apart.
    const auto going = welcome_status_view(english(), {false, 16, false}, std::nullopt, "");
    EXPECT_FALSE(going.contains("models_failed"));
    EXPECT_FALSE(going["labels"].contains("models_try_again"));
}

TEST(SettingsTabs, SixTabsAndTheOneToOpen) {
    Prefs p = default_prefs();
    // This part ends inside the open quote of "opening" and the next one begins with the closing
    // quote, so the key of the expected tab fits between them.
    const std::string tabs =
        R"({"tabs":[{"key":"calls","title":"Calls"},{"key":"notes","title":"Notes"},{"key":"memory","title":)"
        R"("Memory"},{"key":"agents","title":"Agents"},{"key":"devices","title":"Devices"},{"key":"general",)"
        R"("title":"General"}],"opening":")";
    // With the page's words for an action that did not happen.
    const std::string failed = R"(","failed":"That didn’t work. Please try again."})";
    EXPECT_EQ(text_of(tabs_view(english(), p)), tabs + "calls" + failed);
    p.settings_tab = "general";
    EXPECT_EQ(text_of(tabs_view(english(), p)), tabs + "general" + failed);
    // Tab keys are matched with their case: "General" is not "general", and a key that matches no
    // tab opens Calls.
    p.settings_tab = "General";
    EXPECT_EQ(text_of(tabs_view(english(), p)), tabs + "calls" + failed);
}

// With no microphones the list still has its system default entry, whose key is null and whose
// title has no brackets, and mic_chosen is 0. Models that are ready make download null, and
// only_listed is null while other apps follow the default.
TEST(CallsPane, DefaultsWithNoMicrophoneInFull) {
    EXPECT_EQ(
        text_of(calls_pane_view(english(), default_prefs(), {}, {true, 100})),
        R"({"lang":"en","download":null,"blocked":null,"when":"When a call starts","starts":[{"key":"ask","title":)"
        R"("Ask me"},{"key":"always","title":"Start for every call"},{"key":"never","title":"Only when I ask"}],)"
        R"("start":"ask","consent":"Let the others know you take notes, and ask first where the law wants )"
        R"(everyone's consent to a recording.","pill":{"title":"Recording notice","text":"When Vobi starts on its )"
        R"(own, with “Not this one”"},"pills":[{"key":"fewSeconds","title":"A few seconds"},{"key":"wholeCall",)"
        R"("title":"The whole call"},{"key":"never","title":"Never"}],"pill_setting":"fewSeconds","microphone":)"
        R"("Microphone","microphones":[{"key":null,"title":"System default"}],"mic_chosen":0,"call_apps":"Call )"
        R"(apps","no_apps":"Vobi lists each call app here after its first call.","apps":[],"policies":[{"key":)"
        R"("default","title":"Default"},{"key":"takeNotes","title":"Take notes"},{"key":"ask","title":"Ask"},)"
        R"({"key":"never","title":"Never"}],"other_apps":"Other apps","only_listed":null,"others":[{"key":)"
        R"("default","title":"Default"},{"key":"never","title":"Never"}],"other":"default","footer":"Default: as )"
        R"(“When a call starts” says. Never: Vobi stays quiet there, but its icon in the notification area still )"
        R"(takes notes."})");
}

TEST(CallsPane, StoredSettingsAndMicrophones) {
    // The first microphone here is the one named in the brackets of "System default (USB Mic)".
    const std::vector<Microphone> mics = {{"alsa.usb", "USB Mic"}, {"alsa.builtin", "Built-in"}};
    struct Case {
        std::optional<std::string> stored;
        std::string microphones;
        // An index into the list the view returns, where 0 is the system default entry and the
        // devices follow from 1.
        int chosen;
    };
    // The j delimiter is needed because the title ends in a bracket followed by a quote, which
    // would close a plain raw string early. The list is left without its closing bracket so that a
    // case can add an entry before it.
    const std::string listed =
        R"j([{"key":null,"title":"System default (USB Mic)"},{"key":"alsa.usb","title":"USB Mic"},)j"
        R"({"key":"alsa.builtin","title":"Built-in"})";
    // Nothing stored chooses 0. "ALSA.Builtin" finds "alsa.builtin" whatever the case, at 2.
    // "alsa.gone" matches neither device, so it is added after them as an unplugged microphone
    // under its stored key, at 3, and the choice stays visible.
    const Case cases[] = {
        {std::nullopt, listed + "]", 0},
        {"ALSA.Builtin", listed + "]", 2},
        {"alsa.gone", listed + R"(,{"key":"alsa.gone","title":"Unplugged microphone"}])", 3},
    };
    for (const Case& c : cases) {
        Prefs p = default_prefs();
        p.microphone = c.stored;
        const auto pane = calls_pane_view(english(), p, mics, {false, 40});
        EXPECT_EQ(text_of(pane["microphones"]), c.microphones);
        EXPECT_EQ(pane["mic_chosen"], c.chosen);
    }

    Prefs p = default_prefs();
    // The pane offers ask, always and never; the calendar mode has no entry among them and is
    // shown as "ask".
    p.start = StartMode::calendar;
    p.recording_pill = PillMode::never;
    p.other_apps = OtherAppsMode::never;
    // Of these four, OBS and Vobi itself are left out of the pane's apps. Zoom and Slack stay in
    // the order given here, not sorted by name.
    p.call_apps = {{"obs", "OBS"}, {"zoom", "Zoom"}, {"app.vobi.Vobi", "Vobi"}, {"slack", "Slack"}};
    p.call_policies = {{"zoom", CallPolicy::take_notes}};
    // Slack has no policy stored, so it reads "default", but it carries the two notice texts
    // because it is in this list; Zoom is not, and its no_pill is null.
    p.no_pill = {"slack"};
    const auto pane = calls_pane_view(english(), p, {{"m", " "}}, {false, 40});
    EXPECT_EQ(pane["start"], "ask");
    EXPECT_EQ(pane["pill_setting"], "never");
    EXPECT_EQ(pane["other"], "never");
    // This text comes with "never" for other apps; with the default it is null, as in the test
    // above.
    EXPECT_EQ(pane["only_listed"], "Only the apps set to Take notes or Ask.");
    EXPECT_EQ(text_of(pane["apps"]),
              R"([{"id":"zoom","name":"Zoom","policy":"takeNotes","no_pill":null},)"
              R"({"id":"slack","name":"Slack","policy":"default","no_pill":["No recording notice","Show again"]}])");
    // The share is the percent as a fraction, 40 to 0.4. No "failed" key is written while the
    // fetch goes on, though try_again is there already.
    EXPECT_EQ(text_of(pane["download"]),
              R"({"line":"Downloading the model, 40%","share":0.4,"hint":"It keeps downloading in the background, )"
              R"(and you'll get a notification when it's ready.","try_again":"Try again"})");
    EXPECT_EQ(pane["microphones"][0]["title"], "System default") << "a blank name leaves no empty brackets";
    // At 0 percent the download is still an object with a share of 0.0, so a fetch that has just
    // begun is not taken for a finished one.
    EXPECT_EQ(calls_pane_view(english(), p, {}, {false, 0})["download"]["share"], 0.0);
}

// A fetch that stopped is not said to go on in the background, and trying
// again is offered though part of it had arrived.
TEST(CallsPane, AFailedVoiceModelFetchSaysSoAndOffersTryAgain) {
    // Compared with the fetch still going at 40 percent, the share stays 0.4, the hint turns empty
    // and "failed" is added as the last key.
    const auto pane = calls_pane_view(english(), default_prefs(), {}, {false, 40, true});
    EXPECT_EQ(text_of(pane["download"]),
              R"({"line":"The voice models didn't download. Check your connection.","share":0.4,"hint":"",)"
              R"("try_again":"Try again","failed":true})");
}

TEST(GeneralPane, DefaultsInFullAndTheChannelsTexts) {
    // Both flags are false here, so login and diagnostics read off. The "%@" in the two update
    // texts is left unfilled in the view.
    EXPECT_EQ(
        text_of(general_pane_view(english(), default_prefs(), false, false)),
        R"({"lang":"en","version":"v0.2.5","tagline":"Notes of your calls, on this PC","sound":{"title":"Sound",)"
        R"("on":true},"login":{"title":"Open at Login","on":false},"updates":{"title":"Update automatically",)"
        R"("on":true},"check_updates":"Check for Updates","checking_updates":"Checking for Updates…","up_to_date":)"
        R"("Vobi 0.2.5 is up to date","cant_check":"Can't check now, try later","update_to":"Update to Vobi %@",)"
        R"("updating_to":"Updating to Vobi %@…","diagnostics":{"title":"Share Diagnostics Automatically","text":)"
        R"("Crash reports and counts, such as a recording's length: never audio, words or names.","on":false},)"
        R"("something_wrong":{"title":"Something wrong?","text":"The report holds none of the words from your )"
        R"(calls."},"copy_report":"Copy diagnostic report","report_copied":"Report copied","how":"How Vobi )"
        R"(works","how_lines":[{"title":"No bot in the call","text":"Vobi hears your microphone and the PC's )"
        R"(sound. Nobody joins the call; tell the others you take notes."},{"title":"All on this PC","text":"Vobi )"
        R"(hears the words, tells the voices apart and writes the notes on this PC. No account. Your calls never )"
        R"(go to a server."},{"title":"Diagnostics, if you turn them on","text":"Crash reports and counts, such as )"
        R"(a recording's length: never audio, words or names."},{"title":"Voices it knows","text":"Name a voice )"
        R"(once; Vobi keeps a print of it on this PC and knows it in the next call."}],"acknowledgements":)"
        R"("Acknowledgements…"})");

    // These two settings are stored as negatives, and the pane shows their opposite: muted gives
    // sound off, no_auto_update gives updates off.
    Prefs p = default_prefs();
    p.muted = true;
    p.no_auto_update = true;
    // Both flags are true now: login reads on, and the beta's wording and diagnostics default
    // apply.
    const auto beta = general_pane_view(english(), p, true, true);
    EXPECT_EQ(text_of(beta["sound"]), R"({"title":"Sound","on":false})");
    EXPECT_EQ(beta["login"]["on"], true);
    EXPECT_EQ(beta["updates"]["on"], false);
    EXPECT_EQ(beta["diagnostics"]["on"], true) << "not set: on in the beta";
    EXPECT_TRUE(beta["diagnostics"]["text"].get<std::string>().ends_with(" On in the beta, to help fix Vobi."));
    EXPECT_EQ(beta["how_lines"][2]["title"], "Diagnostics, unless you turn them off");
    // A stored answer wins over the beta's default: with false set, diagnostics read off though an
    // unset value reads on.
    p.share_diagnostics = false;
    EXPECT_EQ(general_pane_view(english(), p, true, true)["diagnostics"]["on"], false);
}

// An entry is off when its autostart key is false or Hidden is true; keys and values ignore case,
// and spaces and a carriage return around them are dropped. The whole value must match, so "false
// # no" does not count as false, and an empty text is active.
TEST(GeneralPane, AutostartEntryReadsOffOnlyWhenItSaysSo) {
    const std::pair<std::string_view, bool> cases[] = {
        {"[Desktop Entry]\nExec=vobi-app --background\nX-GNOME-Autostart-enabled=true\n", true},
        {"[Desktop Entry]\n  x-gnome-autostart-ENABLED=FALSE \r\n", false},
        {"Hidden=TRUE\n", false},
        {"Hidden=false\n", true},
        {"X-GNOME-Autostart-enabled=false # no", true},
        {"", true},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(autostart_entry_active(text), want) << text;
}

TEST(ProblemReport, CountsMemoryAndTheLogsTail) {
    // Given as memory, known voices, meetings; the report writes them sorted by name, so the order
    // of this list does not matter.
    const std::vector<ReportFact> facts = {{"memory", "on"}, {"known voices", "0"}, {"meetings", "0"}};
    // An empty log still leaves the "Log:" heading at the end.
    EXPECT_EQ(problem_report_text("0.2.5", "linux", facts, ""),
              "Vobi 0.2.5\nlinux\nknown voices: 0\nmeetings: 0\nmemory: on\n\nLog:\n");
    std::string log;
    for (int i = 1; i <= 1000; ++i) log += "line " + std::to_string(i) + "\n";
    const std::string report = problem_report_text("0.2.5", "linux", facts, log);
    EXPECT_NE(report.find("\nLog:\nline 702\nline 703\n"), std::string::npos);
    EXPECT_TRUE(report.ends_with("line 1000\n"));

    testkit::TempDir support;
    // Windows line ends become plain newlines, and the byte 0xff, which is never valid in UTF-8,
    // becomes the replacement character, the bytes ef bf bd.
    testkit::write_file(support / "vobi.log", "one\r\ntwo \xff\r\n");
    EXPECT_EQ(read_log_file(support.path()), "one\ntwo \xef\xbf\xbd\n");
    struct Case {
        std::string settings;
        std::string memory;
    };
    // The pause times are read against this clock: 1760003600 is an hour ahead, so memory is
    // paused; 1759990000 is 10000 seconds past, so it is on again. Memory turned off wins over a
    // pause still running, and settings that can't be parsed read as on.
    const double now = 1'760'000'000;
    const Case cases[] = {
        {R"({"memory":false,"memoryPausedUntil":1760003600})", "off"},
        {R"({"memoryPausedUntil":1760003600})", "paused"},
        {R"({"memoryPausedUntil":1759990000})", "on"},
        {"not json", "on"},
    };
    for (const Case& c : cases) {
        testkit::write_file(support / "settings.json", c.settings);
        const std::string got = build_problem_report(support.path(), now);
        // The newlines on both sides make this match a whole line of the report, not part of
        // another fact.
        EXPECT_NE(got.find("\nmemory: " + c.memory + "\n"), std::string::npos) << c.settings << "\n" << got;
        EXPECT_TRUE(got.ends_with("\nLog:\none\ntwo \xef\xbf\xbd\n"));
    }

    // The meetings counted are those a full read loads: a damaged file is none.
    for (const char* id : {"1760000000000-0000000a", "1760000000000-0000000b", "1760000000000-0000000c"}) {
        // 2025-10-09T08:53:20Z
        ASSERT_TRUE(create_meeting(support.path(), views_fixture::meeting({.id = id, .start = 1760000000})));
    }
    // The third meeting keeps its folder, but its record is cut off in the middle of the JSON, so
    // counting folders would give 3 where 2 can be loaded.
    testkit::write_file(meeting_dir(support.path(), "1760000000000-0000000c") / "meeting.json", "{\"id\":");
    // Checked first, so that the 2 expected of the report is known to be what the store itself
    // lists.
    ASSERT_EQ(list_meetings(support.path()).size(), 2u);
    EXPECT_NE(build_problem_report(support.path(), now).find("\nmeetings: 2\n"), std::string::npos);
}

}  // namespace
