#include "vobi-core/records/meeting_store.hpp"
#include "vobi-core/records/change_hooks.hpp"
#include "vobi-core/records/file_identity.hpp"
#include "vobi-core/records/log.hpp"
#include "vobi-core/records/time_text.hpp"
#include "records_detail.hpp"
#include <kit-process/unique_fd.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace vobi {

namespace fs = std::filesystem;

void records_detail::log_locking_unsupported(const fs::path& support, std::string_view tag, std::string_view id,
                                             int error) {
    static std::atomic<bool> logged{false};
    if (logged.exchange(true)) return;
    append_log_line(support, tag,
                    {{"meeting", std::string(id)},
                     {"error", log_error_text(std::error_code(error, std::generic_category()))},
                     {"unlocked", "the file system takes no locks, so edits go on without them and the last "
                                  "writer wins"}});
}

namespace {

// The id as a quoted string literal, for the refusal message.
std::string quoted(std::string_view id) {
    std::string out = "\"";
    for (const char c : id) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\n':
                out += "\\n";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
                    out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
                else
                    out += c;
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
    if (::chmod(dir.c_str(), 0700) != 0)
        return std::unexpected(os_error(errno, "cannot set permissions of " + dir.string()));
    return {};
}

// The folder names of Meetings/, newest first; none when it cannot be listed.
std::optional<std::vector<std::string>> meeting_names(const fs::path& support) {
    auto listing = DirListing::open(support / "Meetings");
    if (!listing) return std::nullopt;
    std::vector<std::string> names;
    while (auto name = listing->next_dir_entry_name()) names.push_back(std::move(*name));
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) { return b < a; });
    return names;
}

std::int64_t nanoseconds_of(const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

struct SummaryRead {
    std::optional<MeetingSummary> summary;
    std::optional<FileIdentity> stamp;  // none: the content may not match one identity
};

// Reads the meeting.json of `id` into `buffer` and its summary from it. The
// stamp is taken before and after reading, so a file written meanwhile is
// not given an identity.
SummaryRead read_summary_file_or_throw(const fs::path& path, std::string_view id, std::string& buffer) {
    const kit::process::UniqueFd file{
        ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};  // a FIFO must not hold the listing
    if (file.get() < 0) return {};
    struct stat before {};
    if (::fstat(file.get(), &before) != 0 || !S_ISREG(before.st_mode)) return {};
    if (static_cast<std::uintmax_t>(before.st_size) > max_meeting_file_bytes) return {};
    buffer.resize(static_cast<std::size_t>(before.st_size) + 1);
    std::size_t filled = 0;
    for (;;) {
        if (filled == buffer.size()) buffer.resize(buffer.size() * 2);
        const ssize_t n = ::read(file.get(), buffer.data() + filled, buffer.size() - filled);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return {};
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
        if (filled > max_meeting_file_bytes) return {};  // grown while read
    }
    struct stat after {};
    const bool steady = ::fstat(file.get(), &after) == 0 && file_identity_of(before) == file_identity_of(after);
    SummaryRead out;
    if (steady) out.stamp = file_identity_of(after);
    auto summary = read_meeting_summary(std::string_view(buffer.data(), filled));
    if (summary && summary->meeting.id == id) out.summary = std::move(*summary);
    return out;
}

// A file too large for memory gives no summary (and is not remembered).
SummaryRead read_summary_file(const fs::path& path, std::string_view id, std::string& buffer) {
    try {
        return read_summary_file_or_throw(path, id, buffer);
    } catch (const std::exception&) {
        buffer = std::string();
        return {};
    }
}

// Many files to read at once (the first listing of a process) are spread
// over a few threads: checking long transcripts is most of that listing.
constexpr std::size_t max_reading_threads = 8;
// Fewer files than this per thread are read faster than a thread starts.
constexpr std::size_t files_per_thread = 16;

// Runs `read(k, buffer)` for every k below `count`, on the calling thread
// (with `buffer`) and on helpers (with their own), each file once.
void read_in_parallel(std::size_t count, std::string& buffer,
                      const std::function<void(std::size_t, std::string&)>& read) {
    std::atomic<std::size_t> next{0};
    const auto work = [&](std::string& own) {
        for (std::size_t k = next++; k < count; k = next++) read(k, own);
    };
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t wanted = std::min({max_reading_threads, cores, count / files_per_thread});
    std::vector<std::jthread> helpers;
    helpers.reserve(wanted);
    for (std::size_t t = 1; t < wanted; ++t) {
        try {
            helpers.emplace_back([&] {
                std::string own;
                work(own);
            });
        } catch (const std::system_error&) {
            break;  // no thread to be had: the ones running share the work
        }
    }
    work(buffer);
}

// The meeting folder's lock. A lock that cannot be had is logged once per
// process (its first folder): it stays so for every folder of that file
// system, and its callers report it each time anyway. A file system that
// takes no locks at all is told apart, once too: there the edits go on.
FolderLock lock_meeting_folder(const fs::path& support, std::string_view id) {
    FolderLock lock = FolderLock::take(meeting_dir(support, id));
    if (lock.held() || lock.error() == ENOENT || lock.error() == ENOTDIR) return lock;
    if (lock.locking_unsupported()) {
        records_detail::log_locking_unsupported(support, "meeting lock", id, lock.error());
        return lock;
    }
    static std::atomic<bool> logged{false};
    if (!logged.exchange(true)) {
        append_log_line(support, "meeting lock",
                        {{"meeting", std::string(id)},
                         {"error", log_error_text(std::error_code(lock.error(), std::generic_category()))}});
    }
    return lock;
}

Error delete_error(std::string_view id, int err) { return os_error(err, "cannot delete the meeting " + std::string(id)); }

std::error_code os_code(int err) { return std::error_code(err, std::generic_category()); }

// Removes everything in the open folder `dir`, folders below it included.
// An entry that vanishes meanwhile (another writer's temporary file renamed
// or removed) is no error: it is gone, as wanted.
std::error_code remove_contents(int dir) {
    const int listing_fd = ::dup(dir);
    if (listing_fd < 0) return os_code(errno);
    DIR* listing = ::fdopendir(listing_fd);
    if (listing == nullptr) {
        const int err = errno;
        ::close(listing_fd);
        return os_code(err);
    }
    std::error_code failure;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(listing);
        if (entry == nullptr) {
            if (errno != 0) failure = os_code(errno);
            break;
        }
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        if (::unlinkat(dir, entry->d_name, 0) == 0 || errno == ENOENT) continue;
        if (errno != EISDIR) {
            failure = os_code(errno);
            break;
        }
        // A folder: emptied through its own descriptor (never through a link
        // put in its place), then removed.
        const kit::process::UniqueFd below(
            ::openat(dir, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (below.get() < 0) {
            if (errno == ENOENT) continue;
            failure = os_code(errno);
            break;
        }
        if (auto err = remove_contents(below.get())) {
            failure = err;
            break;
        }
        if (::unlinkat(dir, entry->d_name, AT_REMOVEDIR) != 0 && errno != ENOENT) {
            failure = os_code(errno);
            break;
        }
    }
    ::closedir(listing);
    return failure;
}

// How often the folder is emptied again when a writer that does not wait for
// the lock (a plain save makes its temporary file before it locks) put a file
// into it after it was emptied: each such writer adds at most one and then
// waits, so a few rounds always do.
constexpr int delete_rounds = 16;

}  // namespace

bool valid_meeting_id(std::string_view id) {
    if (id.empty() || id.size() > 64 || id.front() == '-') return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    });
}

fs::path meeting_dir(const fs::path& support, std::string_view id) { return support / "Meetings" / fs::path(id); }

fs::path meeting_json_path(const fs::path& support, std::string_view id) {
    return meeting_dir(support, id) / "meeting.json";
}

Result make_meeting_folder(const fs::path& support, std::string_view id) {
    if (!valid_meeting_id(id)) return std::unexpected(not_a_call(id));
    for (const fs::path& dir : {support, support / "Meetings", meeting_dir(support, id)}) {
        if (auto st = make_private(dir); !st) return st;
    }
    return {};
}

Result create_meeting(const fs::path& support, const Meeting& meeting) {
    if (auto made = make_meeting_folder(support, meeting.id); !made) return made;
    return save_meeting(support, meeting);
}

std::optional<UtcDateTime> meeting_tracks_end(const fs::path& support, std::string_view id) {
    if (!valid_meeting_id(id)) return std::nullopt;
    const fs::path folder = meeting_dir(support, id);
    std::optional<std::int64_t> last_micros;
    const auto take_change = [&](const char* file) {
        struct stat info {};
        if (::stat((folder / file).c_str(), &info) != 0) return;
        const std::int64_t micros =
            static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000 + info.st_mtim.tv_nsec / 1000;
        if (!last_micros || micros > *last_micros) last_micros = micros;
    };
    take_change("mic.pcm");
    take_change("others.pcm");
    // Every edit moves the record's time (My notes, a rename, sync's
    // write-back), so it stands for the end only where no track does.
    if (!last_micros) take_change("meeting.json");
    if (!last_micros) return std::nullopt;
    return time_from_micros(*last_micros / 1000 * 1000);
}

Result save_meeting(const fs::path& support, const Meeting& meeting) {
    if (!valid_meeting_id(meeting.id)) return std::unexpected(not_a_call(meeting.id));
    auto text = meeting_text(meeting);
    if (!text) return std::unexpected(std::move(text.error()));
    const fs::path dir = meeting_dir(support, meeting.id);
    // A temporary name of this writer alone: two processes (or threads)
    // saving the same meeting never write into one file.
    const fs::path temp = dir / ("meeting.json." + unique_temp_part() + ".tmp");
    return replace_file_via(dir / "meeting.json", temp, *text, {.locking = FolderLocking::for_the_rename});
}

std::expected<MeetingFileEdit, Error> edit_meeting_file(const fs::path& support, std::string_view id,
                                                        const MeetingFileChange& change) {
    if (!valid_meeting_id(id)) return MeetingFileEdit::missing;
    const fs::path path = meeting_json_path(support, id);
    for (int attempt = 0; attempt < meeting_edit_attempts; ++attempt) {
        // Without the lock another writer could rename between the check and
        // the rename below, and the edit would be reported made and lost.
        const FolderLock lock = lock_meeting_folder(support, id);
        if (!lock.held()) {
            if (lock.error() == ENOENT || lock.error() == ENOTDIR) return MeetingFileEdit::missing;
            // Where the file system takes no locks at all the edit goes on
            // without: the check below still catches most writers between,
            // and otherwise the last writer wins.
            if (!lock.locking_unsupported())
                return std::unexpected(os_error(lock.error(), std::string(id) + ": cannot lock the meeting's folder"));
        }
        // Taken before the read: a writer without the lock that replaces the
        // file between the two makes the check below fail, and the change is
        // made again on its content, never lost.
        const std::optional<FileIdentity> read_from = file_identity(path);
        std::optional<std::string> bytes = read_from ? read_whole_file(path, max_meeting_file_bytes) : std::nullopt;
        if (!bytes) return MeetingFileEdit::missing;
        std::optional<std::string> changed = change(*bytes);
        if (!changed) return MeetingFileEdit::unchanged;
        // The lock is held already: the replacement does not take it again.
        auto written =
            write_file_atomically_if(path, *changed, [&](const fs::path&) { return file_identity(path) == read_from; });
        if (!written) return std::unexpected(std::move(written.error()));
        if (*written) return MeetingFileEdit::replaced;
    }
    return std::unexpected(Error{std::make_error_code(std::errc::resource_unavailable_try_again),
                                 "vobi-core: " + std::string(id) + ": meeting.json kept changing while it was saved"});
}

std::expected<Meeting, MeetingEditError> edit_meeting(const fs::path& support, std::string_view id,
                                                      const MeetingChange& change) {
    using Kind = MeetingEditError::Kind;
    std::optional<Meeting> meeting;
    std::optional<MeetingEditError> refused;
    auto edited = edit_meeting_file(support, id, [&](const std::string& bytes) -> std::optional<std::string> {
        refused.reset();
        meeting.reset();
        auto read = read_meeting(bytes);
        if (!read || read->id != id) {
            refused = MeetingEditError{Kind::not_found, {}};
            return std::nullopt;
        }
        meeting = std::move(*read);
        if (!change(*meeting)) {
            refused = MeetingEditError{Kind::not_applied, {}};
            return std::nullopt;
        }
        auto text = meeting_text(*meeting);
        if (!text) {
            refused = MeetingEditError{Kind::save_failed, std::move(text.error().message), text.error().code};
            return std::nullopt;
        }
        return std::move(*text);
    });
    if (!edited) {
        return std::unexpected(
            MeetingEditError{Kind::save_failed, std::move(edited.error().message), edited.error().code});
    }
    if (*edited == MeetingFileEdit::missing) return std::unexpected(MeetingEditError{Kind::not_found, {}});
    if (refused) return std::unexpected(std::move(*refused));
    return std::move(*meeting);
}

std::optional<Meeting> load_meeting(const fs::path& support, std::string_view id) {
    if (!valid_meeting_id(id)) return std::nullopt;
    auto bytes = read_whole_file(meeting_dir(support, id) / "meeting.json", max_meeting_file_bytes);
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

std::optional<MeetingSummary> load_meeting_summary(const fs::path& support, std::string_view id) {
    if (!valid_meeting_id(id)) return std::nullopt;
    std::string buffer;
    return read_summary_file(meeting_dir(support, id) / "meeting.json", id, buffer).summary;
}

std::vector<Meeting> list_meetings(const fs::path& support) {
    std::vector<Meeting> out;
    for (const std::string& name : meeting_names(support).value_or(std::vector<std::string>{})) {
        if (auto m = load_meeting(support, name)) out.push_back(std::move(*m));
    }
    return out;
}

struct MeetingSummaryCache::State {
    struct Entry {
        FileIdentity stamp;
        std::shared_ptr<const MeetingSummary> summary;  // null: the file does not load
        std::uint64_t seen = 0;                         // the listing that last found it
    };

    fs::path support;
    Options options;
    mutable std::mutex mutex;
    std::map<std::string, Entry, std::less<>> entries;  // by folder name
    std::uint64_t listings = 0;
    std::size_t files_read = 0;
    std::string buffer;  // one file's bytes, kept to spare an allocation per file
};

MeetingSummaryCache::MeetingSummaryCache(fs::path support) : MeetingSummaryCache(std::move(support), Options{}) {}

MeetingSummaryCache::MeetingSummaryCache(fs::path support, Options options) : state_(std::make_unique<State>()) {
    state_->support = std::move(support);
    state_->options = options;
}

MeetingSummaryCache::~MeetingSummaryCache() = default;

std::size_t MeetingSummaryCache::files_read() const {
    const std::lock_guard lock(state_->mutex);
    return state_->files_read;
}

std::vector<std::shared_ptr<const MeetingSummary>> MeetingSummaryCache::list() {
    State& s = *state_;
    const std::lock_guard lock(s.mutex);

    // Which files are known as they are, and which must be read.
    using Entries = std::map<std::string, State::Entry, std::less<>>;
    struct Slot {
        std::string name;
        fs::path path;
        std::optional<Entries::iterator> known;
        SummaryRead read;
    };
    std::vector<Slot> slots;
    std::vector<std::size_t> unknown;
    // Each file is looked at from the folder's own descriptor: a list of
    // thousands of meetings walks the support folder's path once, and makes a
    // path only for the files it reads.
    const fs::path folder = s.support / "Meetings";
    const kit::process::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::string relative;
    for (std::string& name : meeting_names(s.support).value_or(std::vector<std::string>{})) {
        if (dir.get() < 0) break;
        if (!valid_meeting_id(name)) continue;
        relative.assign(name).append("/meeting.json");
        struct stat st {};
        if (::fstatat(dir.get(), relative.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
        std::optional<Entries::iterator> known;
        if (auto it = s.entries.find(name); it != s.entries.end() && it->second.stamp == file_identity_of(st)) known = it;
        fs::path path;
        if (!known) {
            unknown.push_back(slots.size());
            path = folder / fs::path(name) / "meeting.json";
        }
        slots.push_back(Slot{std::move(name), std::move(path), known, {}});
    }

    read_in_parallel(unknown.size(), s.buffer, [&](std::size_t k, std::string& buffer) {
        Slot& slot = slots[unknown[k]];
        slot.read = read_summary_file(slot.path, slot.name, buffer);
    });
    s.files_read += unknown.size();

    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const std::int64_t settled_before = nanoseconds_of(now) - s.options.settle.count();
    std::vector<std::shared_ptr<const MeetingSummary>> out;
    out.reserve(slots.size());
    const std::uint64_t listing = ++s.listings;
    for (Slot& slot : slots) {
        if (slot.known) {
            State::Entry& entry = (*slot.known)->second;
            if (entry.summary) out.push_back(entry.summary);
            entry.seen = listing;
            continue;
        }
        State::Entry entry;
        if (slot.read.summary) entry.summary = std::make_shared<const MeetingSummary>(std::move(*slot.read.summary));
        if (entry.summary) out.push_back(entry.summary);
        const auto& stamp = slot.read.stamp;
        if (stamp && std::max(nanoseconds_of(stamp->modified), nanoseconds_of(stamp->changed)) <= settled_before) {
            entry.stamp = *stamp;
            entry.seen = listing;
            s.entries.insert_or_assign(std::move(slot.name), std::move(entry));
        }
    }
    // Folders gone from the listing, and files too fresh to keep, are
    // forgotten.
    std::erase_if(s.entries, [&](const auto& named) { return named.second.seen != listing; });
    return out;
}

std::vector<Meeting> MeetingSummaryCache::meetings() {
    std::vector<Meeting> out;
    for (const auto& summary : list()) out.push_back(summary->meeting);
    return out;
}

std::vector<std::string> meeting_folder_ids(const fs::path& support) {
    std::vector<std::string> ids;
    auto listing = DirListing::open(support / "Meetings");
    if (!listing) return ids;
    while (auto name = listing->next_dir_entry_name()) {
        if (!valid_meeting_id(*name)) continue;
        struct stat st {};
        if (::lstat(meeting_dir(support, *name).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        ids.push_back(std::move(*name));
    }
    return ids;
}

namespace {

// The delete; the folder's lock is taken here unless the caller holds it.
Result delete_meeting_folder(const fs::path& support, std::string_view id, bool lock_held) {
    // The id rule also refuses "", ".", "..", absolute paths and paths of
    // several components, so nothing outside Meetings/ can be removed.
    if (!valid_meeting_id(id)) return std::unexpected(not_a_call(id));
    const fs::path dir = meeting_dir(support, id);
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return {};
        return std::unexpected(delete_error(id, errno));
    }
    if (!S_ISDIR(st.st_mode)) {
        // A link (or a file) in a meeting's place: only it goes.
        if (::unlink(dir.c_str()) != 0 && errno != ENOENT) return std::unexpected(delete_error(id, errno));
        notify_change_hook(dir / "meeting.json");
        return {};
    }
    // Held while the folder goes, so no guarded edit or save renames a
    // meeting.json into it meanwhile. A lock that cannot be had does not stop
    // the delete: the rounds below also take what such writers add.
    const FolderLock lock = lock_held ? FolderLock() : lock_meeting_folder(support, id);
    // meeting.json goes first. No removal can be undone, so the one that
    // decides what a failure leaves is the first: until meeting.json goes the
    // meeting is whole (a failure to remove it removed nothing); once it is
    // gone no listing shows the meeting, so a failure later leaves files
    // that no one sees as a call (never a call listed without its audio), and
    // the next delete of the id removes them.
    if (::unlink((dir / "meeting.json").c_str()) != 0 && errno != ENOENT) {
        return std::unexpected(delete_error(id, errno));
    }
    for (int round = 0; round < delete_rounds; ++round) {
        const kit::process::UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (folder.get() < 0) {
            if (errno == ENOENT) break;
            return std::unexpected(delete_error(id, errno));
        }
        if (auto err = remove_contents(folder.get())) return std::unexpected(delete_error(id, err.value()));
        if (::rmdir(dir.c_str()) == 0 || errno == ENOENT) break;
        if (errno != ENOTEMPTY && errno != EEXIST) return std::unexpected(delete_error(id, errno));
        if (round + 1 == delete_rounds) return std::unexpected(delete_error(id, ENOTEMPTY));
    }
    notify_change_hook(dir / "meeting.json");
    return {};
}

}  // namespace

Result delete_meeting(const fs::path& support, std::string_view id) {
    return delete_meeting_folder(support, id, false);
}

Result delete_meeting(const fs::path& support, std::string_view id, const FolderLock& held) {
    return delete_meeting_folder(support, id, held.held());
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
    struct stat st {};
    return ::stat((meeting_dir(support, id) / "before-reprocess.json").c_str(), &st) == 0;
}

bool meeting_file_exists(const fs::path& support, std::string_view id) {
    if (!valid_meeting_id(id)) return false;
    struct stat st {};
    return ::stat((meeting_dir(support, id) / "meeting.json").c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace vobi
