#include "vobi-app/engine/model_fetch.hpp"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <fmt/format.h>
#include <kit-fetch/store.hpp>
#include <kit-process/process.hpp>
#include <vobi-core/records/log.hpp>
#include <vobi-core/records/notes_download.hpp>
#include <vobi-core/records/product.hpp>

#include "vobi-app/engine/engine_threads.hpp"
#include "vobi-app/engine/jobs.hpp"

namespace vobi::app {

namespace fs = std::filesystem;

namespace {

using Kind = FileFetch::Kind;

// The exit status of curl for a failed write: the disk is full.
constexpr int curl_write_error = 23;
// curl's exit status for an operation that timed out.
constexpr int curl_timed_out = 28;

std::string io_text(int error) { return log_error_text(std::error_code(error, std::system_category())); }

// The failure of a fetch stopped by its caller.
constexpr std::string_view stopped_text = "stopped";

FileFetch failed(std::string text) { return {.kind = Kind::failed, .text = std::move(text)}; }

fs::path with_suffix(const fs::path& path, std::string_view suffix) {
    fs::path out = path;
    out += std::string(suffix);
    return out;
}

bool complete_file(const fs::path& path, std::uint64_t size) {
    std::error_code ec;
    return fs::is_regular_file(path, ec) && fs::file_size(path, ec) == size && !ec;
}

// The exclusive lock of one file's download, held while the part is
// written and checked. Waiting for it, the progress callback is told the
// part's size as its holder writes it.
//
// The lock file goes when the fetch of its file ends, so that none is left
// beside the models. Its holder removes it while still holding it; a
// waiter that then gets the lock finds its file no longer at the path and
// starts again on the path's new file, so two writers never hold the locks
// of two different files for one part.
class PartLock {
public:
    static std::expected<PartLock, int> take(const fs::path& lock_path, const fs::path& part,
                                             const FetchProgress& progress, const std::stop_token& stop) {
        for (;;) {
            const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
            if (fd < 0) return std::unexpected(errno);
            PartLock lock(fd, lock_path);
            auto held = lock.wait(part, progress, stop);
            if (!held) return std::unexpected(held.error());
            if (*held) return lock;
            lock.path_.clear();  // not ours to remove: another holder's file stands there
        }
    }
    PartLock(PartLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}
    PartLock& operator=(PartLock&&) = delete;
    ~PartLock() {
        if (fd_ < 0) return;
        if (!path_.empty()) ::unlink(path_.c_str());
        ::close(fd_);
    }

private:
    PartLock(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}

    // True once the lock is held on the file that stands at the path; false
    // when the file was removed (or replaced) while this one waited.
    std::expected<bool, int> wait(const fs::path& part, const FetchProgress& progress, const std::stop_token& stop) {
        for (;;) {
            const auto step = std::chrono::steady_clock::now();
            if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) break;
            if (errno != EWOULDBLOCK && errno != EINTR) return std::unexpected(errno);
            if (stop.stop_requested()) return std::unexpected(ECANCELED);
            if (progress) progress(file_size_or_zero(part));
            std::this_thread::sleep_until(step + curl_poll_interval);
        }
        struct stat held {};
        struct stat there {};
        if (::fstat(fd_, &held) != 0) return std::unexpected(errno);
        if (::lstat(path_.c_str(), &there) != 0) {
            if (errno == ENOENT) return false;
            return std::unexpected(errno);
        }
        return held.st_dev == there.st_dev && held.st_ino == there.st_ino;
    }

    int fd_;
    fs::path path_;
};

// curl's exit statuses for a host it could not reach: no name resolution
// (5 for a proxy, 6), no connection (7), a time-out (28), a failed TLS
// handshake (35), or a connection that died without an answer (52, 55, 56).
bool host_unreachable(int curl_status) {
    switch (curl_status) {
        case 5:
        case 6:
        case 7:
        case 28:
        case 35:
        case 52:
        case 55:
        case 56:
            return true;
        default:
            return false;
    }
}

// The end status in the platform's usual words.
std::string end_status_text(const kit::process::ExitStatus& status) {
    if (status.signal != 0) {
        const char* abbreviation = ::sigabbrev_np(status.signal);
        return fmt::format("signal: {} (SIG{})", status.signal, abbreviation != nullptr ? abbreviation : "UNKNOWN");
    }
    return fmt::format("exit status: {}", status.code);
}

void adopt_if_unused(const ModelDirs& dirs, const CatalogueModel& model) {
    const fs::path local = dirs.models / model.id;
    if (kit::fetch::store_model_used_by_app(dirs.store_root, model, model_store_app_id)) return;
    if (!kit::fetch::bundle_complete(model, local)) return;
    (void)kit::fetch::store_adopt_local_model(dirs.store_root, local, model, model_store_app_id, product_name, true);
}

void adopt(const ModelDirs& dirs, const CatalogueModel& model) {
    (void)kit::fetch::store_adopt_local_model(dirs.store_root, dirs.models / model.id, model, model_store_app_id,
                                              product_name, true);
}

}  // namespace

std::uint64_t file_size_or_zero(const fs::path& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    return ec ? 0 : size;
}

FileFetch fetch_file(const ModelDirs& dirs, const CatalogueModel& model, const CatalogueFile& file,
                     const FetchProgress& progress, std::stop_token stop, std::chrono::milliseconds stall_limit) {
    const fs::path folder = dirs.models / model.id;
    const fs::path final_path = folder / file.name;
    const fs::path part = with_suffix(final_path, ".part");
    if (complete_file(final_path, file.size)) return {};
    if (!model.download_base) return failed("not-hosted");
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return failed(log_error_text(ec));

    auto lock = PartLock::take(with_suffix(final_path, ".part.lock"), part, progress, stop);
    if (!lock) return failed(lock.error() == ECANCELED ? std::string(stopped_text) : io_text(lock.error()));
    // The holder before us may have finished it.
    if (complete_file(final_path, file.size)) return {};

    kit::process::Command curl{.program = "curl",
                               .args = {"-fsSL", "--retry", "5", "--retry-all-errors", "-C", "-", "-o", part.string(),
                                        *model.download_base + "/" + file.name}};
    curl.stdin_mode = kit::process::Stdio::inherit;
    curl.stdout_mode = kit::process::Stdio::inherit;
    curl.stderr_mode = kit::process::Stdio::inherit;
    // Waited for on this thread; a transfer nobody waits for must end.
    curl.parent_death_signal = SIGKILL;
    auto child = kit::process::spawn(curl);
    if (!child) return failed("curl-" + io_text(child.error().code));

    std::optional<kit::process::ExitStatus> ended;
    // The part's size when it last changed, and when that was seen.
    std::uint64_t seen_size = file_size_or_zero(part);
    auto grew_at = std::chrono::steady_clock::now();
    for (;;) {
        const auto step = std::chrono::steady_clock::now();
        auto asked = child->try_wait();
        if (!asked) return failed("curl-" + io_text(asked.error().code));
        if (*asked) {
            ended = **asked;
            break;
        }
        if (stop.stop_requested()) {
            // The part stays for the next fetch to resume.
            (void)child->kill(SIGKILL);
            (void)child->wait();
            return failed(std::string(stopped_text));
        }
        const std::uint64_t size = file_size_or_zero(part);
        if (size != seen_size) {
            seen_size = size;
            grew_at = step;
        } else if (step - grew_at >= stall_limit) {
            // Nothing arrived for too long: the host is given up as curl
            // gives up on one that times out, and the part stays for a resume.
            (void)child->kill(SIGKILL);
            (void)child->wait();
            FileFetch out = failed(fmt::format("curl-{}", curl_timed_out));
            out.unreachable = true;
            return out;
        }
        if (progress) progress(std::min<std::uint64_t>(size, file.size));
        std::this_thread::sleep_until(step + curl_poll_interval);
    }
    if (ended->signal != 0) return failed("curl--1");
    if (ended->code == curl_write_error) {
        fs::remove(part, ec);
        return {.kind = Kind::no_room, .text = {}};
    }
    if (ended->code != 0) {
        FileFetch out = failed(fmt::format("curl-{}", ended->code));
        out.unreachable = host_unreachable(ended->code);
        return out;
    }

    if (progress) progress(std::min<std::uint64_t>(file.size, file_size_or_zero(part)));
    const auto digest = kit::fetch::file_sha256_hex(part);
    if (file_size_or_zero(part) != file.size || !digest || *digest != file.sha256) {
        fs::remove(part, ec);
        return {.kind = Kind::not_pinned, .text = {}};
    }
    fs::rename(part, final_path, ec);
    if (ec) return failed(log_error_text(ec));
    return {};
}

std::optional<std::string> fetch_models(const ModelDirs& dirs, const ModelsFetchOptions& options) {
    for (const CatalogueModel* model : core_bundles()) {
        if (kit::fetch::bundle_complete(*model, bundle_folder(dirs, *model))) {
            adopt_if_unused(dirs, *model);
            continue;
        }
        for (const CatalogueFile& file : model->files) {
            if (options.fetching && !complete_file(dirs.models / model->id / file.name, file.size)) {
                options.fetching(*model, file);
            }
            const FileFetch fetched = fetch_file(dirs, *model, file, {}, options.stop, options.stall_limit);
            switch (fetched.kind) {
                case Kind::done:
                    continue;
                case Kind::no_room:
                    return file.name + ": the disk is full";
                case Kind::not_pinned:
                    return file.name + ": not the pinned file";
                case Kind::failed:
                    if (fetched.unreachable) {
                        return fmt::format("{}: the model host could not be reached ({})", file.name, fetched.text);
                    }
                    return file.name + ": " + fetched.text;
            }
        }
        adopt(dirs, *model);
    }
    return std::nullopt;
}

void fetch_models_watcher(RunSender events, std::optional<fs::path> executable, std::stop_token stop) {
    const auto report = [&](std::optional<std::string> error) {
        (void)send_run_event(events, ModelsFetched{.error = std::move(error)});
    };
    if (!executable) return report(io_text(ENOENT));
    kit::process::Command command{.program = executable->string(), .args = {"--models"}};
    command.stdin_mode = kit::process::Stdio::inherit;
    command.stdout_mode = kit::process::Stdio::inherit;
    command.stderr_mode = kit::process::Stdio::inherit;
    // The child leads a group of its own, so that a stop ends its curl too.
    command.new_process_group = true;
    // An engine that dies ends it as a stop does (this thread waits for it).
    command.parent_death_signal = SIGTERM;
    command.on_drop = kit::process::OnDrop::wait;
    auto child = kit::process::spawn(command);
    if (!child) return report(io_text(child.error().code));
    // Asked first, so that the child removes its part lock; a part file is
    // resumed by the next fetch, so nothing is lost by the kill after it.
    const std::stop_callback end_fetch(stop, [&child] {
        (void)child->kill_group(SIGTERM);
        if (auto ended = child->wait_for(models_fetch_stop_grace); !ended || !*ended) {
            (void)child->kill_group(SIGKILL);
        }
    });
    const auto status = child->wait();
    if (!status) return report(io_text(status.error().code));
    if (status->success()) return report(std::nullopt);
    report("exit " + end_status_text(*status));
}

std::jthread start_models_fetch(const RunSender& events, std::optional<fs::path> executable) {
    return start_engine_jthread(
        [events, executable = std::move(executable)](std::stop_token stop) mutable {
            fetch_models_watcher(std::move(events), std::move(executable), std::move(stop));
        },
        {});
}

void start_notes_model_download(RunState& state) {
    const Prefs prefs = load_prefs_without_key(state.paths.support);
    const NotesTier tier = prefs.notes_model;
    state.wanted_notes_model = tier;
    if (state.downloading_model == tier) return;  // its download runs
    if (tier == NotesTier::fast || notes_model_ready(state.paths.dirs, tier)) {
        (void)save_notes_download_state(state.paths.support, tier, std::nullopt, 0,
                                        state.paths.clock->clock_wall_now());
        start_next_job(state);
        return;
    }
    // One notes download at a time: the one running ends first, and the
    // run loop then starts the tier wanted by then.
    if (state.downloading_model) {
        state.notes_download_waiting = true;
        return;
    }
    const std::uint64_t size = catalogue_model(tier).files.front().size;
    const std::uint64_t total = std::max<std::uint64_t>(size, 1);
    state.downloading_model = tier;
    state.download_share =
        static_cast<double>(notes_model_partial_bytes(state.paths.dirs, tier)) / static_cast<double>(total);
    NotesDownloadJob job{.events = state.events,
                         .dirs = kit::fetch::model_store_root(state.paths.dirs.models),
                         .clock = state.paths.clock,
                         .total = total,
                         .tier = tier,
                         .stall_limit = state.download_stall_limit.value_or(download_stall_limit)};
    // Started only once the one before has ended: the handle replaced is
    // joined at once.
    state.notes_download = start_engine_jthread(
        [job = std::move(job)](std::stop_token stop) mutable { download_with_curl(std::move(job), std::move(stop)); },
        {});
}

void report_download_progress(const NotesDownloadJob& job, DownloadProgressMemory& memory, std::uint64_t bytes) {
    const std::uint64_t percent = bytes * 100 / job.total;
    const double now = job.clock->clock_now();
    if (memory.last_percent == percent && now - memory.last_time < download_progress_standstill_seconds) return;
    memory.last_percent = percent;
    memory.last_time = now;
    (void)send_run_event(
        job.events,
        DownloadProgress{.share = static_cast<double>(bytes) / static_cast<double>(job.total), .model = job.tier});
}

void download_with_curl(NotesDownloadJob job, std::stop_token stop) {
    DownloadProgressMemory memory{.last_percent = std::nullopt, .last_time = job.clock->clock_now()};
    const CatalogueModel& model = catalogue_model(job.tier);
    NotesDownloadOutcome outcome;
    if (notes_model_ready(job.dirs, job.tier)) {
        adopt_if_unused(job.dirs, model);
    } else {
        const FileFetch fetched = fetch_file(
            job.dirs, model, model.files.front(),
            [&](std::uint64_t bytes) { report_download_progress(job, memory, bytes); }, stop, job.stall_limit);
        switch (fetched.kind) {
            case Kind::done:
                adopt(job.dirs, model);
                break;
            case Kind::no_room:
                outcome.kind = NotesDownloadOutcome::Kind::no_room;
                break;
            case Kind::not_pinned:
                outcome.kind = NotesDownloadOutcome::Kind::not_pinned;
                break;
            case Kind::failed:
                outcome = {.kind = NotesDownloadOutcome::Kind::failed, .text = fetched.text};
                break;
        }
    }
    (void)send_run_event(job.events, DownloadFinished{.outcome = std::move(outcome), .model = job.tier});
}

}  // namespace vobi::app
