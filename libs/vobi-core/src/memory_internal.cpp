/*
 * Appends log lines to vobi.log and loads meeting files below the support folder. A log line is
 * built in full first, then written under one process-wide lock. Loading a meeting and looking for
 * its snapshot both check the id before it becomes part of a path, so a bad id ends without
 * touching the disk.
 */
#include "memory_internal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>

#include "vobi-core/atomic_file.hpp"
#include "vobi-core/time_text.hpp"

namespace vobi::memory_detail {

namespace {

std::mutex& log_lock() {
    static std::mutex lock;
    return lock;
}

bool needs_quotes(std::string_view v) {
    // An empty value is written as key="" so that it still shows as a value.
    if (v.empty()) return true;
    for (char c : v)
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '=' || c == '"') return true;
    return false;
}

void append_value(std::string& line, std::string_view v) {
    if (!needs_quotes(v)) {
        line += v;
        return;
    }
    line += '"';
    for (char c : v) {
        if (c == '"' || c == '\\') line += '\\';
        // A line break becomes two plain characters, so one entry stays on one line whatever its
        // values hold.
        if (c == '\n') { line += "\\n"; continue; }
        if (c == '\r') { line += "\\r"; continue; }
        line += c;
    }
    line += '"';
}

}  // namespace

void append_log_line(const std::filesystem::path& support, std::string_view tag,
                     const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string line = format_time_text(utc_now());
    line += ' ';
    line += tag;
    for (const auto& [key, value] : fields) {
        line += ' ';
        line += key;
        line += '=';
        append_value(line, value);
    }
    line += '\n';
    // Held until the file is closed: a short write is continued in the loop below, and another
    // thread's line must not land between the two parts.
    const std::lock_guard guard(log_lock());
    const int fd = ::open((support / "vobi.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

bool valid_meeting_id(std::string_view id) {
    if (id.empty() || id.size() > 64 || id.front() == '-') return false;
    for (char c : id) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok) return false;
    }
    return true;
}

// Does not check the id itself; load_meeting runs valid_meeting_id before calling it.
std::filesystem::path meeting_json_path(const std::filesystem::path& support, std::string_view id) {
    return support / "Meetings" / std::string(id) / "meeting.json";
}

std::optional<Meeting> load_meeting(const std::filesystem::path& support, std::string_view id) {
    if (!valid_meeting_id(id)) return std::nullopt;
    auto text = read_whole_file(meeting_json_path(support, id));
    if (!text) return std::nullopt;
    auto meeting = read_meeting(*text);
    if (!meeting || meeting->id != id) return std::nullopt;
    return std::move(*meeting);
}

bool has_before_reprocess_snapshot(const std::filesystem::path& support, std::string_view id) {
    if (!valid_meeting_id(id)) return false;
    // With an error code, a failed lookup counts as no snapshot instead of throwing.
    std::error_code ec;
    return std::filesystem::exists(support / "Meetings" / std::string(id) / "before-reprocess.json", ec);
}

std::string lower_hex(const unsigned char* bytes, std::size_t count) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(count * 2);
    // High half first, so byte 0x3F gives "3f".
    for (std::size_t k = 0; k < count; ++k) {
        out += digits[bytes[k] >> 4];
        out += digits[bytes[k] & 0x0F];
    }
    return out;
}

}  // namespace vobi::memory_detail
