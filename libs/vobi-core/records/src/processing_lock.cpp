#include "vobi-core/records/processing_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <kit-process/unique_fd.hpp>
#include "vobi-core/records/meeting_store.hpp"

namespace vobi {

namespace {

std::filesystem::path lock_path(const std::filesystem::path& support, std::string_view id) {
    return meeting_dir(support, id) / processing_lock_name;
}

}  // namespace

MeetingProcessingLock::~MeetingProcessingLock() {
    if (fd_ >= 0) ::close(fd_);
}

void MeetingProcessingLock::release_untouched() {
    if (fd_ < 0) return;
    // Removed while still held: a child that opened the file meanwhile
    // finds it locked and gives up, and one that comes later makes its own.
    if (!created_.empty()) {
        std::error_code ec;
        std::filesystem::remove(created_, ec);
    }
    ::close(std::exchange(fd_, -1));
}

std::expected<MeetingProcessingLock, std::string> lock_meeting_for_processing(const std::filesystem::path& support,
                                                                              std::string_view id) {
    const std::filesystem::path path = lock_path(support, id);
    // Made here, or found: only a file this run made is removed by a run
    // that refuses the meeting.
    bool made = true;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno == EEXIST) {
        made = false;
        fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    }
    if (fd < 0) return std::unexpected(fmt::format("{}: cannot lock the meeting: {}", id, std::strerror(errno)));
    MeetingProcessingLock lock(fd, made ? path : std::filesystem::path());
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return lock;
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return std::unexpected(fmt::format("{}: already being processed", id));
        return std::unexpected(fmt::format("{}: cannot lock the meeting: {}", id, std::strerror(errno)));
    }
}

bool meeting_being_processed(const std::filesystem::path& support, std::string_view id) {
    // Never created here: a meeting no child ever took has no lock file.
    const int fd = ::open(lock_path(support, id).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    const kit::process::UniqueFd file(fd);
    // A shared probe, released at once: it never keeps a child out longer
    // than the two calls take.
    for (;;) {
        if (::flock(fd, LOCK_SH | LOCK_NB) == 0) return false;
        if (errno != EINTR) return errno == EWOULDBLOCK;
    }
}

}  // namespace vobi
