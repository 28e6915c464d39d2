#pragma once
// The client side of the engine's control socket, one home for every program
// that sends the engine a word (the engine's own second start and --quit,
// the window): the socket address of a path, and one word written.

#include <sys/un.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace vobi {

// The socket address of `path`, or none when the path cannot be one: empty,
// 108 bytes or more (the field holds the closing NUL), or holding a NUL byte.
std::optional<sockaddr_un> control_socket_address(const std::filesystem::path& path);

// How a word to the control socket went.
enum class ControlSend : std::uint8_t {
    written,         // the whole line was written
    nobody_listens,  // no socket of ours there, or nothing listens behind it
    failed,          // a listener is there but took no connection or not the whole line
};

// Connects to the socket at `path` (only one `socket_is_ours`) and writes
// `word` and one newline, giving up after two seconds of a blocked connect
// or write. Nothing is read back.
ControlSend send_control_line(const std::filesystem::path& path, std::string_view word);
// True when the whole line was written.
bool send_control_word(const std::filesystem::path& path, std::string_view word);

}  // namespace vobi
