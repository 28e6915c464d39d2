// The commands of the welcome page, the settings frame and the Calls and
// General tabs, run through vobi-window-cmd as the pages call them, on
// generated support folders with stand-in tools first on PATH.
#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

#include <nlohmann/json.hpp>

#include "stand_ins.hpp"

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

struct WindowCommands : testing::Test {
    testkit::TempDir support;
    testkit::TempDir home;
    stand_in::Tools tools;
    std::map<std::string, std::optional<std::string>> env;

    void SetUp() override {
        env = {{"VOBI_HOME", support.path().string()},
               {"LANGUAGE", "en"},
               {"PATH", tools.path()},
               {"HOME", home.path().string()},
               {"XDG_CONFIG_HOME", (home / "config").string()},
               {"XDG_RUNTIME_DIR", (home / "run").string()},
               {"APPIMAGE", std::nullopt},
               {"KIT_SILENT", "1"}};
        // No sound server, no clipboard, no dialog unless a test says so.
        for (const char* tool : {"pactl", "wpctl", "wl-copy", "xclip", "xsel", "zenity"}) tools.answer(tool, "", 1);
    }

    // Checks nothing itself, so that tests of refusals can look at the exit code and both streams.
    testkit::RunResult cmd(const std::string& name, const std::string& args, const std::string& label = "main") {
        testkit::RunOptions options;
        options.env = env;
        return testkit::run({VOBI_WINDOW_CMD, name, args, "--label", label}, options);
    }
    // The reply of a command that must succeed, as JSON.
    Json ok(const std::string& name, const std::string& args = "{}", const std::string& label = "main") {
        const auto r = cmd(name, args, label);
        EXPECT_EQ(r.exit_code, 0) << name << " " << args << ": " << r.err;
        // A failed command has no JSON to parse; the null value lets the test go on to its own
        // expectations instead of ending in a parse exception.
        return r.exit_code == 0 ? Json::parse(r.out) : Json();
    }
    // A missing file counts as an empty object, so looking up a key gives null rather than an
    // error. A file that does not parse throws here.
    Json settings() const {
        const fs::path file = support / "settings.json";
        return fs::exists(file) ? Json::parse(testkit::read_file(file)) : Json::object();
    }
};

TEST_F(WindowCommands, WelcomeNameMarkerAndTheWindowsItOpens) {
    // The second tab-separated field is the source's name. The expected "usb Mic" is that name
    // without "alsa_input." and with the hyphen as a space.
    tools.answer("pactl", "0\talsa_input.usb-Mic\tmodule\n", 0, "", "list_short_sources");
    Json status = ok("welcome_status", "{}", "welcome");
    EXPECT_EQ(status["mic_name"], "usb Mic");
    EXPECT_EQ(status["labels"]["mic_detail"], "System default (usb Mic)");
    EXPECT_EQ(status["your_name"], "");

    // Spaces around the name are dropped before it is stored, the one inside stays.
    EXPECT_EQ(ok("set_welcome_name", R"({"name":"  Ann Lee "})", "welcome"), nullptr);
    EXPECT_EQ(settings()["yourName"], "Ann Lee");
    EXPECT_EQ(ok("welcome_status", "{}", "welcome")["your_name"], "Ann Lee");

    // The second pass finds the marker already there and must give the same reply, host line and
    // file content.
    for (int i = 0; i < 2; ++i) {
        const auto r = cmd("finish_welcome", "{}", "welcome");
        EXPECT_EQ(r.out, "null\n");
        EXPECT_EQ(r.err, "host: close welcome\n");
        EXPECT_EQ(testkit::read_file(support / ".welcome-seen"), "1\n");
    }
    // With the marker gone, its return below shows that open_settings writes it too, not only
    // finish_welcome.
    fs::remove(support / ".welcome-seen");
    const auto settings_opened = cmd("open_settings", "{}", "welcome");
    EXPECT_EQ(settings_opened.out, "null\n");
    // The order of the two lines counts: the welcome window closes before the settings open.
    EXPECT_EQ(settings_opened.err, "host: close welcome\nhost: open settings.html?\n");
    EXPECT_EQ(testkit::read_file(support / ".welcome-seen"), "1\n");

    // The label says which window is asking; one that is not known to these commands gets exit
    // code 1 and no host line.
    for (const char* command : {"finish_welcome", "open_settings"}) {
        const auto r = cmd(command, "{}", "elsewhere");
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, "current webview is not a WebviewWindow\n");
    }
}

TEST_F(WindowCommands, OpeningTheSettingsOnATabAndThePeopleView) {
    // Tab keys are lower case, so "Calls" is no tab: the window still opens, but no settings file
    // is made.
    auto r = cmd("open_settings_tab", R"({"tab":"Calls"})", "notes");
    EXPECT_EQ(r.out, "null\n");
    EXPECT_EQ(r.err, "host: open settings.html?\n");
    EXPECT_FALSE(fs::exists(support / "settings.json")) << "no tab, nothing stored";
    r = cmd("open_settings_tab", R"({"tab":"notes"})", "notes");
    EXPECT_EQ(r.err, "host: open settings.html?\n");
    EXPECT_EQ(settings()["settingsTab"], "notes");
    // A separate process answers this, so the tab must have come from settings.json.
    EXPECT_EQ(ok("tabs")["opening"], "notes");
    r = cmd("show_people", "{}");
    EXPECT_EQ(r.out, "null\n");
    EXPECT_EQ(r.err, "host: open notes.html?tab=people&\n");
}

TEST_F(WindowCommands, TabsRememberedOnlyForTheirExactKeys) {
    EXPECT_EQ(ok("tabs")["opening"], "calls");
    EXPECT_EQ(ok("pick_tab", R"({"key":"general"})"), nullptr);
    EXPECT_EQ(ok("tabs")["opening"], "general");
    // pick_tab replies null for a wrong key as well, so only the file can show that wrong case, a
    // trailing space and an empty key were turned down.
    const std::string before = testkit::read_file(support / "settings.json");
    for (const char* key : {"Calls", "general ", ""}) EXPECT_EQ(ok("pick_tab", Json{{"key", key}}.dump()), nullptr);
    EXPECT_EQ(testkit::read_file(support / "settings.json"), before);
}

TEST_F(WindowCommands, CallsChangesAnswerThePaneAndTheConsentFlag) {
    // The reply is a pair: the pane as it now stands, and a flag that is true when the consent
    // notice is due. The first choice of "always" raises the flag and stores toldConsent, so the
    // same choice again answers false.
    Json reply = ok("calls_change", R"({"change":{"change":"start","start":"always"}})");
    ASSERT_TRUE(reply.is_array());
    ASSERT_EQ(reply.size(), 2u);
    EXPECT_EQ(reply[0]["start"], "always");
    EXPECT_EQ(reply[1], true);
    EXPECT_EQ(settings()["toldConsent"], true);
    EXPECT_EQ(ok("calls_change", R"({"change":{"change":"start","start":"always"}})")[1], false);
    EXPECT_EQ(ok("calls_change", R"({"change":{"change":"start","start":"never"}})")[1], false);

    ok("calls_change", R"({"change":{"change":"microphone","id":"usb.mic"}})");
    EXPECT_EQ(settings()["microphone"], "usb.mic");
    // A null id takes the key out of the settings instead of storing null, and the pane goes back
    // to entry 0.
    reply = ok("calls_change", R"({"change":{"change":"microphone","id":null}})");
    EXPECT_FALSE(settings().contains("microphone"));
    EXPECT_EQ(reply[0]["mic_chosen"], 0);

    const std::string before = testkit::read_file(support / "settings.json");
    // No policy was stored for zoom, so setting the default must leave the file's bytes as they
    // were.
    ok("calls_change", R"({"change":{"change":"policy","id":"zoom","policy":"default"}})");
    EXPECT_EQ(testkit::read_file(support / "settings.json"), before);
    // Sent twice on purpose: the list must hold zoom once.
    ok("calls_change", R"({"change":{"change":"showPill","id":"zoom","shows":false}})");
    ok("calls_change", R"({"change":{"change":"showPill","id":"zoom","shows":false}})");
    EXPECT_EQ(settings()["noPill"], Json::array({"zoom"}));

    // Variants are matched by exact case. The refusal must also leave "never" from above in place,
    // which the file and a fresh calls_pane both confirm.
    const auto bad = cmd("calls_change", R"({"change":{"change":"start","start":"Always"}})");
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_EQ(bad.err,
              "vobi-window: invalid argument \"change\" of command \"calls_change\": unknown variant `Always`, "
              "expected one of `ask`, `calendar`, `always`, `never`\n");
    EXPECT_EQ(settings()["start"], "never");
    EXPECT_EQ(ok("calls_pane")["start"], "never");
    EXPECT_EQ(ok("retry_voice_models")["download"]["share"], 0.0);
}

// A record that gives its tag or one of its fields twice does not read,
// whichever of the two would have won; other keys given twice are ignored.
TEST_F(WindowCommands, AChangeRecordWithATagOrFieldGivenTwiceIsRefused) {
    // Makes a settings file that reads, so the refused records below have bytes to be compared
    // with.
    ok("calls_change", R"({"change":{"change":"start","start":"ask"}})");
    const std::string before = testkit::read_file(support / "settings.json");
    const std::string p = "vobi-window: invalid argument \"change\" of command ";
    // The tag is `change` for calls_change and memory_change but `kind` for notes_change, where
    // the repeat comes after another field. The one record that reads is last, so what it writes
    // cannot upset the comparisons before it.
    const struct {
        const char* command;
        const char* args;
        std::string failure;  // empty: it reads
    } cases[] = {
        {"calls_change", R"({"change":{"change":"start","change":"pill","pill":"never"}})",
         p + "\"calls_change\": duplicate field `change`"},
        {"calls_change", R"({"change":{"change":"start","start":"never","start":"always"}})",
         p + "\"calls_change\": duplicate field `start`"},
        {"calls_change", R"({"change":{"change":"microphone","id":null,"id":"usb.mic"}})",
         p + "\"calls_change\": duplicate field `id`"},
        {"memory_change", R"({"change":{"change":"resume","change":"resume"}})",
         p + "\"memory_change\": duplicate field `change`"},
        {"memory_change", R"({"change":{"change":"on","on":true,"on":false}})",
         p + "\"memory_change\": duplicate field `on`"},
        {"notes_change", R"({"change":{"kind":"keepAudio","on":true,"kind":"names"}})",
         p + "\"notes_change\": duplicate field `kind`"},
        {"calls_change", R"({"change":{"change":"start","start":"ask","x":1,"x":2}})", ""},
    };
    for (const auto& c : cases) {
        const auto r = cmd(c.command, c.args);
        if (c.failure.empty()) {
            EXPECT_EQ(r.exit_code, 0) << c.args << ": " << r.err;
            continue;
        }
        EXPECT_EQ(r.exit_code, 1) << c.args;
        EXPECT_EQ(r.err, c.failure + "\n") << c.args;
        EXPECT_EQ(testkit::read_file(support / "settings.json"), before) << c.args;
    }
}

TEST_F(WindowCommands, SwitchesStoreTheirSettingAndAnswerTheGeneralPane) {
    // Updates and sound are stored the other way round: switching them off stores true under
    // noAutoUpdate and muted. Diagnostics are stored as given.
    Json pane = ok("set_updates", R"({"on":false})");
    EXPECT_EQ(settings()["noAutoUpdate"], true);
    EXPECT_EQ(pane["updates"]["on"], false);
    pane = ok("set_sound", R"({"on":false})");
    EXPECT_EQ(settings()["muted"], true);
    EXPECT_EQ(pane["sound"]["on"], false);
    EXPECT_EQ(ok("set_sound", R"({"on":true})")["sound"]["on"], true);
    pane = ok("set_diagnostics", R"({"on":true})");
    EXPECT_EQ(settings()["shareDiagnostics"], true);
    EXPECT_EQ(pane["diagnostics"]["on"], true);
    // The pane asked for on its own must equal the reply of the last switch, so a switch answers
    // with the stored state.
    EXPECT_EQ(ok("general_pane"), pane);

    EXPECT_EQ(ok("set_calendar_ics", R"({"source":"  https://cal.example/a.ics \n"})"), "https://cal.example/a.ics");
    EXPECT_EQ(settings()["calendarIcsUrl"], "https://cal.example/a.ics");
    // A source of nothing but white space clears the setting: the reply is null and the key goes
    // away.
    EXPECT_EQ(ok("set_calendar_ics", R"({"source":" \t "})"), nullptr);
    EXPECT_FALSE(settings().contains("calendarIcsUrl"));
}

TEST_F(WindowCommands, OpenAtLoginWritesTheEnginesEntryWithItsPathEscaped) {
    const fs::path entry = home / "config" / "autostart" / "app.vobi.Vobi.desktop";
    EXPECT_EQ(ok("set_login", R"({"on":false})")["login"]["on"], false) << "no entry, no error";
    // The path has each character that needs care in an Exec line. Inside the quotes $ and " get a
    // backslash, and that backslash is doubled because the value is itself an escaped string; % is
    // doubled since a single one starts a field code. So $apps is written as two backslashes and
    // $apps, and 100% as 100%%.
    env["APPIMAGE"] = "/opt/my $apps/Vobi \"x\" 100%.AppImage";
    EXPECT_EQ(ok("set_login", R"({"on":true})")["login"]["on"], true);
    EXPECT_EQ(testkit::read_file(entry),
              "[Desktop Entry]\nType=Application\nName=Vobi\nComment=Offline meeting notes for your calls\n"
              "Exec=\"/opt/my \\\\$apps/Vobi \\\\\"x\\\\\" 100%%.AppImage\" --background\nIcon=app.vobi.Vobi\n"
              "Terminal=false\nCategories=AudioVideo;Utility;\nX-GNOME-Autostart-enabled=true\n");
    // An empty APPIMAGE counts as none, and the entry then starts vobi-app by name.
    env["APPIMAGE"] = "";
    ok("set_login", R"({"on":true})");
    EXPECT_NE(testkit::read_file(entry).find("\nExec=\"vobi-app\" --background\n"), std::string::npos);
    // An entry with Hidden=true exists but does not start anything, so the pane must show off;
    // switching off still removes the file.
    testkit::write_file(entry, "[Desktop Entry]\nHidden=true\n");
    EXPECT_EQ(ok("general_pane")["login"]["on"], false);
    EXPECT_EQ(ok("set_login", R"({"on":false})")["login"]["on"], false);
    EXPECT_FALSE(fs::exists(entry));
}

TEST_F(WindowCommands, ASettingsFileThatDoesNotReadIsLeftAsItIs) {
    // Cut off in the middle of a value, as JSON that cannot be parsed. Writing a setting would
    // mean replacing the whole file and losing what the user had in it.
    const std::string broken = "{\"muted\": false, \"start\": ";
    testkit::write_file(support / "settings.json", broken);
    for (const auto& [name, args] : std::vector<std::pair<std::string, std::string>>{
             {"set_sound", R"({"on":true})"},
             {"set_updates", R"({"on":true})"},
             {"set_diagnostics", R"({"on":false})"},
             {"set_calendar_ics", R"({"source":"x"})"},
             {"set_welcome_name", R"({"name":"Ann"})"},
             {"calls_change", R"({"change":{"change":"pill","pill":"never"}})"}}) {
        const auto r = cmd(name, args);
        EXPECT_EQ(r.exit_code, 1) << name;
        EXPECT_EQ(r.err,
                  "vobi-window: " + (support / "settings.json").string() + " does not read; it is left as it is\n")
            << name;
    }
    EXPECT_EQ(testkit::read_file(support / "settings.json"), broken);
    // pick_tab differs from the commands above: it answers null as usual, yet it too must not
    // touch the file.
    EXPECT_EQ(ok("pick_tab", R"({"key":"general"})"), nullptr) << "never fails";
    EXPECT_EQ(testkit::read_file(support / "settings.json"), broken);
    // The panes still show, from the defaults.
    EXPECT_EQ(ok("general_pane")["sound"]["on"], true);
    EXPECT_EQ(ok("calls_pane")["start"], "ask");
}

TEST_F(WindowCommands, EngineCommandsRunTheEngineWithTheSupportFolder) {
    tools.answer("vobi-app", R"({"current":"0.2.6"})");
    EXPECT_EQ(ok("check_for_updates"), Json::parse(R"({"current":"0.2.6","available":null})"));
    // The parsed comparison above does not see key order or spacing, so the text is compared as
    // well. "available" is added as null when the engine leaves it out.
    EXPECT_EQ(cmd("check_for_updates", "{}").out, "{\"current\":\"0.2.6\",\"available\":null}\n");
    tools.answer("vobi-app", "It was agreed.\n");
    EXPECT_EQ(ok("ask_call", R"({"id":"2024-05-01-a","recipe":"custom","question":"What was agreed?"})", "notes"),
              "It was agreed.");
    // The question arrives as one argument in spite of its spaces, and the engine is given the
    // same support folder as the window.
    EXPECT_EQ(tools.runs("vobi-app").back(),
              "vobi-app [--ask] [2024-05-01-a] [custom] [What was agreed?] VOBI_HOME=" + support.path().string());
    EXPECT_EQ(ok("rewrite_notes", R"({"id":"2024-05-01-a","template":"concise"})", "notes"), nullptr);
    // The install writes to the window's own streams.
    tools.answer("vobi-app", "installing\n");
    const auto installed = cmd("apply_app_update", "{}");
    EXPECT_EQ(installed.out, "installing\ntrue\n");

    // Counted before the bad ids, so that the check after the loop can tell a refusal before the
    // engine starts from one that the engine itself made. The ids try a path, a leading dash, a
    // space and nothing.
    const std::size_t runs = tools.runs("vobi-app").size();
    for (const char* id : {"../x", "-a", "a b", ""}) {
        for (const auto& [name, args] :
             {std::pair<std::string, Json>{"ask_call", {{"id", id}, {"recipe", "custom"}, {"question", "q"}}},
              {"rewrite_notes", {{"id", id}, {"template", "auto"}}}}) {
            const auto r = cmd(name, args.dump(), "notes");
            EXPECT_EQ(r.exit_code, 1);
            EXPECT_EQ(r.err, "vobi-window: command \"" + name + "\": the id is not a meeting id\n");
        }
    }
    EXPECT_EQ(tools.runs("vobi-app").size(), runs) << "no engine run for an id that is not a meeting id";

    // When the engine fails, ask_call passes on its error text and exit code 1, while
    // apply_app_update answers false.
    tools.answer("vobi-app", "", 1, "vobi-app: ask: no notes model\n");
    const auto failed = cmd("ask_call", R"({"id":"a","recipe":"summary","question":""})", "notes");
    EXPECT_EQ(failed.exit_code, 1);
    EXPECT_EQ(failed.err, "vobi-app: ask: no notes model\n");
    EXPECT_EQ(cmd("apply_app_update", "{}").out, "false\n");
}

TEST_F(WindowCommands, TheProblemReportGoesToTheClipboard) {
    testkit::write_file(support / "vobi.log", "2024-05-01T09:30:00Z launch\n");
    EXPECT_EQ(ok("copy_report"), false) << "no clipboard tool takes it";
    tools.answer("xclip", "");
    EXPECT_EQ(ok("copy_report"), true);
    EXPECT_EQ(tools.stdin_of("xclip"),
              "Vobi 0.2.5\nlinux\nknown voices: 0\nmeetings: 0\nmemory: on\n\nLog:\n2024-05-01T09:30:00Z launch\n");
    EXPECT_EQ(tools.runs("xclip").back(), "xclip [-selection] [clipboard]");
}

}  // namespace
