#include <kit-text/text.hpp>

#include <kit-process/unique_fd.hpp>
#include "vobi-core/records/atomic_file.hpp"
#include "vobi-core/records/change_hooks.hpp"
#include "records_detail.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <string_view>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vobi {

namespace fs = std::filesystem;

namespace {

using Fd = kit::process::UniqueFd;

Result write_all(int fd, std::string_view bytes, const fs::path& temp) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error(errno, "cannot write " + temp.string()));
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return {};
}

void sync_folder(const fs::path& dir) {
    // Makes the rename durable; a folder that cannot be opened or synced
    // (some file systems refuse) does not undo a rename that took place.
    const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t k = 0;
    while (k < bytes.size()) {
        const std::size_t n = kit::text::valid_sequence_length(bytes, k);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++k;
        } else {
            out.append(bytes.data() + k, n);
            k += n;
        }
    }
    return out;
}

std::string unique_temp_part() {
    static std::atomic<unsigned long long> counter{0};
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const long long ns = std::max<long long>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
    return std::to_string(::getpid()) + "-" + std::to_string(ns) + "-" + std::to_string(counter.fetch_add(1));
}

namespace {

// "<pid>-<nanoseconds>-<counter>" as unique_temp_part makes it: the pid, or
// none when `part` is not of that shape.
std::optional<long long> pid_of_temp_part(std::string_view part) {
    long long numbers[3] = {};
    for (int k = 0; k < 3; ++k) {
        const std::size_t end = k < 2 ? part.find('-') : part.size();
        if (end == 0 || end == std::string_view::npos || end > 19) return std::nullopt;
        long long value = 0;
        for (const char c : part.substr(0, end)) {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + (c - '0');
        }
        numbers[k] = value;
        part.remove_prefix(k < 2 ? end + 1 : end);
    }
    return numbers[0];
}

// The temporary names our writers make, as a prefix and a suffix around
// the unique part.
struct TempShape {
    std::string_view prefix;
    std::string_view suffix;
};
constexpr TempShape temp_shapes[] = {
    {"meeting.json.", ".tmp"},       // save_meeting
    {".settings-", ".json"},         // save_prefs
    {".notes-download-", ".json"},   // save_notes_download_state
    {".identity.key.", ""},          // the LAN identity
    {".grants-", ".json"},           // save_agent_grants
};

// The writer's pid when `name` is one of our temporary names.
std::optional<long long> pid_of_temp_name(std::string_view name) {
    for (const TempShape& shape : temp_shapes) {
        if (name.size() > shape.prefix.size() + shape.suffix.size() && name.starts_with(shape.prefix) &&
            name.ends_with(shape.suffix)) {
            if (auto pid = pid_of_temp_part(name.substr(
                    shape.prefix.size(), name.size() - shape.prefix.size() - shape.suffix.size()))) {
                return pid;
            }
        }
    }
    // write_file_atomically: ".<name>.<unique>.tmp", <name> not empty.
    if (name.starts_with('.') && name.ends_with(".tmp")) {
        const std::string_view middle = name.substr(1, name.size() - 5);
        const std::size_t dot = middle.rfind('.');
        if (dot != std::string_view::npos && dot > 0) return pid_of_temp_part(middle.substr(dot + 1));
    }
    return std::nullopt;
}

bool process_running(long long pid) {
    if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace

std::size_t remove_stale_temp_files(const fs::path& dir) {
    auto listing = DirListing::open(dir);
    if (!listing) return 0;
    const auto now = std::chrono::system_clock::now();
    std::size_t removed = 0;
    while (const auto name = listing->next_dir_entry_name()) {
        const auto pid = pid_of_temp_name(*name);
        if (!pid || process_running(*pid)) continue;
        const fs::path path = dir / *name;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        const auto modified = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
        if (now - modified < stale_temp_age) continue;
        if (::unlink(path.c_str()) == 0) ++removed;
    }
    return removed;
}

namespace {

// Moves the complete temporary file to `path`; without `replace_existing`
// only where nothing is there yet. A file system that cannot rename without
// replacing is given a hard link instead, which also never replaces.
int move_into_place(const fs::path& temp, const fs::path& path, bool replace_existing) {
    if (replace_existing) return ::rename(temp.c_str(), path.c_str()) == 0 ? 0 : errno;
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    if (::link(temp.c_str(), path.c_str()) != 0) return errno;
    ::unlink(temp.c_str());
    return 0;
}

// The permission bits of the regular file at `path` (of the file a link
// there points at), none when there is none.
std::optional<mode_t> permissions_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return st.st_mode & 0777;
}

std::expected<bool, Error> replace_checked(const fs::path& path, const fs::path& temp, std::string_view bytes,
                                           const WriteOptions& options,
                                           const std::function<bool(const fs::path&)>* still_wanted) {
    const bool owner_only = options.access == FileAccess::owner_only;
    // A document saved over keeps the permissions it had, as editors keep
    // them: a file the user made private stays private. Made with them from
    // the start (the umask can only take bits away, so it is never more
    // open than the old file for a moment), then set exactly.
    const std::optional<mode_t> kept =
        owner_only || !options.replace_existing ? std::nullopt : permissions_of(path);
    const mode_t create_mode = owner_only ? 0600 : kept.value_or(0666);
    const auto create = [&] {
        return Fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, create_mode));
    };
    Fd fd = create();
    if (fd.get() < 0 && errno == EEXIST && options.reuse_temp) {
        // What stands at a fixed temporary name is never opened: a hard link
        // there would carry the new bytes into another file, a symbolic link
        // somewhere else, a pipe would hold the write. Its name goes (a link
        // loses only itself) and the file is made anew. A folder there stays
        // and fails the write.
        if (::unlink(temp.c_str()) != 0 && errno != ENOENT) {
            return std::unexpected(os_error(errno, "cannot remove " + temp.string()));
        }
        fd = create();
    }
    if (fd.get() < 0) return std::unexpected(os_error(errno, "cannot create " + temp.string()));
    const auto fail = [&](Error e) -> std::expected<bool, Error> {
        fd.close();
        ::unlink(temp.c_str());
        return std::unexpected(std::move(e));
    };
    // The mode given to open() passes through the umask; a private file ends
    // 0600.
    if (owner_only && ::fchmod(fd.get(), 0600) != 0) {
        return fail(os_error(errno, "cannot set permissions of " + temp.string()));
    }
    // A file system that keeps no permissions (a FAT stick) may refuse: the
    // file then has the old bits less the umask, never more.
    if (kept) (void)::fchmod(fd.get(), *kept);
    if (auto st = write_all(fd.get(), bytes, temp); !st) return fail(std::move(st.error()));
    if (options.durability == Durability::synced && ::fsync(fd.get()) != 0) {
        return fail(os_error(errno, "cannot flush " + temp.string()));
    }
    if (fd.close() != 0) return fail(os_error(errno, "cannot close " + temp.string()));
    {
        // Other writers that lock the folder cannot rename between the last
        // look and this rename.
        const FolderLock lock = options.locking == FolderLocking::for_the_rename
                                    ? FolderLock::take(path.parent_path())
                                    : FolderLock();
        // A writer that relies on its look goes on unlocked only where the
        // file system takes no locks at all. A folder that is not there
        // fails the rename below.
        if (still_wanted != nullptr && options.locking == FolderLocking::for_the_rename && !lock.held() &&
            !lock.locking_unsupported() && lock.error() != ENOENT && lock.error() != ENOTDIR) {
            ::unlink(temp.c_str());
            return std::unexpected(os_error(lock.error(), "cannot lock the folder of " + path.string()));
        }
        if (still_wanted != nullptr && !(*still_wanted)(temp)) {
            ::unlink(temp.c_str());
            return false;
        }
        if (const int err = move_into_place(temp, path, options.replace_existing); err != 0) {
            ::unlink(temp.c_str());
            return std::unexpected(
                os_error(err, (options.replace_existing ? "cannot replace " : "cannot create ") + path.string()));
        }
    }
    if (options.durability == Durability::synced) sync_folder(path.parent_path());
    (void)remove_stale_temp_files(path.parent_path());
    notify_change_hook(path);
    return true;
}

fs::path temp_beside(const fs::path& path) {
    const std::string name = lossy_utf8(path.filename().native());
    return path.parent_path() / ("." + name + "." + unique_temp_part() + ".tmp");
}

}  // namespace

Result replace_file_via(const fs::path& path, const fs::path& temp, std::string_view bytes,
                        const WriteOptions& options) {
    auto done = replace_checked(path, temp, bytes, options, nullptr);
    if (!done) return std::unexpected(std::move(done.error()));
    return {};
}

Result write_file_atomically(const fs::path& path, std::string_view bytes, const WriteOptions& options) {
    return replace_file_via(path, temp_beside(path), bytes, options);
}

std::expected<bool, Error> write_file_atomically_if(const fs::path& path, std::string_view bytes,
                                                    const std::function<bool(const fs::path& temp)>& still_wanted,
                                                    const WriteOptions& options) {
    return replace_checked(path, temp_beside(path), bytes, options, &still_wanted);
}

namespace {

std::atomic<records_detail::LockCall> lock_call{nullptr};

}  // namespace

void records_detail::set_lock_call_for_tests(LockCall call) { lock_call.store(call); }

int records_detail::lock_file(int fd, int operation) {
    const LockCall call = lock_call.load();
    return call != nullptr ? call(fd, operation) : ::flock(fd, operation);
}

int records_detail::lock_record(int fd, int command, struct flock* range) {
    const LockCall call = lock_call.load();
    return call != nullptr ? call(fd, 0) : ::fcntl(fd, command, range);
}

bool lock_unsupported_error(int error) { return error == ENOLCK || error == EOPNOTSUPP || error == ENOSYS; }

FolderLock FolderLock::take(const fs::path& dir) {
    const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return FolderLock(-1, errno);
    for (;;) {
        if (records_detail::lock_file(fd, LOCK_EX) == 0) return FolderLock(fd, 0);
        if (errno != EINTR) break;
    }
    const int err = errno;
    ::close(fd);
    return FolderLock(-1, err);
}

FolderLock::FolderLock(FolderLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), error_(std::exchange(other.error_, 0)) {}

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        error_ = std::exchange(other.error_, 0);
    }
    return *this;
}

// Closing the only descriptor of the open folder releases its lock.
FolderLock::~FolderLock() {
    if (fd_ >= 0) ::close(fd_);
}

Result ensure_private_dir(const fs::path& dir) {
    struct stat st {};
    if (!dir.empty() && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    const fs::path parent = dir.parent_path();
    if (!parent.empty() && parent != dir) {
        if (auto r = ensure_private_dir(parent); !r) return r;
    }
    if (dir.empty()) return {};
    if (::mkdir(dir.c_str(), 0777) == 0) {
        if (::chmod(dir.c_str(), 0700) != 0)
            return std::unexpected(os_error(errno, "cannot set permissions of " + dir.string()));
        return {};
    }
    if (errno == EEXIST) return {};
    return std::unexpected(os_error(errno, "cannot create " + dir.string()));
}

Result create_private_file(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) return {};
    // Exclusive: a file another program made in the meantime keeps its
    // content. Created 0600 at once (the umask can only take bits away),
    // then set to exactly 0600.
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.get() < 0 && errno == EEXIST) return {};
    if (fd.get() < 0) return std::unexpected(os_error(errno, "cannot create " + path.string()));
    if (::fchmod(fd.get(), 0600) != 0)
        return std::unexpected(os_error(errno, "cannot set permissions of " + path.string()));
    return {};
}

double file_mtime_seconds(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0.0;
    // st_mtim already holds a floor second and a non-negative nanosecond part
    // for times before 1970.
    const double s = static_cast<double>(st.st_mtim.tv_sec);
    const double n = static_cast<double>(st.st_mtim.tv_nsec);
    return (n / 1e9 + (s - 978307200.0)) + 978307200.0;
}

std::optional<std::string> read_whole_file(const fs::path& path) {
    return read_whole_file(path, std::numeric_limits<std::size_t>::max());
}

std::optional<std::string> read_whole_file(const fs::path& path, std::size_t max_bytes) {
    // Non-blocking so that a pipe or device put in a file's place is refused
    // by the check below instead of stalling the open; reads of a regular
    // file are not affected by the flag.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) return std::nullopt;
    std::string out;
    try {
        if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
        char buf[65536];
        for (;;) {
            const ssize_t n = ::read(fd.get(), buf, sizeof buf);
            if (n < 0) {
                if (errno == EINTR) continue;
                return std::nullopt;
            }
            if (n == 0) break;
            // The file may grow while it is read.
            if (static_cast<std::size_t>(n) > max_bytes - out.size()) return std::nullopt;
            out.append(buf, static_cast<std::size_t>(n));
        }
    } catch (const std::bad_alloc&) {
        return std::nullopt;  // too large for the memory left: unreadable
    }
    return out;
}

void DirListing::Closer::operator()(void* dir) const { ::closedir(static_cast<DIR*>(dir)); }

std::optional<DirListing> DirListing::open(const fs::path& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return std::nullopt;
    return DirListing(d);
}

std::optional<std::string> DirListing::next_dir_entry_name() {
    if (!dir_) return std::nullopt;
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(static_cast<DIR*>(dir_.get()));
        if (e == nullptr) {
            dir_.reset();
            return std::nullopt;
        }
        const std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        return lossy_utf8(name);
    }
}

}  // namespace vobi
