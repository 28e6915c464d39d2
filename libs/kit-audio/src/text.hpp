#pragma once
// Small text helpers for reading the output of the sound server's tools.

#include <string>
#include <string_view>

namespace kit::audio::detail {

// The bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Whether the bytes are valid UTF-8.
bool valid_utf8(std::string_view bytes);

// The text without leading and trailing Unicode White_Space characters.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace kit::audio::detail
