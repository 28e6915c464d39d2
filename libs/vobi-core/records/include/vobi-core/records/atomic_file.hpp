#pragma once
// Replacing shared files whole, and the small file operations around it.
//
// Readers in other processes must never see a half-written file. A new
// content goes to a temporary file in the same folder whose name is unique to
// the writer (process id, clock and a per-process counter), created
// exclusively with permissions 0600, flushed to disk, then renamed over the
// old file; the folder is flushed after the rename. A failed write removes
// its temporary file and leaves the old file untouched. Between two writers
// the last rename wins, unless they check the file under its folder's
// `FolderLock` before they rename, as every writer of a meeting.json does. A temporary file that a writer killed mid-save left
// behind is removed by the next replacement in its folder (and the engine's
// start-up looks at the support folder), by the rule of
// `remove_stale_temp_files`.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vobi-core/records/error.hpp"

namespace vobi {

using Result = std::expected<void, Error>;

// Whether a replacement waits for the disk. Readers never see a torn file
// either way; `unsynced` may lose the new content (not the old one's
// integrity) on a power cut, for files rewritten so often that two flushes
// per write would be felt, and whose loss costs nothing the user made.
enum class Durability : std::uint8_t { synced, unsynced };

// Whether a failed `flock` says that the file system cannot lock at all: a
// network home without a lock service (ENOLCK), a file system without the
// call (EOPNOTSUPP, ENOSYS). Such a file system refuses every lock, so its
// writers all go without one alike.
bool lock_unsupported_error(int error);

// The short advisory lock of a folder whose files several processes replace
// after a look at them: every writer of a meeting's meeting.json holds its
// meeting folder's lock over its last look (when it has one) and its rename.
// It is a `flock` on the folder's own descriptor, so no lock file appears
// among the folder's files, and it is released when the object goes. Never
// held across long work or a wait for the user. The lock belongs to the
// open descriptor: a second `take` of the same folder waits for the first
// even in the same thread.
class FolderLock {
public:
    // Waits until the lock is had. When the folder cannot be opened or the
    // lock cannot be taken, the lock is not held and `error` gives the
    // reason. A writer that only replaces may go on without it (between such
    // writers the last rename wins). A writer that relies on its look at the
    // file goes on only where the file system cannot lock at all
    // (`locking_unsupported`), where the last writer wins as well; any other
    // failure (a network file system that lost its server, say) fails its
    // write.
    static FolderLock take(const std::filesystem::path& dir);

    FolderLock() = default;
    FolderLock(FolderLock&& other) noexcept;
    FolderLock& operator=(FolderLock&& other) noexcept;
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    ~FolderLock();

    bool held() const { return fd_ >= 0; }
    // The system's error number of the open or the lock that failed; 0 when
    // the lock is held or was never asked for.
    int error() const { return error_; }
    // The lock failed because the folder's file system takes no locks.
    bool locking_unsupported() const { return lock_unsupported_error(error_); }

private:
    FolderLock(int fd, int error) : fd_(fd), error_(error) {}
    int fd_ = -1;
    int error_ = 0;
};

// Whether a replacement takes the `FolderLock` of the file's folder: taken
// once the temporary file is complete (so the lock waits for no disk write),
// held over the last look and the rename.
enum class FolderLocking : std::uint8_t { none, for_the_rename };

// Who may read the new file. The support folder's records are the user's
// alone (exactly 0600, whatever the umask); a document written where the
// user chose (an export, a saved file) gets 0666 less the umask, as any file
// the user's own programs make, and one that replaces a file keeps that
// file's permission bits (those of the file a link at the path points at).
enum class FileAccess : std::uint8_t { owner_only, user_document };

struct WriteOptions {
    Durability durability = Durability::synced;
    FileAccess access = FileAccess::owner_only;
    // False: a file (or link) already at the path is kept and the write fails
    // with EEXIST, as an exclusive creation would; the new file still appears
    // whole or not at all.
    bool replace_existing = true;
    // `replace_file_via` only: whatever a killed writer (or anyone) left at
    // the fixed temporary name is removed and the temporary file made anew,
    // instead of failing the write; what stood there is never opened, so a
    // link (hard or symbolic) there never carries the write elsewhere.
    bool reuse_temp = false;
    FolderLocking locking = FolderLocking::none;
};

// Replaces `path` with `bytes` through the temporary ".<name>.<unique>.tmp".
// The folder must exist.
Result write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                             const WriteOptions& options = {});

// The same, for a writer that must not replace what another process wrote
// meanwhile: `still_wanted` is asked with the temporary file's path once that
// file is complete and closed, just before the rename (a rename keeps the
// file's time and size, so the caller can read them there). False removes
// the temporary file, leaves `path` as it is and gives false; true renames
// and gives true.
std::expected<bool, Error> write_file_atomically_if(
    const std::filesystem::path& path, std::string_view bytes,
    const std::function<bool(const std::filesystem::path& temp)>& still_wanted, const WriteOptions& options = {});

// Replaces `path` through the temporary file `temp` (same folder) which must
// not exist unless `reuse_temp` says otherwise; `temp` is removed on every
// failure.
Result replace_file_via(const std::filesystem::path& path, const std::filesystem::path& temp, std::string_view bytes,
                        const WriteOptions& options = {});

// "<pid>-<nanoseconds>-<counter>": a part of temporary names that no other
// writer, process or thread, uses at the same time.
std::string unique_temp_part();

// How long a temporary file of ours must have stood untouched before it
// counts as left behind: a save takes well under a second, and a writer we
// cannot see (another process namespace, one that sleeps through a
// suspend) is given ample time.
inline constexpr std::chrono::minutes stale_temp_age{15};

// Removes from `dir` (not below it) the regular files whose names are
// temporary names of our writers (one of their shapes around a
// `unique_temp_part`) whose process is not running, and that were last
// modified `stale_temp_age` ago or earlier. Nothing else is touched;
// errors are ignored (a leftover stays for the next look). Returns how many
// went.
std::size_t remove_stale_temp_files(const std::filesystem::path& dir);

// Creates `dir` and its missing parents; the folders it creates get 0700,
// existing ones keep their permissions.
Result ensure_private_dir(const std::filesystem::path& dir);

// Creates `path` empty with mode 0600 when it does not exist, so a database
// opened on it afterwards is never readable by others, not even for a moment.
// An existing file (another program's, made a moment ago included) is left
// as it is. The folder must exist.
Result create_private_file(const std::filesystem::path& path);

// Modification time in seconds since 1970 (fractions kept); 0.0 on failure.
double file_mtime_seconds(const std::filesystem::path& path);

// The whole content of a file, or none when it cannot be read.
std::optional<std::string> read_whole_file(const std::filesystem::path& path);
// As above, but a file of more than `max_bytes` reads as none, like one that
// cannot be read: a reader of a file that others may have damaged names the
// most its record can take, so a huge file never fills the memory.
std::optional<std::string> read_whole_file(const std::filesystem::path& path, std::size_t max_bytes);

// An open folder listing. Entry names come as text, bytes that are not UTF-8
// replaced by U+FFFD; "." and ".." never appear; listing errors only shorten
// the listing.
class DirListing {
public:
    // None when the folder cannot be opened.
    static std::optional<DirListing> open(const std::filesystem::path& dir);
    std::optional<std::string> next_dir_entry_name();

private:
    struct Closer {
        void operator()(void* dir) const;
    };
    explicit DirListing(void* dir) : dir_(dir) {}
    std::unique_ptr<void, Closer> dir_;
};

// Text of a path component with invalid UTF-8 replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace vobi
