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
    kit::process::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0 && errno == EEXIST) {
        made = false;
        fd = kit::process::UniqueFd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    }
    if (fd.get() < 0) return std::unexpected(fmt::format("{}: cannot lock the meeting: {}", id, std::strerror(errno)));
    // A lock file this run made stays when it is refused: another taker may
    // have opened it meanwhile and hold it.
    int err = 0;
    for (;;) {
        if (records_detail::lock_file(fd.get(), LOCK_EX | LOCK_NB) == 0)
            return MeetingProcessingLock(fd.release(), made ? path : std::filesystem::path());
        err = errno;
        if (err == EINTR) continue;
        if (err == EWOULDBLOCK) return std::unexpected(fmt::format("{}: already being processed", id));
        if (!lock_unsupported_error(err))
            return std::unexpected(fmt::format("{}: cannot lock the meeting: {}", id, std::strerror(err)));
        break;
    }
    // A file system that takes no locks: a holder that runs is named in the
    // file, and this run names itself there.
    if (holder_runs(read_mark(fd.get()))) return std::unexpected(fmt::format("{}: already being processed", id));
    const std::optional<std::string> mark = holder_mark();
    if (!mark) return std::unexpected(fmt::format("{}: cannot lock the meeting: {}", id, std::strerror(err)));
    if (::ftruncate(fd.get(), 0) != 0 ||
        ::pwrite(fd.get(), mark->data(), mark->size(), 0) != static_cast<ssize_t>(mark->size()))
        return std::unexpected(fmt::format("{}: cannot lock the meeting: {}", id, std::strerror(errno)));
    records_detail::log_locking_unsupported(support, "processing lock", id, err);
    return MeetingProcessingLock(fd.release(), made ? path : std::filesystem::path(), *mark);
}

bool meeting_being_processed(const std::filesystem::path& support, std::string_view id) {
    // Never created here: a meeting no child ever took has no lock file.
    const int fd = ::open(lock_path(support, id).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    const kit::process::UniqueFd file(fd);
    // A shared probe, released at once: it never keeps a child out longer
    // than the two calls take.
    for (;;) {
        if (records_detail::lock_file(fd, LOCK_SH | LOCK_NB) == 0) return false;
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return true;
        return lock_unsupported_error(errno) && holder_runs(read_mark(fd));
    }
}

}  // namespace vobi
