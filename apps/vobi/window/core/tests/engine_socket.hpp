#pragma once
// A listener where the engine's control socket would be, for the tests of
// the commands that tell the engine a word.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <kit-process/unique_fd.hpp>

namespace engine_socket {

// A listening socket at `path` that never blocks in accept.
inline int listen_at(const std::filesystem::path& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(listen(fd, 8), 0);
    return fd;
}

// Every word that reached the socket by the time the command ended (its
// connections are queued by then), in order.
inline std::string words_sent(int server) {
    std::string got;
    for (;;) {
        kit::process::UniqueFd client(accept(server, nullptr, nullptr));
        if (client.get() < 0) return got;
        fcntl(client.get(), F_SETFL, 0);
        char buffer[64];
        ssize_t n;
        while ((n = read(client.get(), buffer, sizeof buffer)) > 0) got.append(buffer, std::size_t(n));
    }
}

}  // namespace engine_socket
