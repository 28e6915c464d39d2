// The capture devices of the short source listing, and pactl asked for real
// (a stand-in first on PATH).
#include "kit-audio/input_sources.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "fake_tools.hpp"

namespace ka = kit::audio;

namespace {

TEST(InputSources, OneLineGivesTheSecondColumn) {
    struct Case {
        std::string line;
        std::optional<ka::InputSource> want;
    };
    const Case cases[] = {
        {"0\talsa_input.pci-0000_00_1f.3.analog-stereo\tmodule-alsa-card.c\ts16le 2ch 44100Hz\tSUSPENDED",
         ka::InputSource{"alsa_input.pci-0000_00_1f.3.analog-stereo", "analog stereo"}},
        {"3\t  usb_mic  ", ka::InputSource{"usb_mic", "usb mic"}},
        {"1\talsa_output.pci.analog-stereo.monitor\tmodule\ts16le\tIDLE", std::nullopt},
        {"no tab here", std::nullopt},
        {"2\t\tdriver", std::nullopt},
        {"4\tbluez_input.AA_BB.handsfree-head_unit\tx",
         ka::InputSource{"bluez_input.AA_BB.handsfree-head_unit", "handsfree head unit"}},
    };
    for (const Case& c : cases) EXPECT_EQ(ka::parse_input_source_line(c.line), c.want) << c.line;
}

TEST(InputSources, TheDefaultComesFirstOnlyWhenListed) {
    const std::string listing =
        "0\ta.mic\td\n"
        "1\tout.monitor\td\r\n"
        "2\tb.mic\td\n"
        "3\tc.mic";
    const auto names = [](const std::vector<ka::InputSource>& sources) {
        std::vector<std::string> out;
        for (const auto& s : sources) out.push_back(s.name);
        return out;
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(names(ka::parse_input_sources(listing, "c.mic")), (V{"c.mic", "a.mic", "b.mic"}));
    EXPECT_EQ(names(ka::parse_input_sources(listing, "out.monitor")), (V{"a.mic", "b.mic", "c.mic"}));
    EXPECT_EQ(names(ka::parse_input_sources(listing, std::nullopt)), (V{"a.mic", "b.mic", "c.mic"}));
    EXPECT_TRUE(ka::parse_input_sources("", "a.mic").empty());
}

TEST(InputSources, PactlListingAndDefault) {
    fake::Tools tools;
    EXPECT_TRUE(ka::list_input_sources().empty()) << "no pactl at all";
    tools.install("pactl", fake::pactl_script);
    tools.file("pactl-list.out", "0\tfirst.mic\tx\n1\tsecond.mic\tx\n");
    tools.file("pactl-get-default-source.out", " second.mic \n");
    EXPECT_EQ(ka::list_input_sources(), (std::vector<ka::InputSource>{{"second.mic", "mic"}, {"first.mic", "mic"}}));
    tools.file("pactl-get-default-source.status", "1");
    EXPECT_EQ(ka::list_input_sources().front().name, "first.mic");
    // A failing listing gives nothing, even with a default that reads.
    tools.file("pactl-get-default-source.status", "0");
    tools.file("pactl-list.status", "1");
    EXPECT_TRUE(ka::list_input_sources().empty());
}

// A sound server whose pactl never answers: the listing gives up after its
// time limit, or at once when its caller asks it to stop.
TEST(InputSources, AHangingPactlIsGivenUpOn) {
    fake::Tools tools;
    const auto started = tools.bin() / "started";
    ASSERT_EQ(::mkfifo(started.c_str(), 0600), 0);
    tools.install("pactl", R"SH(#!/bin/sh
PATH=/usr/bin:/bin
here=$(dirname "$0")
echo "$*" >> "$here/asked"
[ -p "$here/started" ] && echo up > "$here/started"
exec sleep 600
)SH");

    std::stop_source stop;
    std::jthread stopper([&] {
        std::ifstream(started).get();  // pactl is running
        stop.request_stop();
    });
    auto begun = std::chrono::steady_clock::now();
    EXPECT_TRUE(ka::list_input_sources(stop.get_token()).empty());
    EXPECT_LT(std::chrono::steady_clock::now() - begun, ka::pactl_time_limit);
    stopper.join();

    std::filesystem::remove(started);
    begun = std::chrono::steady_clock::now();
    EXPECT_TRUE(ka::list_input_sources().empty());
    const auto took = std::chrono::steady_clock::now() - begun;
    EXPECT_GE(took, ka::pactl_time_limit);
    // Only a hang fails this bound: the tool itself sleeps ten minutes.
    EXPECT_LT(took, std::chrono::seconds(60));
    // The default is not asked after a failed listing.
    EXPECT_EQ(testkit::read_file(tools.bin() / "asked"), "list short sources\nlist short sources\n");
}

}  // namespace
