#pragma once
// The edits behind the People tab, across people memory and every call that
// names the person, and the checks on the links a person page may open.
//
//   is_email_address / is_https_link  which links may be shown and opened
//   remove_person_link                one link out of the person and the calls
//   rename_person_everywhere          a new name in people memory and the calls
//   forget_person_everywhere          the person out of memory, calls and index
//   cancel_pending_reprocess          a reprocess backup put back (forgetting
//                                     runs over the files the user kept)
//
// A people.json that exists but does not read is never saved over: each edit
// then changes nothing (forgetting fails, so the user is told). The walks of
// Meetings/ take only real folders named by a valid meeting id. No edit takes
// a lock: every file is replaced whole and the last writer wins.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <vobi-core/memory/memory_index.hpp>
#include <vobi-core/records/atomic_file.hpp>
#include <vobi-core/records/error.hpp>

namespace vobi::window {

// One "@" with something before it and a "." after it; no white space,
// control character, "#", "&", "/", "<", ">" or "?" anywhere.
bool is_email_address(std::string_view text);

// "https://" to exactly t.me or wa.me (user information and a port allowed).
// A backslash, white space or a control character anywhere refuses the link:
// the desktop's opener and browsers read such links differently.
bool is_https_link(std::string_view text);

// True when `file_text`, ASCII letters lowered, holds `search` or `escaped`.
bool mentions_link_text(std::string_view search, std::string_view escaped, std::string_view file_text);

// True when people.json or a call file was rewritten.
std::expected<bool, Error> remove_person_link(const std::filesystem::path& support, std::string_view person_id,
                                              std::string_view link);

// True when the name changed. `index` may be null (memory off).
IndexResult<bool> rename_person_everywhere(const std::filesystem::path& support, std::string_view person_id,
                                           std::string_view name, double now, MemoryIndex* index);

// Without an index the index files are deleted afterwards.
IndexResult<void> forget_person_everywhere(const std::filesystem::path& support, std::string_view person_id,
                                           MemoryIndex* index, double now);

// --- Reprocess backups (Meetings/<id>/before-reprocess.json) -----------------

struct ReprocessBackup {
    std::optional<std::string> meeting;  // the bytes of meeting.json
    std::optional<std::string> voices;   // the bytes of voices.json; none: no such file
    bool cancelled = false;
    std::optional<std::string> original;
    bool operator==(const ReprocessBackup&) const = default;
};

// The object form (keys in any order, others skipped, none twice) or the
// array form [meeting, voices, cancelled?, original?]; byte strings are
// arrays of integers 0 to 255.
std::expected<ReprocessBackup, Error> parse_backup_json(std::string_view text);
// Compact, keys in the order meeting, voices, cancelled, original.
std::string backup_json_text(const ReprocessBackup& backup);

// Puts the backed-up meeting.json and voices.json back (when the backup has
// them), removes reprocess-voices.json, and leaves the backup marked
// cancelled with its contents cleared.
Result cancel_pending_reprocess(const std::filesystem::path& support, std::string_view meeting_id);

}  // namespace vobi::window
