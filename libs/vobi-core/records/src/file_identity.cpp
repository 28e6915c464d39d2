/*
 * Takes from `stat` the values that tell one state of a file from another, and compares them.
 */
#include "vobi-core/records/file_identity.hpp"

namespace vobi {

namespace {

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

}  // namespace

// The change time also reveals a rewrite that kept the size and set the old modification time
// back.
bool FileIdentity::operator==(const FileIdentity& o) const {
    return device == o.device && inode == o.inode && size == o.size && same_time(modified, o.modified) &&
           same_time(changed, o.changed);
}

FileIdentity file_identity_of(const struct stat& st) {
    return FileIdentity{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

// Symbolic links are followed, so the identity is the target's.
std::optional<FileIdentity> file_identity(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return file_identity_of(st);
}

}  // namespace vobi
