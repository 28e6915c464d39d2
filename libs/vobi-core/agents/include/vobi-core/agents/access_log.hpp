#pragma once
// What agents have read: `agents/log.jsonl`, one JSON object per line,
// appended by the agent server (another program). This side only reads it.
//
//   AccessLogEntry          one valid line
//   AccessLogCursor         a place in the log's text
//   next_access_log_entry   the next valid line's entry after the cursor
//   parse_access_log        every valid line of a text, the last line first
//   agents_read_access_log  the file of a support folder; never fails
//   group_access_log        per grant id (NFC), the time of its latest read
//   agent_error_from_code   the short user text of an agent API error code
//
// A line that is not an object, lacks a string "grant" or lacks an RFC 3339
// "t" with its zone is skipped; everything else has a default, so one bad
// line never hides the others.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vobi {

struct AccessLogEntry {
    std::string grant{};                  // the grant id as written
    std::string tool{};                   // "" when absent
    std::vector<std::string> meetings{};  // the string items of "meetings"
    std::optional<std::string> code{};    // the error code of a refused read
    double t = 0;                         // seconds since 1970
    bool ok = true;                       // a boolean, or a number other than 0
    bool operator==(const AccessLogEntry&) const = default;
};

// `<support>/agents/log.jsonl`
std::filesystem::path access_log_path(const std::filesystem::path& support);

// What is left to read of the log's text, from the start of a line. The
// text must outlive the cursor.
struct AccessLogCursor {
    std::string_view rest;
};

// Lines are cut at every line feed; white space (a carriage return too)
// around a line's value is allowed; a key given twice counts by its first.
// The entry of the next valid line, the cursor moved past it and past every
// line skipped on the way; none, the cursor at the end, once no valid line
// is left.
std::optional<AccessLogEntry> next_access_log_entry(AccessLogCursor& cursor);

// Every entry `next_access_log_entry` reads from the text, the last first.
std::vector<AccessLogEntry> parse_access_log(std::string_view text);

// A missing, unreadable or non-UTF-8 file gives no entries.
std::vector<AccessLogEntry> agents_read_access_log(const std::filesystem::path& support);

struct LatestRead {
    std::string grant;  // as the newest entry of the group writes it
    double t = 0;       // the latest time of the group
    bool operator==(const LatestRead&) const = default;
};

// Groups newest-first entries by their grant id in NFC form, in the order
// the groups first occur.
std::vector<LatestRead> group_access_log(std::span<const AccessLogEntry> entries);

// "expired" gives "access ended", ... (English keys of the UI tables); none
// for a code the agent API does not define.
std::optional<std::string_view> agent_error_from_code(std::string_view code);

}  // namespace vobi
