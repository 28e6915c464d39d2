#pragma once

#include <string>

namespace kit::audio {

// A failure of the audio library: the errno value behind it (0 when none)
// and a message that starts with "kit-audio: ".
struct Error {
    int code = 0;
    std::string message{};
};

}  // namespace kit::audio
