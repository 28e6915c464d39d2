/*
 * Reads the agents' access log, a text file with one JSON object per line, and turns it into typed
 * entries that can be grouped per grant. The whole file is loaded and checked as UTF-8 first, then
 * a cursor walks it line by line and passes over lines that do not parse or lack a required field.
 * The cursor yields entries in file order, while the parsed list is reversed so that the last line
 * comes first. A fixed table turns error codes into short display texts.
 */
#include "vobi-core/agents/access_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>

#include <kit-text/text.hpp>

#include "vobi-core/agents/agents_json.hpp"
#include "vobi-core/agents/grants.hpp"
#include "vobi-core/records/text_helpers.hpp"

namespace vobi {
namespace {

using Kind = AgentJsonValue::Kind;

// A number read as the log's "ok": 0 in any spelling is false.
bool number_is_zero(std::string_view text) {
    // A text outside a double's range, such as 1e-400, gives an error code and so counts as not
    // zero, while 0, -0.0 and 0e5 all compare equal to 0.
    double x = 1;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), x);
    return r.ec == std::errc{} && x == 0;
}

// Only "grant" and a readable time in "t" are required. Any other field that is absent or of the
// wrong kind leaves the entry's default in place, so the line still counts.
std::optional<AccessLogEntry> entry_of(const AgentJsonValue& line) {
    if (line.kind != Kind::object) return std::nullopt;
    const AgentJsonValue* grant = agents_json_get(line, "grant");
    const AgentJsonValue* t = agents_json_get(line, "t");
    if (grant == nullptr || grant->kind != Kind::text) return std::nullopt;
    if (t == nullptr || t->kind != Kind::text) return std::nullopt;
    const std::optional<double> seconds = parse_rfc3339_seconds(t->text);
    if (!seconds) return std::nullopt;

    AccessLogEntry entry;
    entry.grant = grant->text;
    entry.t = *seconds;
    if (const AgentJsonValue* tool = agents_json_get(line, "tool"); tool && tool->kind == Kind::text) {
        entry.tool = tool->text;
    }
    if (const AgentJsonValue* meetings = agents_json_get(line, "meetings"); meetings && meetings->kind == Kind::array) {
        for (const AgentJsonValue& item : meetings->items) {
            if (item.kind == Kind::text) entry.meetings.push_back(item.text);
        }
    }
    if (const AgentJsonValue* code = agents_json_get(line, "code"); code && code->kind == Kind::text) {
        entry.code = code->text;
    }
    if (const AgentJsonValue* ok = agents_json_get(line, "ok")) {
        if (ok->kind == Kind::boolean) entry.ok = ok->boolean;
        if (ok->kind == Kind::number) entry.ok = !number_is_zero(ok->text);
    }
    return entry;
}

struct ErrorText {
    std::string_view code;
    std::string_view text;
};
constexpr std::array<ErrorText, 12> error_texts = {{
    {"paused", "paused"},
    {"off", "agents off"},
    {"memory_off", "memory off"},
    {"expired", "access ended"},
    {"not_granted", "not in its grant"},
    {"not_found", "not found"},
    {"unauthorized", "no valid key"},
    {"bad_input", "bad request"},
    {"bad_cursor", "bad request"},
    {"method_not_allowed", "bad request"},
    {"needs_app", "needs Vobi"},
    {"internal", "error in Vobi"},
}};

// The whole file, or none when it cannot be opened or read.
std::optional<std::string> read_whole(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string bytes;
    std::array<char, 65536> buffer{};
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n == 0) break;
        if (n < 0) {
            // A signal can interrupt the read before any byte arrives. Without the retry, the
            // whole log would be reported as unreadable.
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        bytes.append(buffer.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    return bytes;
}

}  // namespace

std::filesystem::path access_log_path(const std::filesystem::path& support) { return support / "agents" / "log.jsonl"; }

std::optional<AccessLogEntry> next_access_log_entry(AccessLogCursor& cursor) {
    while (!cursor.rest.empty()) {
        const std::size_t end = cursor.rest.find('\n');
        const std::string_view line = cursor.rest.substr(0, end);
        // The cursor moves on before the line is judged, so a bad line is never met twice. With no
        // newline left, the rest becomes empty, which still lets an unterminated last line be
        // read.
        cursor.rest = end == std::string_view::npos ? std::string_view{} : cursor.rest.substr(end + 1);
        if (line.empty()) continue;
        const auto value = agents_json_parse(line);
        if (!value) continue;
        if (auto entry = entry_of(*value)) return entry;
    }
    return std::nullopt;
}

std::vector<AccessLogEntry> parse_access_log(std::string_view text) {
    std::vector<AccessLogEntry> entries;
    AccessLogCursor cursor{text};
    while (auto entry = next_access_log_entry(cursor)) entries.push_back(std::move(*entry));
    // The order is turned round by position in the file. The times are not compared.
    std::reverse(entries.begin(), entries.end());
    return entries;
}

std::vector<AccessLogEntry> agents_read_access_log(const std::filesystem::path& support) {
    const auto bytes = read_whole(access_log_path(support));
    // A missing file, a failed read and a single invalid UTF-8 byte anywhere all give the same
    // empty list.
    if (!bytes || !kit::text::valid_utf8(*bytes)) return {};
    return parse_access_log(*bytes);
}

// Groups stand in the order in which their grants first appear and keep that first spelling of the
// id. The time of a group is the latest of its entries, whatever order they come in.
std::vector<LatestRead> group_access_log(std::span<const AccessLogEntry> entries) {
    std::vector<LatestRead> groups;
    std::vector<std::string> keys;  // the NFC form of each group's id
    for (const AccessLogEntry& entry : entries) {
        std::string key = to_nfc(entry.grant);
        std::size_t at = 0;
        while (at < keys.size() && keys[at] != key) ++at;
        if (at == keys.size()) {
            // Both vectors grow together, so keys[at] always belongs to groups[at].
            keys.push_back(std::move(key));
            groups.push_back({entry.grant, entry.t});
        } else if (entry.t > groups[at].t) {
            groups[at].t = entry.t;
        }
    }
    return groups;
}

// The view points at constant data and stays valid. An unknown code gives none, which leaves the
// fallback to the caller.
std::optional<std::string_view> agent_error_from_code(std::string_view code) {
    for (const ErrorText& e : error_texts) {
        if (e.code == code) return e.text;
    }
    return std::nullopt;
}

}  // namespace vobi
