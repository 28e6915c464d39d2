#pragma once
// Small helpers that the memory modules share and that have no public home
// yet (the support folder's log line, meeting files on disk).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vobi-core/meeting.hpp"

namespace vobi::memory_detail {

// Appends "<UTC time> <tag> key=value ..." to vobi.log in the support folder.
// Values holding white space, "=" or quotes are written quoted. Failures are
// ignored: the log never stops the work it describes.
void append_log_line(const std::filesystem::path& support, std::string_view tag,
                     const std::vector<std::pair<std::string, std::string>>& fields);

// A meeting id is 1 to 64 characters of A-Z, a-z, 0-9 and "-", not starting
// with "-": nothing else ever becomes part of a path.
bool valid_meeting_id(std::string_view id);
std::filesystem::path meeting_json_path(const std::filesystem::path& support, std::string_view id);
// None when the id is not valid, the file is missing or unreadable, it is not
// a valid meeting record, or its id is not the folder's name.
std::optional<Meeting> load_meeting(const std::filesystem::path& support, std::string_view id);
bool has_before_reprocess_snapshot(const std::filesystem::path& support, std::string_view id);

std::string lower_hex(const unsigned char* bytes, std::size_t count);

}  // namespace vobi::memory_detail
