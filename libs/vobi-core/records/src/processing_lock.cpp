#include "vobi-core/records/processing_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>
#include <kit-process/unique_fd.hpp>
#include "vobi-core/records/meeting_store.hpp"

namespace vobi {

namespace {

std::filesystem::path lock_path(const std::filesystem::path& support, std::string_view id) {
    return meeting_dir(support, id) / processing_lock_name;
}

// A record lock of the whole file, of the open file description: it
// conflicts with any other description's lock, in this process too.
struct flock whole_file(short type) {
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = 0;
    range.l_len = 0;
    range.l_pid = 0;
    return range;
}

// 0 once set; else the error number (EAGAIN when another holder has a
// conflicting lock).
int set_record_lock(int fd, short type) {
    struct flock range = whole_file(type);
    for (;;) {
        if (::fcntl(fd, F_OFD_SETLK, &range) == 0) return 0;
        if (errno != EINTR) return errno == EACCES ? EAGAIN : errno;
    }
}

// The type of a lock another description holds that would conflict with
// an exclusive one (F_UNLCK for none); none when the kernel cannot tell.
std::optional<short> conflicting_lock(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    const kit::process::UniqueFd file(fd);
    struct flock range = whole_file(F_WRLCK);
    for (;;) {
        if (::fcntl(fd, F_OFD_GETLK, &range) == 0) return range.l_type;
        if (errno != EINTR) return std::nullopt;
    }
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
    const auto held = [&] { return std::unexpected(fmt::format("{}: {}", id, meeting_held_text)); };
    const auto failed = [&](int error) {
        return std::unexpected(fmt::format("{}: cannot lock the meeting: {}", id, std::strerror(error)));
    };
    // The flock first, which is all an older holder takes; then the record
    // lock, which is what the probes see.
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return held();
        return failed(errno);
    }
    // A file system without record locks keeps the flock alone: holders
    // still exclude each other, only a probe cannot see them there.
    const int error = set_record_lock(fd, F_WRLCK);
    if (error == EAGAIN) return held();
    if (error != 0 && error != ENOLCK && error != EOPNOTSUPP && error != EINVAL && error != ENOSYS) return failed(error);
    return lock;
}

bool meeting_being_processed(const std::filesystem::path& support, std::string_view id) {
    // Never created here: a meeting no child ever took has no lock file.
    const auto other = conflicting_lock(lock_path(support, id));
    return other && *other != F_UNLCK;
}

kit::process::UniqueFd mark_meeting_unsaved(const std::filesystem::path& support, std::string_view id) {
    if (!valid_meeting_id(id)) return {};
    const int fd = ::open(meeting_json_path(support, id).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return {};
    kit::process::UniqueFd file(fd);
    if (set_record_lock(fd, F_RDLCK) != 0) return {};
    return file;
}

bool meeting_marked_unsaved(const std::filesystem::path& support, std::string_view id) {
    if (!valid_meeting_id(id)) return false;
    // Only the engine's mark locks a meeting.json: no writer takes a record
    // lock on it.
    const auto other = conflicting_lock(meeting_json_path(support, id));
    return other && *other == F_RDLCK;
}

}  // namespace vobi
