#pragma once
// What tells one content of a file from the next without reading it: every
// replacement gives the file a new inode, and a write in place changes its
// times. Caches of records and the guarded replacement of meeting.json
// compare these.

#include <filesystem>
#include <optional>

#include <sys/stat.h>
#include <time.h>

namespace vobi {

struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};
    bool operator==(const FileIdentity& o) const;
};

FileIdentity file_identity_of(const struct stat& st);

// The identity of the file at `path` (links followed); none when it cannot
// be looked at.
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);

}  // namespace vobi
