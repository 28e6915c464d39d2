/*
 * Reads a file into a string in blocks until the system reports its end, closing the descriptor on
 * every return path.
 */
#include "file_read.hpp"
#include <kit-process/unique_fd.hpp>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace kit::diar::detail {
namespace {

using Fd = kit::process::UniqueFd;

// Must run straight after the failed call, before another one can change errno.
std::error_code last_error() { return {errno, std::system_category()}; }

}  // namespace

std::expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path) {
    Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.get() < 0) return std::unexpected(last_error());
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
        if (got < 0) {
            // A signal interrupted the read before any data arrived, so it is repeated.
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        if (got == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    return bytes;
}

}  // namespace kit::diar::detail
