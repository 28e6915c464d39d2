// The engine shell's options through the built program: exit status,
// standard output and standard error exactly, with a throw-away support
// folder, runtime folder and home.
#include <gtest/gtest.h>
#include <testkit/testkit.hpp>
#include <vobi-core/agents/grants.hpp>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine_env.hpp"
#include "vobi-app/engine/command_line.hpp"
#include "vobi-app/engine/control_socket.hpp"
#include "vobi-app/engine/notes_listing.hpp"

namespace fs = std::filesystem;

namespace {

using EnvMap = std::map<std::string, std::optional<std::string>>;

// Folders for one test and the environment that points the program at them. The values go to the
// child process alone; the test's own environment is untouched. `dir` must stay the first member,
// as the other paths are built from it. The support folder is not created here, so the program
// also meets a missing one.
struct Scratch {
    testkit::TempDir dir;
    fs::path support = dir / "support";
    fs::path runtime = dir / "runtime";
    fs::path home = dir / "home";
    Scratch() {
        fs::create_directories(runtime);
        fs::create_directories(home);
    }
    EnvMap env(EnvMap extra = {}) const {
        EnvMap e = {{"VOBI_HOME", support.string()},   {"XDG_RUNTIME_DIR", runtime.string()},
                    {"HOME", home.string()},           {"XDG_DATA_HOME", std::nullopt},
                    {"XDG_CONFIG_HOME", std::nullopt}, {"TARNWICK_HOME", (dir / "store").string()},
                    {"APPIMAGE", std::nullopt},        {"VOBI_TEST_UPDATE_FEED", std::nullopt}};
        // Assignment replaces a default where insert would keep it, so {"HOME", nullopt} takes
        // HOME away from the child, which the "HOME not set" cases rely on.
        for (auto& [k, v] : extra) e[k] = v;
        return e;
    }
    testkit::RunResult run(std::vector<std::string> args, EnvMap extra = {}) const {
        // `args` is a copy, so putting the program's path in front leaves the caller's list alone.
        args.insert(args.begin(), VOBI_APP_PATH);
        testkit::RunOptions options;
        options.env = env(std::move(extra));
        return testkit::run(args, options);
    }
};

}  // namespace

TEST(EngineCommandLine, OptionsWithoutARunningInstance) {
    Scratch s;
    const std::string usage = "vobi: " + std::string(vobi::app::usage_text) + "\n";
    struct Case {
        std::vector<std::string> args;
        EnvMap env;
        int exit;
        std::string out;
        std::string err;
    };
    // The cases share one Scratch and run in order, so whatever one leaves in the folders is there
    // for the next. Quitting with no instance running counts as success, and the last case shows
    // that option names are case-sensitive.
    const Case cases[] = {
        {{"--self-test"}, {}, 0, "5/5 checks passed\n", ""},
        {{"--quit"}, {}, 0, "", ""},
        {{"--quit", "--background"}, {}, 0, "", ""},
        {{"--notes"}, {}, 0, "", ""},
        {{"--notes", "20260101-0900"}, {}, 1, "", "vobi: 20260101-0900: no such call\n"},
        {{"--agent"}, {}, 1, "", "vobi: --agent <name>\n"},
        {{"--uninstall"}, {}, 0, "", ""},
        {{"--uninstall"}, {{"HOME", std::nullopt}}, 1, "", "vobi: HOME not set\n"},
        {{"--install"}, {{"HOME", std::nullopt}}, 1, "", "vobi: HOME not set\n"},
        // The program's own feed is not reachable here; a test feed must be https.
        {{"--check-update"},
         {{"VOBI_TEST_UPDATE_FEED", "http://127.0.0.1:9/linux/latest.json"}},
         1,
         "",
         "vobi: update feed must be an https address\n"},
        {{"--apply-update"},
         {{"VOBI_TEST_UPDATE_FEED", "file:///etc/passwd"}},
         1,
         "",
         "vobi: update feed must be an https address\n"},
        {{"--Quit"}, {}, 1, "", usage},
    };
    for (const Case& c : cases) {
        const auto r = s.run(c.args, c.env);
        // EXPECT lets the remaining cases run after a failure. The label is the first argument
        // alone, so the two --uninstall cases look the same in a message.
        EXPECT_EQ(r.exit_code, c.exit) << c.args[0];
        EXPECT_EQ(r.out, c.out) << c.args[0];
        EXPECT_EQ(r.err, c.err) << c.args[0];
    }
}

// At a terminal (a pseudo-terminal here) the listing says why it lists
// nothing; through a pipe it stays the bare list (above).
TEST(EngineCommandLine, AtATerminalAnEmptyListingSaysThereAreNoCalls) {
    Scratch s;
    // pty.spawn gives the program a terminal and copies what it writes to Python's own output,
    // which is captured here. It returns a wait status, not an exit code: exit 1 comes back as
    // 256, which sys.exit would cut down to 0, so it is converted first.
    const auto r = testkit::run(
        {VOBI_PYTHON, "-c", "import os, pty, sys\nsys.exit(os.waitstatus_to_exitcode(pty.spawn(sys.argv[1:])))",
         VOBI_APP_PATH, "--notes"},
        testkit::RunOptions{.stdin_text = {}, .env = s.env(), .cwd = {}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The terminal turns "\n" into "\r\n". The program's standard error goes through the same
    // terminal, so an error message would show up in this comparison too.
    EXPECT_EQ(r.out, std::string(vobi::app::no_calls_line) + "\r\n");
}

TEST(EngineCommandLine, QuitReachesTheRunningInstanceAndWaitsForItToGo) {
    Scratch s;
    engine_test::Env env;
    env.set("XDG_RUNTIME_DIR", s.runtime.string());
    // Bound before the program starts, so --quit finds an instance to talk to.
    auto listener = vobi::app::bind_control_socket(s.runtime / "vobi.sock");
    ASSERT_TRUE(listener.has_value());
    engine_test::Server server(std::move(*listener));
    const auto r = s.run({"--quit"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    // next() gives up after its time-out and returns nullopt, which does not equal quit, so a lost
    // request fails here.
    EXPECT_EQ(server.next(), vobi::app::ControlRequest::quit);
    // Checked without waiting: the socket must already be gone when --quit has returned.
    EXPECT_FALSE(fs::exists(fs::symlink_status(s.runtime / "vobi.sock")));
}

TEST(EngineCommandLine, AgentPrintsTheKeyOnceSwitchesAgentsOnAndTellsTheEngine) {
    Scratch s;
    engine_test::Env env;
    env.set("XDG_RUNTIME_DIR", s.runtime.string());
    auto listener = vobi::app::bind_control_socket(s.runtime / "vobi.sock");
    ASSERT_TRUE(listener.has_value());
    // Declared after `s`, so it is destroyed first. No quit is sent in this test, so its
    // destructor sends one over the socket, whose folder must still exist.
    engine_test::Server server(std::move(*listener));

    // The extra argument must not stop the command or change the grant.
    const auto r = s.run({"--agent", "claude", "ignored"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    ASSERT_TRUE(r.out.starts_with("vo_")) << r.out;
    // The first newline is also the last character, so the key is the single line printed. The
    // ASSERT above rules out empty output, for which size() - 1 would wrap.
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);
    EXPECT_EQ(server.next(), vobi::app::ControlRequest::agents);

    const auto grants = vobi::read_agent_grants(s.support);
    ASSERT_TRUE(grants.has_value());
    EXPECT_TRUE(grants->on);
    // Fatal on purpose, since the checks below index the first grant.
    ASSERT_EQ(grants->grants.size(), 1u);
    EXPECT_EQ(grants->grants[0].client.name, "claude");
    EXPECT_NE(std::find(grants->grants[0].scopes.begin(), grants->grants[0].scopes.end(), "quotes"),
              grants->grants[0].scopes.end());
    // The key itself is nowhere on disk.
    const std::string file = testkit::read_file(vobi::grants_path(s.support));
    // The newline is cut off before the search; with it, a key stored in the middle of a line
    // would be missed.
    EXPECT_EQ(file.find(r.out.substr(0, r.out.size() - 1)), std::string::npos);
}

TEST(EngineCommandLine, AnAgentGrantThatCannotBeAddedLeavesTheFileAsItWas) {
    Scratch s;
    fs::create_directories(s.support / "agents");
    // Text that does not parse, so the existing grants cannot be read and added to.
    testkit::write_file(vobi::grants_path(s.support), "{ not json");
    const auto r = s.run({"--agent", "claude"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("vobi: ")) << r.err;
    // The bytes must be unchanged: starting afresh with a new file would lose what was there. The
    // empty output above shows that no key was handed out for a grant that was not stored.
    EXPECT_EQ(testkit::read_file(vobi::grants_path(s.support)), "{ not json");
}
