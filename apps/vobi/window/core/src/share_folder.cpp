/*
 * Makes a folder for one share under the temporary folder and writes files into it. Each level is
 * opened relative to the one above it, and its owner and mode are checked on the open descriptor.
 * The ShareFolder handed back owns the descriptor of the innermost folder until it is destroyed or
 * moved from.
 */
#include "vobi-window/share_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>
#include <vobi-core/records/atomic_file.hpp>

#include "vobi-window/start_up.hpp"

namespace vobi::window {
namespace {

namespace fs = std::filesystem;

std::string failure(const fs::path& path, std::string_view what) {
    return fmt::format("vobi-window: share folder {}: {}", path.string(), what);
}

std::string failure(const fs::path& path, int error) { return failure(path, std::strerror(error)); }

// Opens the folder `name` of `parent` after making it 0700 when missing.
// Only a real folder (never a link) owned by this user is taken; one of
// ours that others could enter is closed to them first.
std::expected<int, std::string> open_own_folder(int parent, const fs::path& path, bool exclusive) {
    const std::string name = path.filename().string();
    // An existing folder is accepted for a level that is reused, but with exclusive set it is an
    // error, since the folder has to be made by this call.
    if (::mkdirat(parent, name.c_str(), 0700) != 0 && (errno != EEXIST || exclusive)) {
        return std::unexpected(failure(path, errno));
    }
    // O_NOFOLLOW refuses a link in the last component. The checks below use the descriptor, so
    // they hold for the folder that was opened even if its name is changed meanwhile.
    const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        if (error == ELOOP || error == ENOTDIR) return std::unexpected(failure(path, "not a folder of our own"));
        return std::unexpected(failure(path, error));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // close can overwrite errno, so the value is saved before it.
        const int error = errno;
        ::close(fd);
        return std::unexpected(failure(path, error));
    }
    if (st.st_uid != ::geteuid()) {
        ::close(fd);
        return std::unexpected(failure(path, "owned by another user"));
    }
    // 0077 covers all group and other permissions: a folder at 0755 is set to 0700, one at 0700 is
    // left alone.
    if ((st.st_mode & 0077) != 0 && ::fchmod(fd, 0700) != 0) {
        const int error = errno;
        ::close(fd);
        return std::unexpected(failure(path, error));
    }
    return fd;
}

}  // namespace

ShareFolder::~ShareFolder() {
    if (fd_ >= 0) ::close(fd_);
}

ShareFolder::ShareFolder(ShareFolder&& other) noexcept : path_(std::move(other.path_)), fd_(other.fd_) {
    // Without this, both destructors would close the same descriptor.
    other.fd_ = -1;
}

std::expected<ShareFolder, std::string> make_share_folder(const fs::path& temp, std::uint64_t nanoseconds) {
    std::error_code ec;
    fs::create_directories(temp, ec);
    if (ec) return std::unexpected(failure(temp, ec.value()));
    // The temporary folder may be a link or belong to another user, as /tmp does, so it gets
    // neither of those checks.
    const int top = ::open(temp.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (top < 0) return std::unexpected(failure(temp, errno));
    const fs::path share = temp / share_folder_name;
    const auto shared = open_own_folder(top, share, false);
    ::close(top);
    if (!shared) return std::unexpected(shared.error());
    const fs::path own = share / std::to_string(nanoseconds);
    // The level above is shared by all shares, but this one must be new: a repeated number fails
    // here instead of mixing two shares.
    const auto folder = open_own_folder(*shared, own, true);
    ::close(*shared);
    if (!folder) return std::unexpected(folder.error());
    return ShareFolder(own, *folder);
}

std::expected<fs::path, std::string> write_share_file(const ShareFolder& folder, std::string_view name,
                                                      std::string_view bytes) {
    const fs::path path = folder.path() / fs::path(name);
    // The name has to be a single path component, since a slash or ".." could lead out of the
    // folder.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
        return std::unexpected(failure(path, "not a file name"));
    }
    // Never over a file or link already there: what the user is handed is
    // what was written here.
    if (auto written = write_file_atomically(path, bytes, {.replace_existing = false}); !written) {
        return std::unexpected(failure(path, written.error().code.value()));
    }
    return path;
}

}  // namespace vobi::window
