#include "vobi-window/engine_bridge.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <kit-process/unique_fd.hpp>
#include <vobi-core/records/control_socket_path.hpp>

#include "vobi-window/handlers.hpp"
#include "vobi-window/start_up.hpp"

namespace vobi::window {

std::filesystem::path engine_exe_path() {
    const std::filesystem::path beside = program_folder() / "vobi-app";
    std::error_code ec;
    if (std::filesystem::exists(beside, ec)) return beside;
    return "vobi-app";
}

void send_control_command_to(const std::filesystem::path& path, std::string_view word) {
    const std::string& text = path.native();
    sockaddr_un address{};
    if (text.size() >= sizeof(address.sun_path) || text.find('\0') != std::string::npos) return;
    // In a shared temporary folder anyone could put a socket of that name:
    // talk only to one that this user owns, in a folder of this user.
    if (!vobi::socket_is_ours(path)) return;
    kit::process::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, text.data(), text.size());
    if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) return;
    const timeval timeout{.tv_sec = 2, .tv_usec = 0};
    setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
    std::string line(word);
    line += '\n';
    std::size_t sent = 0;
    while (sent < line.size()) {
        const ssize_t n = send(fd.get(), line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
    }
}

void send_control_command(std::string_view word) { send_control_command_to(vobi::control_socket_path(), word); }

}  // namespace vobi::window
