#pragma once
// The microphones the sound server knows, with readable names and the
// default first: for the calls pane's choice and the welcome page's line.
// Asked of the sound server's tools (pactl, else wpctl); no audio device is
// ever opened here.

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace vobi::window {

struct Microphone {
    std::string name;         // the source name, stored as the `microphone` setting
    std::string description;  // what the user reads
    bool operator==(const Microphone&) const = default;
};

// The short source listing when it names any source; else the long
// `pactl list sources` listing (the default moved first); else the default
// source's description from `wpctl inspect`; else nothing. Each tool runs
// for a few seconds at most, and none once `stop` is requested. It waits on
// the tools: commands ask `SoundSources` (sound_sources.hpp) instead.
std::vector<Microphone> mic_names(std::stop_token stop = {});

// The entries of a `pactl list sources` text, monitors left out, the one
// named `default_source` moved to the front.
std::vector<Microphone> parse_pactl_source_list(std::string_view text,
                                                const std::optional<std::string>& default_source);

// The first usable description of a `wpctl inspect` text: "node.description",
// then "node.nick", then "media.name", quotes removed, none that mentions a
// monitor.
std::optional<std::string> parse_wpctl_description(std::string_view text);

}  // namespace vobi::window
