#include "vobi-core/records/meeting_store.hpp"

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>
#include <sys/stat.h>

namespace vobi {

namespace fs = std::filesystem;

namespace {

// The id as a quoted string literal, for the refusal message.
std::string quoted(std::string_view id) {
    std::string out = "\"";
    for (const char c : id) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
                else out += c;
        }
    }
    return out + "\"";
}

Error not_a_call(std::string_view id) {
    return Error{std::make_error_code(std::errc::invalid_argument), quoted(id) + " is not a call"};
}

Result make_private(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(Error{ec, "vobi-core: cannot create " + dir.string() + ": " + ec.message()});
    if (::chmod(dir.c_str(), 0700) != 0) return std::unexpected(os_error(errno, "cannot set permissions of " + dir.string()));
    return {};
}

}  // namespace

bool valid_meeting_id(std::string_view id) {
    if (id.empty() || id.size() > 64 || id.front() == '-') return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    });
}

fs::path meeting_dir(const fs::path& support, std::string_view id) { return support / "Meetings" / fs::path(id); }

Result create_meeting(const fs::path& support, const Meeting& meeting) {
    if (!valid_meeting_id(meeting.id)) return std::unexpected(not_a_call(meeting.id));
    for (const fs::path& dir : {support, support / "Meetings", meeting_dir(support, meeting.id)}) {
        if (auto st = make_private(dir); !st) return st;
    }
    return save_meeting(support, meeting);
}

Result save_meeting(const fs::path& support, const Meeting& meeting) {
    if (!valid_meeting_id(meeting.id)) return std::unexpected(not_a_call(meeting.id));
    auto text = meeting_text(meeting);
    if (!text) return std::unexpected(std::move(text.error()));
    const fs::path dir = meeting_dir(support, meeting.id);
    // A temporary name of this writer alone: two processes (or threads)
    // saving the same meeting never write into one file.
    const fs::path temp = dir / ("meeting.json." + unique_temp_part() + ".tmp");
    return replace_file_via(dir / "meeting.json", temp, *text);
}

std::optional<Meeting> load_meeting(const fs::path& support, std::string_view id) {
    if (!valid_meeting_id(id)) return std::nullopt;
    auto bytes = read_whole_file(meeting_dir(support, id) / "meeting.json");
    if (!bytes) return std::nullopt;
    auto meeting = read_meeting(*bytes);
    if (!meeting || meeting->id != id) return std::nullopt;
    return std::move(*meeting);
}

std::optional<Meeting> load_meeting_with_turns(const fs::path& support, std::string_view id) {
    auto meeting = load_meeting(support, id);
    if (meeting && meeting->turns) meeting->turns = group_asides(std::move(*meeting->turns));
    return meeting;
}

std::vector<Meeting> list_meetings(const fs::path& support) {
    auto listing = DirListing::open(support / "Meetings");
    if (!listing) return {};
    std::vector<std::string> names;
    while (auto name = listing->next_dir_entry_name()) names.push_back(std::move(*name));
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) { return b < a; });
    std::vector<Meeting> out;
    for (const std::string& name : names) {
        if (auto m = load_meeting(support, name)) out.push_back(std::move(*m));
    }
    return out;
}

Result delete_meeting(const fs::path& support, std::string_view id) {
    // The id rule also refuses "", ".", "..", absolute paths and paths of
    // several components, so nothing outside Meetings/ can be removed.
    if (!valid_meeting_id(id)) return std::unexpected(not_a_call(id));
    std::error_code ec;
    fs::remove_all(meeting_dir(support, id), ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
        return std::unexpected(Error{ec, "vobi-core: cannot delete the meeting " + std::string(id) + ": " + ec.message()});
    }
    return {};
}

void remove_meeting_audio(const fs::path& support, std::string_view id) {
    if (!valid_meeting_id(id)) return;
    const fs::path dir = meeting_dir(support, id);
    for (const char* track : {"mic.pcm", "others.pcm", "everything.pcm"}) {
        std::error_code ec;
        fs::remove(dir / track, ec);
    }
}

bool has_before_reprocess_snapshot(const fs::path& support, std::string_view id) {
    if (!valid_meeting_id(id)) return false;
    auto meeting = load_meeting(support, id);
    if (!meeting || meeting->id != id || meeting->status == MeetingStatus::recording) return false;
    struct stat st{};
    return ::stat((meeting_dir(support, id) / "before-reprocess.json").c_str(), &st) == 0;
}

bool meeting_file_exists(const fs::path& support, std::string_view id) {
    if (!valid_meeting_id(id)) return false;
    struct stat st{};
    return ::stat((meeting_dir(support, id) / "meeting.json").c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace vobi
