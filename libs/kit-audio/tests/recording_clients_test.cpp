/*
 * Feeds hand-written `pactl` listings to the recording-client parser and checks which streams come
 * back, under what name, key, process id and executable. Most tests call `parse_recording_clients`
 * on text built by `block`, so they need no audio server. The listing tests go through
 * `list_recording_clients` with `fake::Tools` standing in for the real command, and that object
 * has to exist before the call it serves.
 */
#include "kit-audio/recording_clients.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "fake_tools.hpp"

namespace ka = kit::audio;

namespace {

// Mimics one stream entry: an unindented header carrying the index, then one tab-indented line per
// property. Header lines are what split a listing into clients.
std::string block(int index, const std::vector<std::string>& lines) {
    std::string text = "Source Output #" + std::to_string(index) + "\n";
    for (const auto& line : lines) text += "\t" + line + "\n";
    return text;
}

}  // namespace

TEST(RecordingClients, ShortAppNames) {
    // The extension is dropped whatever its case, and a bare ".exe" leaves an empty name. Dots
    // alone don't cause a cut: "a.b.c" stays whole, while "org.app.Name_x" gives "Name".
    const std::pair<const char*, const char*> cases[] = {
        {"Zoom.exe", "Zoom"},      {"Tool.Beta_7", "Beta"},    {"chrome", "chrome"},
        {"Tool_main.exe", "Tool"}, {"ZOOM.EXE", "ZOOM"},       {".exe", ""},
        {"a.b.c", "a.b.c"},        {"org.app.Name_x", "Name"}, {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(ka::short_app_name(in), out) << in;
}

TEST(RecordingClients, BlocksBecomeClients) {
    // Blocks 1, 5, 7, 9 and 10 survive. The others each show one reason to be dropped: corked (2),
    // not live (3), a monitor source (4), `pw-record` (6) and no usable name (8).
    const std::string listing =
        "Some header line = ignored\n" +
        block(1, {"Driver: PipeWire", "Source: 52", "Corked: no", "Properties:", "application.name = \"Zoom Meeting\"",
                  "application.process.binary = \"zoom\"", "application.process.id = \"+42\"",
                  "application.id = \"us.zoom.Zoom\""}) +
        block(2, {"Corked: YES", "application.name = \"Paused\""}) +
        block(3, {"Corked: no", "stream.is-live = \"false\"", "application.name = \"Not live\""}) +
        block(4, {"Source: 61 alsa_output.pci.analog-stereo.monitor", "application.name = \"Monitor\""}) +
        block(5, {"application.id = \"\"", "pipewire.access.portal.app_id = \"com.slack.Slack\"",
                  "application.id = \"late.id\"", "application.name = \"Slack\""}) +
        block(6, {"application.process.binary = \"pw-record\"", "application.name = \"pw-record\""}) +
        block(7, {"application.process.binary = \"/opt/tool/Tool_main.exe\"", "application.process.id = \"42a\""}) +
        block(8, {"application.name = \"\"", "media.name = \"nothing to name it by\""}) +
        block(9, {"Corked: yes", "Corked: no", "application.name = \"First\"", "application.name = \"Second\"",
                  "application.process.id = \"99999999999\""}) +
        block(10, {"application.process.binary = \"/usr/lib/tool/\""});
    const auto clients = ka::parse_recording_clients(listing);
    // Block 5 skips the empty id and keeps the portal id over the later "late.id", yet in block 9
    // the later name and corked state win. Ids "42a" and 99999999999, which exceeds 32 bits, both
    // become 0.
    const std::vector<ka::RecordingClient> expected = {
        {"Zoom Meeting", "us.zoom.Zoom", std::nullopt, 42},   {"Slack", "com.slack.Slack", std::nullopt, 0},
        {"Tool", "/opt/tool/Tool_main.exe", std::nullopt, 0}, {"Second", "Second", std::nullopt, 0},
        {"tool", "/usr/lib/tool/", std::nullopt, 0},
    };
    ASSERT_EQ(clients.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(clients[i].name, expected[i].name) << i;
        EXPECT_EQ(clients[i].key, expected[i].key) << i;
        EXPECT_EQ(clients[i].pid, expected[i].pid) << i;
        // Id 42 may belong to a real process on the test machine, so its executable can't be
        // predicted and goes unchecked.
        if (expected[i].pid == 0) {
            EXPECT_EQ(clients[i].exe, std::nullopt) << i;
        }
    }
    EXPECT_TRUE(ka::parse_recording_clients("").empty());
    // Properties ahead of the first header belong to no stream and must not create one.
    EXPECT_TRUE(ka::parse_recording_clients("application.name = x\nCorked: no\n").empty());
}

TEST(RecordingClients, ExecutableOfAKnownProcess) {
    // The test's own id is sure to be running and its executable can be read back for comparison.
    // 4294967295 is the largest 32-bit value: it must parse, but leads to no executable.
    const std::string listing =
        block(0, {"application.name = \"Me\"", "application.process.id = \"" + std::to_string(::getpid()) + "\""}) +
        block(1, {"application.name = \"Gone\"", "application.process.id = \"4294967295\""});
    const auto clients = ka::parse_recording_clients(listing);
    ASSERT_EQ(clients.size(), 2u);
    EXPECT_EQ(clients[0].exe, std::filesystem::read_symlink("/proc/self/exe").string());
    EXPECT_EQ(clients[1].pid, 4294967295u);
    EXPECT_EQ(clients[1].exe, std::nullopt);
}

TEST(RecordingClients, InvalidUtf8AndCarriageReturns) {
    // A lone 0xE9 byte is invalid UTF-8 and must come out as U+FFFD, the bytes EF BF BD. The
    // carriage return follows the closing quote, so it has to go before the quotes can be
    // stripped.
    const std::string listing = "Source Output #1\r\n\tapplication.name = \"Caf\xe9\"\r\n";
    const auto clients = ka::parse_recording_clients(listing);
    ASSERT_EQ(clients.size(), 1u);
    EXPECT_EQ(clients[0].name, "Caf\xef\xbf\xbd");
}

TEST(RecordingClients, ListsThroughPactlInTheCLocale) {
    fake::Tools tools;
    tools.install("pactl", fake::pactl_script);
    tools.file("pactl-list.out", block(3, {"application.name = \"Discord\"", "application.id = \"discord\""}));
    const auto clients = ka::list_recording_clients();
    ASSERT_EQ(clients.size(), 1u);
    EXPECT_EQ(clients[0].key, "discord");
    // The parser matches English words such as "Source Output", so the command must run with
    // `LC_ALL=C` whatever the user's language.
    EXPECT_EQ(tools.calls(), std::vector<std::string>{"pactl [list] [source-outputs] LC_ALL=C"});

    // The listing file still holds a valid block, so an empty result shows that a failed status
    // discards the output.
    tools.file("pactl-list.status", "1");
    EXPECT_TRUE(ka::list_recording_clients().empty());
}

TEST(RecordingClients, NoPactlGivesNoClients) {
    fake::Tools tools;
    EXPECT_TRUE(ka::list_recording_clients().empty());
}
