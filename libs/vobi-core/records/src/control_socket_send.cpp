#include "vobi-core/records/control_socket_send.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <kit-process/unique_fd.hpp>

#include "vobi-core/records/control_socket_path.hpp"

namespace vobi {

std::optional<sockaddr_un> control_socket_address(const std::filesystem::path& path) {
    const std::string& text = path.native();
    sockaddr_un address{};
    if (text.empty() || text.size() >= sizeof(address.sun_path) || text.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, text.data(), text.size());
    return address;
}

ControlSend send_control_line(const std::filesystem::path& path, std::string_view word) {
    const auto address = control_socket_address(path);
    // In a shared temporary folder anyone could put a socket of that name:
    // talk only to one that this user owns, in a folder of this user.
    if (!address || !socket_is_ours(path)) return ControlSend::nobody_listens;
    const kit::process::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return ControlSend::failed;
    // A Unix socket connect fails at once when nobody listens, but waits
    // while the listener's queue is full (an engine that has stopped
    // taking connections); the send time-out bounds that wait as well.
    const timeval timeout{.tv_sec = 2, .tv_usec = 0};
    setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
    if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0) {
        // Refused: a socket file that no listener is behind any more.
        return errno == ECONNREFUSED || errno == ENOENT ? ControlSend::nobody_listens : ControlSend::failed;
    }
    std::string line(word);
    line += '\n';
    std::size_t sent = 0;
    while (sent < line.size()) {
        const ssize_t n = send(fd.get(), line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return ControlSend::failed;
        sent += static_cast<std::size_t>(n);
    }
    return ControlSend::written;
}

bool send_control_word(const std::filesystem::path& path, std::string_view word) {
    return send_control_line(path, word) == ControlSend::written;
}

}  // namespace vobi
