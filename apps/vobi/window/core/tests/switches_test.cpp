// What the Sound and diagnostics switches do beyond settings.json: the chime
// through a stand-in player, and the usage queue emptied when sharing goes
// off. In process, so the chime thread and the queue are this test's own.
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

#include <vobi-core/telemetry/queue.hpp>

#include "stand_ins.hpp"
#include "views_fixture.hpp"
#include "vobi-window/dispatcher.hpp"
#include "vobi-window/state.hpp"

using namespace vobi;
using namespace vobi::window;

namespace {

struct Switches : testing::Test {
    testkit::TempDir support;
    testkit::TempDir runtime;
    stand_in::Tools tools;
    testkit::ScopedEnv env;
    Vobi state;
    NoWindows host;

    void SetUp() override {
        env.set("PATH", tools.path());
        env.set("XDG_RUNTIME_DIR", runtime.path().string());
        for (const char* name : {"CI", "KIT_SILENT", "GITHUB_ACTIONS"}) env.set(name, std::nullopt);
        state.support = support.path();
        state.words = kit::words::load_words(kit::words::kProductSet, "en");
    }
    CommandReply call(std::string_view name, std::string args) {
        return views_fixture::dispatched(state, host, name, std::move(args), "main");
    }
};

TEST_F(Switches, SoundOnPlaysTheCheckChimeOnce) {
    tools.install("pw-play");
    ASSERT_EQ(::mkfifo((tools.bin() / "pw-play.fifo").c_str(), 0600), 0);
    ASSERT_TRUE(call("set_sound", R"({"on":false})"));
    EXPECT_TRUE(tools.runs("pw-play").empty()) << "turning sound off plays nothing";
    ASSERT_TRUE(call("set_sound", R"({"on":true})"));
    // The player tells through the pipe; opening it waits for the player.
    const std::string played = testkit::read_file(tools.bin() / "pw-play.fifo");
    EXPECT_TRUE(played.starts_with("pw-play [")) << played;
    EXPECT_NE(played.find("vobi-check.wav]"), std::string::npos) << played;
    EXPECT_EQ(tools.runs("pw-play").size(), 1u);
}

TEST_F(Switches, SharingOffEmptiesTheUsageQueueAndOnLeavesIt) {
    TelemetryQueue queue;
    queue.rows.push_back({1, nlohmann::json{{"event", "app_opened"}}});
    queue.next_row_id = 2;
    ASSERT_TRUE(write_telemetry_queue(support.path(), queue));
    ASSERT_TRUE(call("set_diagnostics", R"({"on":true})"));
    EXPECT_EQ(read_telemetry_queue(support.path()).rows.size(), 1u);
    ASSERT_TRUE(call("set_diagnostics", R"({"on":false})"));
    EXPECT_TRUE(read_telemetry_queue(support.path()).rows.empty());

    // A test build never shares, whatever the switch says.
    ASSERT_TRUE(write_telemetry_queue(support.path(), queue));
    state.test_mode = true;
    ASSERT_TRUE(call("set_diagnostics", R"({"on":true})"));
    EXPECT_TRUE(read_telemetry_queue(support.path()).rows.empty());
}

}  // namespace
