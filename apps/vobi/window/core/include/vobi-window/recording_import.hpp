#pragma once
// Bringing a recording made elsewhere in as a call: the file dialog, the
// decoders that turn the file into the system's track (16 kHz mono signed
// 16-bit little-endian PCM), the plan that decides whether and how the file
// becomes a call, and the import that writes the call's folder. The new call
// has `others.pcm` as its only track and the status `processing`, so the
// engine processes it like a recorded one.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

namespace vobi {
class MeetingSummaryCache;
}

namespace vobi::window {

// Bytes of track per second: 16000 samples of two bytes.
inline constexpr std::uint64_t track_bytes_per_second = 32000;
// The longest recording taken, in seconds (4 hours).
inline constexpr double longest_import_seconds = 14400;
// The largest file taken, in bytes.
inline constexpr std::uint64_t largest_import_bytes = 4'000'000'000;

// Why a file is not imported. The numbers are the planner's reason codes.
enum class ImportProblem : std::uint8_t {
    unsupported_kind = 0,  // the extension is not one of the accepted ones
    unknown_length = 1,    // the length of the sound is not known
    no_sound = 2,          // shorter than 1 second
    too_long = 3,          // longer than 4 hours
    too_large = 4,         // the file is larger than 4 GB
    no_space = 5,          // less free space than the audio needs
    unreadable = 6,        // neither decoder gave a track (the import's own)
};

// The English text an import fails with.
std::string_view import_problem_text(ImportProblem problem);

// What the import knows of the file when it asks for a plan.
struct ImportProbe {
    std::optional<double> duration{};      // seconds; none when unknown
    std::optional<double> recorded_at{};   // seconds since 1970, when known
    std::optional<std::uint64_t> free_bytes{};  // free space for the audio, when known
    std::string file_name{};
    std::optional<std::string> title_hint{};
    std::uint64_t size_bytes = 0;
    bool from_microphone = false;
};

// A new call for the file.
struct ImportPlan {
    std::string label;  // "Microphone" or "Recording"
    std::string title;  // at most 120 characters
    std::string file_name;
    double start = 0;  // seconds since 1970
    double end = 0;
    bool operator==(const ImportPlan&) const = default;
};

// The same file imported before: the id of that call.
struct ImportedBefore {
    std::string id;
    bool operator==(const ImportedBefore&) const = default;
};

using ImportDecision = std::variant<ImportProblem, ImportedBefore, ImportPlan>;

// The refusal that needs no sound: the kind (by the extension of the name's
// last component) and the size. Checked before anything is decoded.
std::optional<ImportProblem> import_refusal_before_decoding(std::string_view file_name, std::uint64_t size_bytes);

// Decides on the probe at `now`: the refusals in the order kind, size,
// length, space; then a call of the support folder (newest first) whose
// `imported` is this file name and whose length is within 2 seconds of the
// duration; else a new plan. Reads the meetings through `meetings` when
// given (it must list `support`), else reads them afresh.
ImportDecision imported_call_title(const std::filesystem::path& support, const ImportProbe& probe, double now,
                                   MeetingSummaryCache* meetings = nullptr);

// The file name shown and stored for a picked path: its last component
// when that is UTF-8, else "recording.wav"; the stem is absent then.
struct PickedName {
    std::string name;
    std::optional<std::string> stem;
};
PickedName picked_name(const std::filesystem::path& path);

// A decoded track: the track's bytes, or the problem that stopped decoding.
using DecodedTrack = std::expected<std::string, ImportProblem>;

// ffmpeg -v error -i <path> -ac 1 -ar 16000 -f s16le pipe:1, started by
// name without a shell and ended after `ffmpeg_time_limit`. A run that fails
// or writes nothing gives `unreadable`; one that writes more track than 4
// hours gives `too_long` as soon as it does, so no more is ever held.
DecodedTrack decode_with_ffmpeg(const std::filesystem::path& path);

// The system's own decoder for 16-bit integer PCM WAV files of any channel
// count and rate, mixed to mono and resampled linearly to 16 kHz. Reads the
// chunk headers first and refuses a track longer than 4 hours before it
// reads the samples, which it then reads in blocks.
DecodedTrack decode_wav_file(const std::filesystem::path& path);

// The file dialog: zenity, then kdialog when zenity does not give a path.
// None when neither gives one, or when `closing` ends the dialog (its
// window closes), which then asks no other.
std::optional<std::filesystem::path> pick_audio_file(std::string_view title, const std::stop_token& closing = {});

// Imports the file at `path` as a new call of `support` at `now` (seconds
// since 1970): the call's id, or the text the import fails with. The track
// is written before the record, and a failure after the call's folder was
// made removes the folder, so the engine never finds a call without its
// audio.
std::expected<std::string, std::string> import_audio_file(const std::filesystem::path& support,
                                                          const std::filesystem::path& path, double now,
                                                          MeetingSummaryCache* meetings = nullptr);

}  // namespace vobi::window
