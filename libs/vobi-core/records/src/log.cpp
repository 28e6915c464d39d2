#include "vobi-core/records/log.hpp"

#include <kit-process/unique_fd.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <mutex>
#include <vector>

namespace vobi {
namespace {

namespace fs = std::filesystem;

// Serialises the rotation check, the rotation and the append of the threads
// of this process.
std::mutex& log_lock() {
    static std::mutex lock;
    return lock;
}

std::string utc_now_text() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t secs = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    ::gmtime_r(&secs, &tm);
    char buf[32];
    const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return std::string(buf, n);
}

using Fd = kit::process::UniqueFd;

void shift_generations(const fs::path& log) {
    fs::path one = log;
    one += ".1";
    fs::path two = log;
    two += ".2";
    // Each step is tried once; a failure (a missing vobi.log.1) is ignored.
    ::unlink(two.c_str());
    ::rename(one.c_str(), two.c_str());
    ::rename(log.c_str(), one.c_str());
}

// Rotates when the log has grown past the limit. Another process may decide
// to rotate at the same moment; the rotation is therefore done under an
// exclusive lock of the log file itself, and only while the file still bears
// the name vobi.log, so that two processes never shift the generations twice
// for one full log (which would drop a generation early). A log that is
// gone by the time it is opened was just rotated by another process: there
// is nothing left to rotate. Where the lock cannot be had (a file system
// without locks), the generations are shifted without it.
void rotate_if_due(const fs::path& log) {
    struct stat st {};
    if (::stat(log.c_str(), &st) != 0) return;
    if (static_cast<std::uintmax_t>(st.st_size) <= log_rotate_bytes) return;
    Fd fd(::open(log.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return;
    bool locked = true;
    while (locked && ::flock(fd.get(), LOCK_EX) != 0) {
        if (errno != EINTR) locked = false;
    }
    if (!locked) {
        shift_generations(log);
        return;
    }
    struct stat held {};
    struct stat named {};
    if (::fstat(fd.get(), &held) != 0 || ::stat(log.c_str(), &named) != 0) return;
    if (held.st_dev != named.st_dev || held.st_ino != named.st_ino) return;  // rotated meanwhile
    if (static_cast<std::uintmax_t>(held.st_size) <= log_rotate_bytes) return;
    shift_generations(log);
    // The lock goes with the descriptor.
}

void append_bytes(const fs::path& log, std::string_view line) {
    Fd fd(::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    if (fd.get() < 0) return;
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(fd.get(), line.data() + done, line.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (n == 0) return;
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

std::string log_line_body(std::string_view tag, std::span<const LogField> fields) {
    std::vector<const LogField*> sorted;
    sorted.reserve(fields.size());
    for (const LogField& f : fields) sorted.push_back(&f);
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const LogField* a, const LogField* b) { return a->key < b->key; });
    std::string body(tag);
    for (const LogField* f : sorted) {
        body += ' ';
        body += f->key;
        body += '=';
        body += f->value;
    }
    return body;
}

void append_log_line(const fs::path& support, std::string_view tag, std::span<const LogField> fields) {
    try {
        std::string line = utc_now_text();
        line += ' ';
        line += log_line_body(tag, fields);
        line += '\n';
        const fs::path log = support / "vobi.log";

        std::lock_guard<std::mutex> hold(log_lock());
        std::error_code ec;
        fs::create_directories(support, ec);
        if (ec || !fs::is_directory(support, ec)) return;
        rotate_if_due(log);
        append_bytes(log, line);
    } catch (...) {
        // Logging never fails its caller, not even when memory runs out.
    }
}

void append_log_line(const fs::path& support, std::string_view tag, std::initializer_list<LogField> fields) {
    append_log_line(support, tag, std::span<const LogField>(fields.begin(), fields.size()));
}

std::string log_error_text(const std::error_code& code) {
    if (code && (code.category() == std::generic_category() || code.category() == std::system_category())) {
        return "os#" + std::to_string(code.value());
    }
    return log_io_kind_text("Other");
}

std::string log_io_kind_text(std::string_view kind) {
    std::string out = "io#";
    out += kind;
    return out;
}

}  // namespace vobi
