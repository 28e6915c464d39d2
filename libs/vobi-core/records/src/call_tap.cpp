/*
 * Measures the loud sound in two raw recordings of a call and leaves one of them under the name
 * others.pcm. `check_call_tap` drives it: `settle_call_tracks` measures both tracks with the same
 * frame counter, then either renames everything.pcm over others.pcm or deletes it, and the
 * meeting's start times are brought in line with the outcome. Since everything.pcm is gone after a
 * successful run, a repeated run finds nothing to settle and leaves the meeting alone.
 */
#include "vobi-core/records/call_tap.hpp"

#include <kit-process/unique_fd.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "vobi-core/records/log.hpp"

namespace vobi {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t frame_bytes = 320;             // 160 samples, 10 ms
constexpr double full_scale_squared = 1073676289.0;  // 32767^2

using Fd = kit::process::UniqueFd;

struct HeardCounter {
    std::uint64_t loud_samples = 0;
    bool any_sound = false;

    // Counts a frame as a whole or not at all, by its mean square relative to full scale: samples
    // all at 3277 give about 0.01, samples all at 32767 give 1. Bytes are read as little-endian
    // signed 16-bit values, so FF FF is -1. The early return for no samples avoids dividing by
    // zero.
    void frame(const unsigned char* bytes, std::size_t n_bytes) {
        const std::size_t n = n_bytes / 2;
        if (n == 0) return;
        double sum = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            const auto s = static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[2 * i]) |
                                                     (static_cast<std::uint16_t>(bytes[2 * i + 1]) << 8));
            // One non-zero sample is enough here, even in a frame too quiet to count as loud, so
            // this tells digital silence from faint sound.
            if (s != 0) any_sound = true;
            const double d = s;
            sum += d * d;
        }
        if (sum / (static_cast<double>(n) * full_scale_squared) >= loud_frame_mean_square) loud_samples += n;
    }
};

// The folder's entries reach the disk, so a settled track survives a crash.
void sync_dir(const fs::path& dir) {
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() >= 0) ::fsync(fd.get());
}

std::expected<void, Error> replace_others(const fs::path& everything, const fs::path& others) {
    // The rename replaces an existing others.pcm in one step and also works when there is none, so
    // both callers' cases need no prior delete.
    if (::rename(everything.c_str(), others.c_str()) != 0) {
        return std::unexpected(os_error(errno, "cannot put everything.pcm in place of others.pcm"));
    }
    sync_dir(everything.parent_path());
    return {};
}

std::expected<void, Error> drop_everything(const fs::path& everything) {
    if (::unlink(everything.c_str()) != 0) return std::unexpected(os_error(errno, "cannot remove everything.pcm"));
    sync_dir(everything.parent_path());
    return {};
}

// The instant of a microsecond count since 1970, or none outside the range
// of `UtcDateTime`.
std::optional<UtcDateTime> instant_from_micros(std::int64_t u) {
    // Division truncates toward zero, so counts before 1970 are moved down to the floor. For -1
    // the seconds become -1 and the rest 999999; the day then becomes -1 and the second of the day
    // 86399.
    std::int64_t secs = u / 1'000'000;
    std::int64_t rest = u % 1'000'000;
    if (rest < 0) {
        secs -= 1;
        rest += 1'000'000;
    }
    std::int64_t days = secs / 86400;
    if (secs % 86400 < 0) days -= 1;
    static const std::int64_t min_days = days_from_civil(-262143, 1, 1);
    static const std::int64_t max_days = days_from_civil(262142, 12, 31);
    if (days < min_days || days > max_days) return std::nullopt;
    return UtcDateTime{days, static_cast<std::uint32_t>(secs - days * 86400), static_cast<std::uint32_t>(rest * 1000)};
}

}  // namespace

// A missing file gives an empty optional and not an error; an existing empty file gives a measure
// of zero seconds without sound.
std::expected<std::optional<HeardMeasure>, Error> measure_heard_seconds(const fs::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ENOENT) return std::optional<HeardMeasure>{};
        return std::unexpected(os_error(errno, "cannot open " + path.string()));
    }
    std::vector<unsigned char> buffer(64 * 1024);
    // Holds the start of a frame that one read cut off, so frame borders do not depend on read
    // sizes. If a read returns 500 bytes, 320 are counted straight from the buffer and 180 wait
    // here; the next read supplies the missing 140.
    std::array<unsigned char, frame_bytes> pending{};
    std::size_t filled = 0;
    HeardCounter counter;
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error(errno, "cannot read " + path.string()));
        }
        if (n == 0) break;
        std::size_t at = 0;
        const auto got = static_cast<std::size_t>(n);
        while (at < got) {
            if (filled == 0 && got - at >= frame_bytes) {
                counter.frame(buffer.data() + at, frame_bytes);
                at += frame_bytes;
                continue;
            }
            const std::size_t take = std::min(frame_bytes - filled, got - at);
            std::copy_n(buffer.data() + at, take, pending.data() + filled);
            filled += take;
            at += take;
            if (filled == frame_bytes) {
                counter.frame(pending.data(), frame_bytes);
                filled = 0;
            }
        }
    }
    // The last short frame is averaged over its own length: 100 bytes left over are judged as 50
    // samples.
    if (filled >= 2) counter.frame(pending.data(), filled);  // a single odd byte is dropped
    return std::optional<HeardMeasure>{
        HeardMeasure{static_cast<double>(counter.loud_samples) / 16000.0, counter.any_sound}};
}

std::expected<std::optional<Settlement>, Error> settle_call_tracks(const fs::path& meeting_dir) {
    const fs::path everything = meeting_dir / "everything.pcm";
    const fs::path others = meeting_dir / "others.pcm";
    auto e = measure_heard_seconds(everything);
    if (!e) return std::unexpected(std::move(e.error()));
    if (!*e) return std::optional<Settlement>{};
    const double everything_heard = (*e)->heard_seconds;
    auto o = measure_heard_seconds(others);
    if (!o) return std::unexpected(std::move(o.error()));
    // Without a call track there is nothing to compare, so the full recording takes its place and
    // the call counts as heard for 0 seconds.
    if (!*o) {
        if (auto r = replace_others(everything, others); !r) return std::unexpected(std::move(r.error()));
        return std::optional<Settlement>{Settlement{0.0, everything_heard, true}};
    }
    const double others_heard = (*o)->heard_seconds;
    struct stat st {};
    // The size is asked for separately because an empty file and a silent one both measure as zero
    // seconds without sound.
    if (::stat(others.c_str(), &st) != 0) return std::unexpected(os_error(errno, "cannot read others.pcm"));

    // The order of the cases matters. An empty call track is replaced however short the other is;
    // one holding nothing but zeros is replaced once 5 seconds were heard elsewhere. Only after
    // these does the limit of 10 seconds drop everything.pcm as too little to compare by share.
    bool keep = false;
    if (st.st_size == 0) {
        keep = true;
    } else if (everything_heard >= 5.0 && !(*o)->any_sound) {
        keep = true;
    } else if (everything_heard < 10.0) {
        keep = false;
    } else {
        // The call track loses when it heard less than a twentieth of the full recording, but at
        // least 2 seconds are asked of it. With 100 seconds heard the bar is 5; with 20 it is 2,
        // as the share alone would be 1.
        keep = std::max(0.05 * everything_heard, 2.0) > others_heard;
    }
    auto done = keep ? replace_others(everything, others) : drop_everything(everything);
    if (!done) return std::unexpected(std::move(done.error()));
    return std::optional<Settlement>{Settlement{others_heard, everything_heard, keep}};
}

// Returns true only when everything.pcm became others.pcm, which is when the start times in
// `meeting` may change. A failure is logged and leaves `meeting` untouched.
bool check_call_tap(const fs::path& support, const fs::path& meeting_dir, Meeting& meeting) {
    auto settled = settle_call_tracks(meeting_dir);
    if (!settled) {
        append_log_line(support, "system audio", {{"settle", log_error_text(settled.error().code)}});
        return false;
    }
    if (!*settled) return false;
    const Settlement& s = **settled;
    append_log_line(support, "system audio",
                    {{"settled", s.everything_kept ? "everything" : "call"},
                     {"call heard", fmt::format("{:.1f}", s.others_heard)},
                     {"everything heard", fmt::format("{:.1f}", s.everything_heard)}});
    // Copied before the reset, because the field is cleared in both outcomes: its file no longer
    // exists under that name.
    const std::optional<std::int64_t> micros = meeting.everything_started_at_micros;
    meeting.everything_started_at_micros.reset();
    if (!s.everything_kept) return false;
    // Without a recorded start the call track's old start times stay, and the result is still
    // true.
    if (micros) {
        meeting.others_started_at_micros = *micros;
        meeting.others_started_at = instant_from_micros(*micros);
    }
    return true;
}

}  // namespace vobi
