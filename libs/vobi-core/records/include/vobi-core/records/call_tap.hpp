#pragma once
// The call tap check: a meeting folder may hold, beside mic.pcm and
// others.pcm, everything.pcm, a capture of the whole system's sound. The
// check measures how much sound each candidate for the other participants'
// track heard, keeps everything.pcm in place of others.pcm when the dedicated
// track heard too little, deletes it otherwise, and logs the decision.
//
// Tracks are raw signed 16-bit little-endian mono PCM at 16 kHz. Every file
// change is one rename or one unlink, so a crash at any point leaves either
// the old pair of files or the settled others.pcm: processing always finds a
// whole track.

#include <expected>
#include <filesystem>
#include <optional>

#include "vobi-core/records/error.hpp"
#include "vobi-core/records/meeting.hpp"

namespace vobi {

// -45 dB: the single-precision value of 10^-4.5 widened to double.
inline constexpr double loud_frame_mean_square = 3.1622773768568996e-05;

struct HeardMeasure {
    double heard_seconds = 0.0;  // samples in loud 10 ms frames / 16000
    bool any_sound = false;      // some sample is not 0
    bool operator==(const HeardMeasure&) const = default;
};

struct Settlement {
    double others_heard = 0.0;
    double everything_heard = 0.0;
    bool everything_kept = false;
    bool operator==(const Settlement&) const = default;
};

// None when the file does not exist.
std::expected<std::optional<HeardMeasure>, Error> measure_heard_seconds(const std::filesystem::path& path);

// None when the folder holds no everything.pcm.
std::expected<std::optional<Settlement>, Error> settle_call_tracks(const std::filesystem::path& meeting_dir);

// True when everything.pcm now serves as others.pcm; the meeting's start
// times are updated to match (the caller saves the meeting). Never fails:
// an I/O error is one log line and the answer false.
bool check_call_tap(const std::filesystem::path& support, const std::filesystem::path& meeting_dir, Meeting& meeting);

}  // namespace vobi
