#pragma once
// The window's side of the bridge to the running engine: where the engine
// program is and the one-word commands on its control socket.

#include <filesystem>
#include <optional>
#include <string_view>

namespace vobi::window {

// "vobi-app" beside this program when it is there, else the bare name (looked
// up on PATH when started).
std::filesystem::path engine_exe_path();

// Sends `word` and a newline to the engine's socket (`control_socket_path`
// of vobi-core's records), best effort: no engine, a socket
// that is not ours, a path too long and write errors all end it silently.
// The write gives up after 2 seconds.
void send_control_command(std::string_view word);

// The same to the socket at `path`.
void send_control_command_to(const std::filesystem::path& path, std::string_view word);

}  // namespace vobi::window
