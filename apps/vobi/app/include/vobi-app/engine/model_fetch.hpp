#pragma once
// Model files fetched by `curl` into the Models folder, each checked
// against the catalogue's size and SHA-256 digest before it takes its final
// name, each finished bundle adopted (pinned) into the model store.
//
//   fetch_file                   one catalogue file: resume, check, rename
//   fetch_models                 "--models": every core bundle not complete
//   fetch_models_watcher         the tray's thread running "--models" as a child
//   start_models_fetch           starts that thread
//   start_notes_model_download   the notes model the settings want, when missing
//   download_with_curl           the notes download's thread, with progress
//   DownloadProgressMemory, report_download_progress   progress at most per percent or 5 s
//
// Two writers never share one ".part": a file is fetched under an
// exclusive `flock` of "<file>.part.lock" beside it, so the engine's fetch
// child, the window's and the notes download can run at once; one that
// finds the lock taken waits for it, then takes the file its holder left.
// The lock file goes when the fetch of its file ends.
// Only one notes download runs at a time in the engine: a tier asked for
// while another downloads starts when that one ends.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include <vobi-core/models/models.hpp>

#include "vobi-app/engine/run_events.hpp"
#include "vobi-app/engine/run_state.hpp"

namespace vobi::app {

// How often a running curl is asked whether it has ended (and the
// download's progress looked at), from the start of each step.
inline constexpr std::chrono::milliseconds curl_poll_interval{250};
// How long a stopped fetch child may take to end before it is killed.
inline constexpr std::chrono::milliseconds models_fetch_stop_grace{2000};
// Progress is told at each whole percent, and this often while it stands.
inline constexpr double download_progress_standstill_seconds = 5.0;
// A download whose part has not grown for this long is given up as a host
// that cannot be reached: curl itself waits for ever on a server that took
// the connection and sends nothing (no answer, no headers, or a body that
// stopped), and its retries only follow failures it sees.
inline constexpr std::chrono::milliseconds download_stall_limit{std::chrono::minutes(1)};

struct FileFetch {
    enum class Kind : std::uint8_t { done, no_room, not_pinned, failed };
    Kind kind = Kind::done;
    std::string text{};  // for failed: "not-hosted", "curl-22", "curl-os#2", "os#28", ...
    bool unreachable = false;  // curl could not reach the host (no network, no name, no answer)
};

// Told the bytes of the partial file at each polling step, and once more
// when curl has ended well, before the checks.
using FetchProgress = std::function<void(std::uint64_t bytes)>;

// A final file of the catalogue's size is done without a look at its
// content; otherwise curl resumes "<file>.part" ("-C -"), and the part
// becomes the final file only with the catalogue's size and digest (exact
// lowercase text). Exit status 23 (a write failure: the disk is full) and
// a wrong file remove the part. A stop (seen at each polling step) kills
// and reaps curl and fails with "stopped", the part kept for a resume. A
// part that does not grow for `stall_limit` kills and reaps curl too, and
// fails as curl's own time-out does: unreachable, "curl-28", the part kept.
FileFetch fetch_file(const ModelDirs& dirs, const CatalogueModel& model, const CatalogueFile& file,
                     const FetchProgress& progress = {}, std::stop_token stop = {},
                     std::chrono::milliseconds stall_limit = download_stall_limit);

struct ModelsFetchOptions {
    // Ends the fetch at the file under way (its curl killed, its part kept
    // for the next fetch, its lock removed): "<file>: stopped".
    std::stop_token stop{};
    // Told before a file is downloaded (not for one already complete).
    std::function<void(const CatalogueModel&, const CatalogueFile&)> fetching{};
    // How long a file's download may go without a byte (see fetch_file).
    std::chrono::milliseconds stall_limit = download_stall_limit;
};

// Every core bundle that is not complete, file by file in catalogue order;
// the first failing file ends it: "<file>: the disk is full", "<file>: not
// the pinned file", "<file>: the model host could not be reached (curl-6)"
// (curl-28 for a host that stopped sending), or "<file>: " and the
// failure's text.
std::optional<std::string> fetch_models(const ModelDirs& dirs, const ModelsFetchOptions& options = {});

// Runs `executable` with "--models" (standard streams inherited), waits,
// and sends ModelsFetched: no error for exit status 0, else "exit exit
// status: <code>" or "exit signal: <n> (SIG<NAME>)"; the start's failure
// as its system error ("os#2"). A stop asks the child and everything it
// started (its own process group) to end with SIGTERM, so that it removes
// its part lock, and kills them after `models_fetch_stop_grace`.
void fetch_models_watcher(RunSender events, std::optional<std::filesystem::path> executable,
                          std::stop_token stop = {});
// The thread of the watcher; dropping it stops and joins it.
std::jthread start_models_fetch(const RunSender& events, std::optional<std::filesystem::path> executable);

void start_notes_model_download(RunState& state);

struct NotesDownloadJob {
    RunSender events;
    ModelDirs dirs;
    std::shared_ptr<const Clock> clock;
    std::uint64_t total = 1;  // the file's catalogue size, at least 1
    NotesTier tier = NotesTier::fast;
    std::chrono::milliseconds stall_limit = download_stall_limit;
};

struct DownloadProgressMemory {
    std::optional<std::uint64_t> last_percent{};
    double last_time = 0;  // monotonic seconds of the last report
};

// Sends DownloadProgress when the whole percent changed or 5 s have passed
// since the last report.
void report_download_progress(const NotesDownloadJob& job, DownloadProgressMemory& memory, std::uint64_t bytes);
void download_with_curl(NotesDownloadJob job, std::stop_token stop = {});

std::uint64_t file_size_or_zero(const std::filesystem::path& path);

}  // namespace vobi::app
