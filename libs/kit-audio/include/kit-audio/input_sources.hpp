#pragma once
// The machine's capture devices as the sound server lists them, for the
// window's microphone choice: PulseAudio's `pactl` short source listing,
// monitors of outputs left out, the default source first, each with a
// readable label made from its name. The recorder does not use this.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <stop_token>
#include <vector>

namespace kit::audio {

struct InputSource {
    std::string name;   // the sound server's source name, trimmed
    std::string label;  // the name after its last ".", "-" and "_" as spaces
    bool operator==(const InputSource&) const = default;
};

// Runs `pactl list short sources` and `pactl get-default-source`, each for
// at most `pactl_time_limit` (a sound server that hangs answers nothing) and
// no longer than until `stop` is requested. Empty when the listing cannot be
// run, fails or is cut short; a default that cannot be read leaves the
// listing's order.
std::vector<InputSource> list_input_sources(std::stop_token stop = {});

// pactl answers at once; one that takes longer than this is taken as hung.
inline constexpr std::chrono::milliseconds pactl_time_limit{3000};

// The sources of a short listing's text, the one named `default_source`
// (byte for byte) moved to the front.
std::vector<InputSource> parse_input_sources(std::string_view listing,
                                             const std::optional<std::string>& default_source);

// One line of the listing: the field after the first tab, up to the next
// one; none without a tab, for an empty name or a monitor (".monitor").
std::optional<InputSource> parse_input_source_line(std::string_view line);

}  // namespace kit::audio
