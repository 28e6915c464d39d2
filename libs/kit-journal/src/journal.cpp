/*
 * Converts float samples to 16-bit bytes and appends them to a single file descriptor, syncing by
 * the caller's clock. AudioJournal::create opens and checks the file and gives the descriptor to a
 * State; append converts, writes and perhaps syncs, and finish does the last sync and the close.
 * Write and sync errors go through State::fail, which keeps the first one and closes the
 * descriptor, so a negative fd means failed or finished. The mutex in State guards all of it but
 * the path, which is set once in create.
 */
#include "kit-journal/journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

#include <fmt/format.h>

namespace kit::journal {
namespace {

constexpr std::int64_t nanos_per_second = 1'000'000'000;

Error os_error(const std::filesystem::path& path, std::string_view what, int code) {
    return Error{code, fmt::format("kit-journal: {}: {}: {}", path.string(), what, std::strerror(code))};
}

}  // namespace

MonotonicTime monotonic_now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return MonotonicTime{ts.tv_sec, ts.tv_nsec};
}

// Not-a-number has to be caught first: clamp would let it through, and converting it to an integer
// is undefined. Scaling by 32767 on both sides makes -1 come out as -32767, so -32768 does not
// occur; 0.5 gives 16383.5 and is cut to 16383.
std::int16_t sample_to_pcm(float sample) {
    if (std::isnan(sample)) return 0;
    float v = std::clamp(sample, -1.0f, 1.0f) * 32767.0f;
    v = std::clamp(v, -32768.0f, 32767.0f);
    return static_cast<std::int16_t>(v);
}

// Held through a pointer so that a journal can be moved although a mutex cannot. The methods
// ending in _locked, and fail, expect the caller to hold the lock.
struct AudioJournal::State {
    std::filesystem::path path;
    mutable std::mutex lock;
    int fd = -1;
    std::optional<Error> failure;
    std::optional<MonotonicTime> last_sync;
    std::vector<std::byte> bytes;  // conversion buffer, reused between blocks

    // Closes without a sync and without reporting anything, so a caller who wants to know the
    // outcome has to call finish first.
    ~State() {
        if (fd >= 0) ::close(fd);
    }

    void fail(Error error) {
        if (!failure) failure = std::move(error);
        if (fd >= 0) ::close(fd);
        fd = -1;
    }

    // One write may take just part of the data, so the loop carries on with the rest. The part
    // already written stays in the file when a later write fails.
    bool write_locked(std::span<const std::byte> data) {
        if (fd < 0) return false;
        while (!data.empty()) {
            const ssize_t n = ::write(fd, data.data(), data.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                fail(os_error(path, "write failed", errno));
                return false;
            }
            // Without this case a write that makes no progress would repeat forever.
            if (n == 0) {
                fail(Error{EIO, fmt::format("kit-journal: {}: failed to write whole buffer", path.string())});
                return false;
            }
            data = data.subspan(static_cast<std::size_t>(n));
        }
        return true;
    }

    // Needs an open descriptor. It returns nothing; a caller can tell a failure by fd having
    // become negative, as finish does.
    void sync_locked(std::string_view what) {
        while (fdatasync(fd) != 0) {
            if (errno == EINTR) continue;
            fail(os_error(path, what, errno));
            return;
        }
    }
};

AudioJournal::AudioJournal(std::unique_ptr<State> state) : state_(std::move(state)) {}
AudioJournal::AudioJournal(AudioJournal&&) noexcept = default;
// The State being replaced is destroyed, which closes its file without a final sync.
AudioJournal& AudioJournal::operator=(AudioJournal&&) noexcept = default;
AudioJournal::~AudioJournal() = default;

std::expected<AudioJournal, Error> AudioJournal::create(const std::filesystem::path& path) {
    // O_NOFOLLOW: a planted link cannot redirect the track elsewhere.
    // O_NONBLOCK: opening a planted FIFO fails instead of hanging.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) return std::unexpected(os_error(path, "cannot open", errno));
    auto state = std::make_unique<State>();
    state->path = path;
    state->fd = fd;
    struct stat st {};
    // From here on an early return closes the descriptor through the State. The error is built
    // before that happens, so the close cannot disturb its errno value.
    if (::fstat(fd, &st) != 0) return std::unexpected(os_error(path, "cannot open", errno));
    if (!S_ISREG(st.st_mode)) return std::unexpected(os_error(path, "cannot open", EINVAL));
    // The mode given to open applies just to a new file and is cut by the umask, so an existing
    // file may need this correction.
    if ((st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0)
        return std::unexpected(os_error(path, "cannot set mode 0600", errno));
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return AudioJournal(std::move(state));
}

void AudioJournal::append(std::span<const float> samples, MonotonicTime time) {
    if (samples.empty()) return;
    const std::lock_guard guard(state_->lock);
    // After a clean finish there is no failure to stop at; such a block gets as far as
    // write_locked, which refuses it because the descriptor is gone.
    if (state_->failure) return;
    auto& bytes = state_->bytes;
    bytes.resize(samples.size() * 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // Going through an unsigned value keeps the shift free of sign bits: -32767 is 0x8001 and
        // is stored as 01 80.
        const auto v = static_cast<std::uint16_t>(sample_to_pcm(samples[i]));
        bytes[2 * i] = static_cast<std::byte>(v & 0xff);
        bytes[2 * i + 1] = static_cast<std::byte>(v >> 8);
    }
    if (!state_->write_locked(bytes)) return;
    bool sync = !state_->last_sync;
    if (state_->last_sync) {
        // The nanosecond part may be negative: from 10.5 s to 11.499999999 s it is 1000000000 - 1,
        // one short of a sync. A clock that went back gives a negative total and no sync.
        const std::int64_t elapsed = (time.seconds - state_->last_sync->seconds) * nanos_per_second +
                                     (time.nanoseconds - state_->last_sync->nanoseconds);
        sync = elapsed >= nanos_per_second;
    }
    if (sync) {
        // Set before the sync runs, so it marks the last attempt, including one that failed.
        state_->last_sync = time;
        state_->sync_locked("sync failed");
    }
}

std::expected<void, Error> AudioJournal::finish() {
    const std::lock_guard guard(state_->lock);
    if (state_->fd >= 0) {
        state_->sync_locked("final sync failed");
        if (state_->fd >= 0) {
            // An interrupted close is not counted as a failure and not repeated, since Linux has
            // released the descriptor by then.
            if (::close(state_->fd) != 0 && errno != EINTR && !state_->failure)
                state_->failure = os_error(state_->path, "close failed", errno);
            state_->fd = -1;
        }
    }
    if (state_->failure) return std::unexpected(*state_->failure);
    return {};
}

bool AudioJournal::write_all(std::span<const std::byte> bytes) {
    const std::lock_guard guard(state_->lock);
    return state_->write_locked(bytes);
}

std::optional<Error> AudioJournal::failure() const {
    const std::lock_guard guard(state_->lock);
    return state_->failure;
}

std::optional<MonotonicTime> AudioJournal::last_sync() const {
    const std::lock_guard guard(state_->lock);
    return state_->last_sync;
}

const std::filesystem::path& AudioJournal::path() const { return state_->path; }

}  // namespace kit::journal
