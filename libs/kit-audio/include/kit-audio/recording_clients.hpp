#pragma once
// Which applications are recording a microphone right now, from
// `pactl list source-outputs` in the C locale. Paused streams, captures of an
// output's monitor and the recorder tools themselves are left out.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kit::audio {

struct RecordingClient {
    std::string name{};                // the stream's application name, else derived from the key
    std::string key{};                 // application id, else executable name, else application name
    std::optional<std::string> exe{};  // target of /proc/<pid>/exe when readable
    std::uint32_t pid = 0;             // 0 when not given

    bool operator==(const RecordingClient&) const = default;
};

// The recording clients in the order the streams are listed. Never fails:
// when the tool cannot run or reports failure the list is empty.
std::vector<RecordingClient> list_recording_clients();

// The same, from a listing already at hand.
std::vector<RecordingClient> parse_recording_clients(std::string_view listing);

// A display name from an application key: "Zoom.exe" -> "Zoom",
// "Tool.Beta_7" -> "Beta", "chrome" -> "chrome".
std::string short_app_name(std::string_view key);

}  // namespace kit::audio
