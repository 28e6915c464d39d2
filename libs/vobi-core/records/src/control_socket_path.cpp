/*
 * Chooses the path of the control socket and checks who owns it. The runtime folder from the
 * environment comes first, then a per-user folder under the temporary one. Only that fallback
 * folder is created and inspected here, and it must pass before a socket in it is accepted.
 */
#include "vobi-core/records/control_socket_path.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

namespace vobi {

namespace {

constexpr std::string_view socket_name = "vobi.sock";

// The fallback is worked out afresh from the environment, so a changed TMPDIR changes the answer
// for the same socket.
bool in_fallback_folder(const std::filesystem::path& socket) {
    return socket.parent_path() == control_socket_fallback_folder();
}

}  // namespace

std::filesystem::path control_socket_fallback_folder() {
    const char* tmp = std::getenv("TMPDIR");
    const std::filesystem::path base = (tmp != nullptr && *tmp != '\0') ? std::filesystem::path(tmp) : "/tmp";
    return base / fmt::format("vobi-{}", geteuid());
}

std::filesystem::path control_socket_path() {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime != '\0') {
        const std::string text(runtime);
        // A value that is not valid UTF-8 comes back altered from the conversion, and the fallback
        // is used.
        if (lossy_utf8(text) == text) return std::filesystem::path(text) / socket_name;
    }
    return control_socket_fallback_folder() / socket_name;
}

// `lstat` does not follow a symbolic link, so a link to a folder fails the directory test. Mode
// 0700 passes, 0750 does not.
bool private_folder_is_ours(const std::filesystem::path& folder) {
    struct stat info {};
    if (lstat(folder.c_str(), &info) != 0) return false;
    return S_ISDIR(info.st_mode) && info.st_uid == geteuid() && (info.st_mode & 077) == 0;
}

Result prepare_control_socket_folder(const std::filesystem::path& socket) {
    if (!in_fallback_folder(socket)) return {};
    const std::filesystem::path folder = socket.parent_path();
    // An existing entry is no error yet, since an earlier run may have made it; the check below
    // decides.
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return std::unexpected(os_error(errno, fmt::format("control socket folder {}", folder.string())));
    }
    if (!private_folder_is_ours(folder)) {
        return std::unexpected(invalid_input(
            fmt::format("control socket folder {} is not a private folder of this user", folder.string())));
    }
    return {};
}

bool socket_is_ours(const std::filesystem::path& path) {
    if (in_fallback_folder(path) && !private_folder_is_ours(path.parent_path())) return false;
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) return false;
    return S_ISSOCK(info.st_mode) && info.st_uid == geteuid();
}

}  // namespace vobi
