// The microphones' names from the sound server's tools, stand-ins first on
// PATH.
#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

#include "stand_ins.hpp"
#include "vobi-window/microphones.hpp"

using namespace vobi::window;

namespace {

using Mics = std::vector<Microphone>;

constexpr std::string_view long_listing = R"(Source #0
	State: SUSPENDED
	Name: alsa_output.pci.analog-stereo.monitor
	Description: Monitor of Built-in Audio
Source #1
	Name: alsa_input.usb
	Description: USB Mic
Source #2
	Name: no_description
Source #3
	Name: empty_description
	Description:
Source #4
	Name: alsa_input.builtin
	Description:   Built-in Audio Analog Stereo  
)";

TEST(Microphones, LongListingWithoutMonitorsTheDefaultFirst) {
    // The default moves to the front although it is listed last, and its description is trimmed. A
    // source without a description line goes by its name, but one whose description is empty is
    // left out, as is the monitor.
    EXPECT_EQ(parse_pactl_source_list(long_listing, "alsa_input.builtin"),
              (Mics{{"alsa_input.builtin", "Built-in Audio Analog Stereo"},
                    {"alsa_input.usb", "USB Mic"},
                    {"no_description", "no_description"}}));
    // Without a default the order of the listing stays, so the first source that is no monitor
    // leads.
    EXPECT_EQ(parse_pactl_source_list(long_listing, std::nullopt).front().name, "alsa_input.usb");
    EXPECT_TRUE(parse_pactl_source_list("Name: before any source\n", std::nullopt).empty());
}

TEST(Microphones, WpctlDescriptionByKeyOrder) {
    // The description comes first, then the nick, then the media name. A monitor's description and
    // an empty nick are passed over, and node.name alone gives no result.
    const std::pair<std::string_view, std::optional<std::string>> cases[] = {
        {"id 52\n  * node.description = \"Built-in Audio\"\n    node.nick = \"nick\"\n", "Built-in Audio"},
        {"    node.description = \"Monitor of Speakers\"\n    node.nick = \"HDA Intel\"\n", "HDA Intel"},
        {"    node.nick = \"\"\n    media.name =  \"Stream\" \n", "Stream"},
        {"    node.name = \"x\"\n", std::nullopt},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(parse_wpctl_description(text), want) << text;
}

TEST(Microphones, ShortListingThenLongListingThenWpctl) {
    stand_in::Tools tools;
    testkit::ScopedEnv env;
    env.set("PATH", tools.path());
    for (const char* tool : {"pactl", "wpctl"}) tools.answer(tool, "", 1);
    EXPECT_TRUE(mic_names().empty());

    // wpctl describes a single source, so the list has one entry, under the name "default".
    tools.answer("wpctl", "  * node.description = \"Headset\"\n", 0, "", "inspect_@DEFAULT_AUDIO_SOURCE@");
    EXPECT_EQ(mic_names(), (Mics{{"default", "Headset"}}));

    tools.answer("pactl", std::string(long_listing), 0, "", "list_sources");
    tools.answer("pactl", "alsa_input.usb\n", 0, "", "get-default-source");
    EXPECT_EQ(mic_names().front(), (Microphone{"alsa_input.usb", "USB Mic"}));

    tools.answer("pactl", "0\talsa_input.pci.analog-stereo\tmodule\n", 0, "", "list_short_sources");
    // The short listing now wins over the long one. Its label is made from the name: the part
    // after the last dot, with the hyphen turned into a space. The default alsa_input.usb is not
    // in this listing and is not added.
    EXPECT_EQ(mic_names(), (Mics{{"alsa_input.pci.analog-stereo", "analog stereo"}}));
}

}  // namespace
