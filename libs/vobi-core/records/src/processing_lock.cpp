#include "vobi-core/records/processing_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <kit-process/unique_fd.hpp>
#include <kit-text/text.hpp>
#include "records_detail.hpp"
#include "vobi-core/records/atomic_file.hpp"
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
        if (records_detail::lock_record(fd, F_OFD_SETLK, &range) == 0) return 0;
        if (errno != EINTR) return errno == EACCES ? EAGAIN : errno;
    }
}

// What a probe of a lock file finds: the type of a lock another description
// holds that would conflict with an exclusive one (F_UNLCK for none), or
// the error number of a kernel that cannot tell.
struct Probe {
    short type = F_UNLCK;
    int error = 0;
};

Probe probe_lock(int fd) {
    struct flock range = whole_file(F_WRLCK);
    for (;;) {
        if (records_detail::lock_record(fd, F_OFD_GETLK, &range) == 0) return Probe{range.l_type, 0};
        if (errno != EINTR) return Probe{F_UNLCK, errno};
    }
}

std::optional<short> conflicting_lock(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    const kit::process::UniqueFd file(fd);
    const Probe probe = probe_lock(fd);
    if (probe.error != 0) return std::nullopt;
    return probe.type;
}

// A record lock that the file system cannot take at all.
bool record_locks_unsupported(int error) { return lock_unsupported_error(error) || error == EINVAL; }

// The words of `text` split at spaces; empty ones skipped.
std::vector<std::string_view> words_of(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        const std::size_t space = text.find(' ');
        if (space != 0) out.push_back(text.substr(0, space));
        if (space == std::string_view::npos) break;
        text.remove_prefix(space + 1);
    }
    return out;
}

std::string this_boot() {
    const auto text = read_whole_file("/proc/sys/kernel/random/boot_id", 128);
    return text ? std::string(kit::text::trim_white_space(*text)) : std::string();
}

// When the process `pid` started, in clock ticks since the boot (the 22nd
// field of its stat line, the 20th after the name's closing parenthesis);
// none when it does not run.
std::optional<std::string> start_time_of(std::string_view pid) {
    const auto line = read_whole_file("/proc/" + std::string(pid) + "/stat", 4096);
    if (!line) return std::nullopt;
    const std::size_t name_end = line->rfind(')');
    if (name_end == std::string::npos) return std::nullopt;
    const std::vector<std::string_view> fields =
        words_of(kit::text::trim_white_space(std::string_view(*line).substr(name_end + 1)));
    if (fields.size() < 20) return std::nullopt;
    return std::string(fields[19]);
}

// Who holds the lock where the file system takes none: "<boot> <pid>
// <start time>", or none when this process cannot say (no /proc).
std::optional<std::string> holder_mark() {
    const std::string boot = this_boot();
    const std::string pid = std::to_string(::getpid());
    const auto start = start_time_of(pid);
    if (boot.empty() || !start) return std::nullopt;
    return boot + " " + pid + " " + *start + "\n";
}

std::string read_mark(int fd) {
    char buffer[256];
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

// Whether the holder that `mark` names runs now: this boot, a process of
// that id that started when the holder did.
bool holder_runs(std::string_view mark) {
    const std::vector<std::string_view> words = words_of(kit::text::trim_white_space(mark));
    if (words.size() != 3 || words[1].find_first_not_of("0123456789") != std::string_view::npos) return false;
    const std::string boot = this_boot();
    if (boot.empty() || words[0] != boot) return false;
    return start_time_of(words[1]) == words[2];
}

// Clears this holder's mark, unless another holder wrote its own since.
void clear_mark(int fd, std::string_view mark) {
    if (read_mark(fd) == mark) (void)::ftruncate(fd, 0);
}

}  // namespace

MeetingProcessingLock::~MeetingProcessingLock() {
    if (fd_ < 0) return;
    if (!mark_.empty()) clear_mark(fd_, mark_);
    ::close(fd_);
}

void MeetingProcessingLock::release_untouched() {
    if (fd_ < 0) return;
    // Removed while still held: a child that opened the file meanwhile
    // finds it locked and gives up, and one that comes later makes its own.
    if (!created_.empty()) {
        std::error_code ec;
        std::filesystem::remove(created_, ec);
    } else if (!mark_.empty()) {
        clear_mark(fd_, mark_);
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
    bool flocked = true;
    int flock_error = 0;
    for (;;) {
        if (records_detail::lock_file(fd, LOCK_EX | LOCK_NB) == 0) break;
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return held();
        if (!lock_unsupported_error(errno)) return failed(errno);
        flocked = false;
        flock_error = errno;
        break;
    }
    const int error = set_record_lock(fd, F_WRLCK);
    if (error == EAGAIN) return held();
    if (error == 0) return lock;
    if (!record_locks_unsupported(error)) return failed(error);
    // A file system without record locks: the probes cannot see a holder
    // there, so it names itself in the file. Where it takes no flock
    // either, that name is all that keeps a second taker out.
    if (!flocked && holder_runs(read_mark(fd))) return held();
    const std::optional<std::string> mark = holder_mark();
    if (!mark) {
        if (flocked) return lock;  // the flock still keeps the others out
        return failed(flock_error);
    }
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, mark->data(), mark->size(), 0) != static_cast<ssize_t>(mark->size()))
        return failed(errno);
    if (!flocked) records_detail::log_locking_unsupported(support, "processing lock", id, flock_error);
    lock.mark_ = *mark;
    return lock;
}

MeetingClaim claim_meeting_for_change(const std::filesystem::path& support, std::string_view id) {
    auto lock = lock_meeting_for_processing(support, id);
    if (lock) return MeetingClaim{.lock = std::move(*lock), .held = false};
    if (lock.error().ends_with(meeting_held_text)) return MeetingClaim{.lock = std::nullopt, .held = true};
    return MeetingClaim{.lock = std::nullopt, .held = meeting_being_processed(support, id)};
}

bool meeting_being_processed(const std::filesystem::path& support, std::string_view id) {
    // Never created here: a meeting no child ever took has no lock file.
    const int fd = ::open(lock_path(support, id).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    const kit::process::UniqueFd file(fd);
    const Probe probe = probe_lock(fd);
    // Where the kernel keeps no record locks, a holder names itself.
    if (probe.error != 0) return record_locks_unsupported(probe.error) && holder_runs(read_mark(fd));
    return probe.type != F_UNLCK;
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
