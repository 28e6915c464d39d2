#pragma once
// File marks: what the store remembers of each support-folder file it mirrors
// as rows, so that a pass over a thousand meetings reads metadata only.
//
//   meta "mark:<path relative to the support folder>" = "<mtime>:<size>:<sha256>"
//
// The mtime is seconds since 1970 in its shortest fixed decimal form (no
// exponent, no point when whole), the size is in bytes, the digest is 64
// lowercase hex digits. An empty value, or none, is no mark.
//
// A mark is always made from what was recorded or written: the metadata read
// before the bytes were read, and the hash of those bytes; after a write, the
// metadata after the rename and the hash of the bytes written. Reading the
// file again would take another process's write for one already recorded.
//
//   FileStamp / file_stamp / file_stamp_text   a file's time and size
//   FileState / file_state         the same and whether anything is there, at one look
//   FileMark                       a mark: made from a stamp and bytes, or read as stored
//   sync_relative_path / sync_mark_key
//   file_mark_write / file_mark_clear   the meta writes that go with rows
//   sync_file_mark / sync_has_file_mark / sync_store_file_mark / sync_clear_file_mark
//   sync_load_file_marks           every mark at once, for a pass over many files
//   sync_file_unchanged            the change test: nothing, or the new bytes
//   file_matches_mark              whether a file is still as last marked

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "vobi-core/sync/sync_apply.hpp"
#include "vobi-core/sync/sync_store.hpp"

namespace vobi::sync {

struct FileStamp {
    double mtime = 0.0;  // seconds since 1970, as file_mtime_seconds gives it
    std::uint64_t size = 0;
    bool operator==(const FileStamp&) const = default;
};

// None when the file's metadata cannot be read (a missing file included) or
// it is not a regular file.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);
// What one look at a path tells: whether anything is there (a link counts,
// even a dangling one), and `file_stamp` of it.
struct FileState {
    bool present = false;
    std::optional<FileStamp> stamp{};
};
FileState file_state(const char* path);
// "<mtime>:<size>".
std::string file_stamp_text(const FileStamp& stamp);

// A file's mark as the meta row holds it. A mark is read as its text: the
// change test asks whether it begins with a time and size and what follows
// its last ':', so that a mark of another form is still read as the store
// has always read it (a bare digest: no time and size, all of it the digest).
class FileMark {
public:
    FileMark() = default;  // no mark
    explicit FileMark(std::string stored) : text_(std::move(stored)) {}
    // "<mtime>:<size>:<sha256 of bytes>".
    static FileMark of(const FileStamp& stamp, std::string_view bytes);

    // The stored value; "" for no mark.
    const std::string& text() const { return text_; }
    bool empty() const { return text_.empty(); }
    // Whether it was made at this time and size (its text begins with them
    // and ':'): the test taken for almost every file of every pass.
    bool has_stamp(const FileStamp& stamp) const;
    // The digest: the text after the last ':', all of it without one.
    std::string_view digest() const;

    bool operator==(const FileMark&) const = default;

private:
    std::string text_;
};

// The components of `path` after the support folder (all of them for a path
// outside it), each as lossy UTF-8, joined by "/".
std::string sync_relative_path(const std::filesystem::path& support, const std::filesystem::path& path);
std::string sync_mark_key(const std::filesystem::path& support, const std::filesystem::path& path);

MetaWrite file_mark_write(const std::filesystem::path& support, const std::filesystem::path& path,
                          const FileStamp& stamp, std::string_view bytes);
MetaWrite file_mark_clear(const std::filesystem::path& support, const std::filesystem::path& path);

// The stored mark, empty when there is none.
StoreResult<FileMark> sync_file_mark(SyncStore& store, const std::filesystem::path& support,
                                     const std::filesystem::path& path);
StoreResult<bool> sync_has_file_mark(SyncStore& store, const std::filesystem::path& support,
                                     const std::filesystem::path& path);
StoreResult<void> sync_store_file_mark(SyncStore& store, const std::filesystem::path& support,
                                       const std::filesystem::path& path, const FileStamp& stamp,
                                       std::string_view bytes);
StoreResult<void> sync_clear_file_mark(SyncStore& store, const std::filesystem::path& support,
                                       const std::filesystem::path& path);

// Mark key -> mark.
using FileMarks = std::map<std::string, FileMark, std::less<>>;
StoreResult<FileMarks> sync_load_file_marks(SyncStore& store);
// The mark of `path` among `marks`, empty when there is none.
FileMark mark_of(const FileMarks& marks, const std::filesystem::path& support, const std::filesystem::path& path);

struct ChangedFile {
    FileStamp stamp;  // read before the bytes
    std::string bytes;
};

// Nothing when the file is as its mark says (time and size, else the digest
// of its bytes, then the mark takes the new time), or cannot be examined;
// otherwise its bytes, the mark left as it was for the caller to replace
// once the rows are stored.
StoreResult<std::optional<ChangedFile>> sync_file_unchanged(SyncStore& store, const std::filesystem::path& support,
                                                            const std::filesystem::path& path);
// The same against a mark already read.
StoreResult<std::optional<ChangedFile>> sync_file_unchanged(SyncStore& store, const std::filesystem::path& support,
                                                            const std::filesystem::path& path, const FileMark& mark);

// Whether the file is as `mark` last saw it: present with the mark's time and
// size, or missing while there is no mark. A writer that finds otherwise
// would replace a change nobody recorded.
bool file_matches_mark(const std::filesystem::path& path, const FileMark& mark);

}  // namespace vobi::sync
