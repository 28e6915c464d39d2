// Finding and starting the window program and the agent server, and
// stopping the agent server.
#include "vobi-app/engine/launch.hpp"

#include <gtest/gtest.h>

#include <vobi-core/agents/grants.hpp>

#include "tray_test_kit.hpp"

namespace {

using namespace tray_test;
using vobi::app::AgentServer;

// A missing log reads as empty text, so a test can check for "" to show that nothing was logged.
std::string log_text(const fs::path& support) {
    return fs::exists(support / "vobi.log") ? testkit::read_file(support / "vobi.log") : std::string();
}

// Loads the saved grants first and changes just the switch, so the rest of them is written back as
// it was. The ASSERT leaves this helper alone: after a failed save the calling test still runs on,
// with the old setting.
void set_agent_access(const fs::path& support, bool on) {
    vobi::AgentGrants grants = vobi::load_agent_grants(support);
    grants.on = on;
    ASSERT_TRUE(vobi::save_agent_grants(support, grants).has_value());
}

// A stand-in executable folder (bin/) and a PATH folder (path/), each
// possibly holding a program of the name.
struct Places {
    testkit::TempDir root;
    ReportFifo reports{root / "reports"};
    testkit::ScopedEnv env;
    Places() {
        fs::create_directories(root / "bin");
        fs::create_directories(root / "path");
        fs::create_directories(root / "support");
        testkit::write_file(root / "bin/vobi-app", "");
        env.set("PATH", (root / "path").string());
    }
    fs::path exe() const { return root / "bin/vobi-app"; }
    fs::path support() const { return root / "support"; }
};

TEST(SiblingProgram, BesideTheExecutableFirstThenPathThenTheBareName) {
    struct Case {
        const char* why;
        bool beside;
        bool on_path;
        bool known_exe;
        std::string want;  // relative to the root, or the bare name
    };
    const Case cases[] = {
        {"beside wins over PATH", true, true, true, "bin/vobi-window"},
        {"beside alone", true, false, true, "bin/vobi-window"},
        {"only on PATH", false, true, true, "path/vobi-window"},
        {"no executable path: PATH", true, true, false, "path/vobi-window"},
        {"nowhere: the bare name", false, false, true, "vobi-window"},
    };
    for (const Case& c : cases) {
        Places places;
        if (c.beside) write_stand_in(places.root / "bin/vobi-window", places.reports.path(), "beside", Ends::at_once);
        if (c.on_path) write_stand_in(places.root / "path/vobi-window", places.reports.path(), "path", Ends::at_once);
        // In the fourth case bin/ does hold a copy, but with no executable path there is no folder
        // to look beside, so the PATH copy is wanted.
        const auto exe = c.known_exe ? std::optional(places.exe()) : std::nullopt;
        const std::string want = c.want == "vobi-window" ? c.want : (places.root / c.want).string();
        EXPECT_EQ(vobi::app::sibling_program(exe, "vobi-window"), want) << c.why;
    }
}

TEST(LaunchWindow, StartsThePageAndLogsThePathRun) {
    Places places;
    write_stand_in(places.root / "bin/vobi-window", places.reports.path(), "beside", Ends::at_once);
    write_stand_in(places.root / "path/vobi-window", places.reports.path(), "path", Ends::at_once);
    struct Case {
        std::optional<std::string_view> argument;
        json args;
    };
    const Case cases[] = {{"--notes", {"--notes"}}, {"--welcome", {"--welcome"}}, {std::nullopt, json::array()}};
    for (const Case& c : cases) {
        vobi::app::launch_window_from(places.exe(), places.support(), c.argument);
        // Read before the next launch, so each report belongs to the case that caused it.
        const json report = places.reports.next();
        EXPECT_EQ(report["where"], "beside");
        EXPECT_EQ(report["args"], c.args);
        // Only what the test runner gave this process reaches it: no
        // descriptor of the engine's own leaks.
        EXPECT_EQ(sorted(report["fds"]), inheritable_descriptors());
    }
    EXPECT_NE(log_text(places.support()).find(" window program=" + (places.root / "bin/vobi-window").string() + "\n"),
              std::string::npos);
}

TEST(LaunchWindow, AProgramFoundNowhereIsLoggedAsFailed) {
    Places places;
    vobi::app::launch_window_from(places.exe(), places.support(), "--notes");
    // Neither folder holds the program, so the bare name is what gets started, and that fails with
    // error 2, ENOENT on Linux.
    EXPECT_NE(log_text(places.support()).find(" window failed=os#2\n"), std::string::npos)
        << log_text(places.support());
    // Without an executable path nothing happens at all.
    fs::remove(places.support() / "vobi.log");
    vobi::app::launch_window_from(std::nullopt, places.support(), "--notes");
    EXPECT_EQ(log_text(places.support()), "");
}

TEST(AgentServer, OneWhileAccessIsOnStoppedWhenItGoesOff) {
    Places places;
    write_stand_in(places.root / "bin/vobi", places.reports.path(), "beside", Ends::on_term);
    // The slot the launch function works on: filled by a start, left alone while the server runs,
    // emptied when access is off. Declared after the places, so a server still in it is released
    // before its folder and fifo go.
    std::optional<AgentServer> kept;

    vobi::app::launch_agent_server_from(places.exe(), places.support(), kept);
    EXPECT_FALSE(kept.has_value()) << "access is off by default";

    set_agent_access(places.support(), true);
    vobi::app::launch_agent_server_from(places.exe(), places.support(), kept);
    const json first = places.reports.next();
    EXPECT_EQ(first["args"], json({"serve", "--support-dir", places.support().string()}));
    EXPECT_EQ(sorted(first["fds"]), inheritable_descriptors());
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->pid(), first["pid"]);

    // A second request finds it running: still the same one.
    vobi::app::launch_agent_server_from(places.exe(), places.support(), kept);
    EXPECT_EQ(kept->pid(), first["pid"]);

    // Access off: asked to stop (it reports TERM before it ends), waited for.
    set_agent_access(places.support(), false);
    vobi::app::launch_agent_server_from(places.exe(), places.support(), kept);
    EXPECT_FALSE(kept.has_value());
    // The next report after the first start is TERM, which also shows that the second request
    // started nothing: its start would have been reported in between.
    EXPECT_EQ(places.reports.next()["event"], "TERM");
    // Signal 0 sends nothing and just asks whether the pid exists. A process that ended but was
    // not waited for still counts as existing, so the failure proves both.
    EXPECT_NE(kill(first["pid"].get<pid_t>(), 0), 0) << "the server was not reaped";

    // On again: a new one.
    set_agent_access(places.support(), true);
    vobi::app::launch_agent_server_from(places.exe(), places.support(), kept);
    const json second = places.reports.next();
    EXPECT_EQ(second["event"], "start");
    EXPECT_NE(second["pid"], first["pid"]);
    EXPECT_NE(log_text(places.support()).find(" agents serve=" + (places.root / "bin/vobi").string() + "\n"),
              std::string::npos);
}

TEST(AgentServer, AServerThatIgnoresTermIsKilledAfterItsGrace) {
    Places places;
    write_stand_in(places.root / "bin/vobi", places.reports.path(), "beside", Ends::never_by_term);
    // Started by hand and not through the launch function, so that the test can choose a short
    // grace.
    auto child = kit::process::spawn(kit::process::Command{.program = (places.root / "bin/vobi").string()});
    ASSERT_TRUE(child.has_value());
    // Copied now, because the child is moved into the server below.
    const pid_t pid = child->pid();
    EXPECT_EQ(places.reports.next()["event"], "start");
    // TERM sent before this report could still end the program in the default way, and the kill
    // after the grace would go untested.
    EXPECT_EQ(places.reports.next()["event"], "ignoring");
    {
        // The end of this block is the test: the destructor asks with TERM, waits up to 50 ms,
        // then kills and reaps.
        AgentServer server(std::move(*child), std::chrono::milliseconds(50));
        EXPECT_TRUE(server.running());
    }
    EXPECT_NE(kill(pid, 0), 0) << "still there after the server was released";
}

}  // namespace
