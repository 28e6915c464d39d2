/*
 * Turns a sound file picked by the user into a call whose track is raw 16 kHz mono 16-bit samples.
 * import_audio_file runs the steps in order: refuse by kind and size, decode with ffmpeg or else
 * with the WAV reader here, let imported_call_title decide on the decoded length, then write the
 * track and after it the record. That decision is a problem, the id of an earlier import of the
 * same file, or a plan with title and times. Both decoders give the same sample format, so the
 * later steps don't care which one ran.
 */
#include "vobi-window/recording_import.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include <kit-process/process.hpp>
#include <kit-process/unique_fd.hpp>
#include <kit-text/text.hpp>
#include <vobi-core/records/atomic_file.hpp>
#include <vobi-core/records/meeting_store.hpp>
#include <vobi-core/records/meeting_utils.hpp>
#include <vobi-core/records/small_utils.hpp>

namespace vobi::window {
namespace {

namespace fs = std::filesystem;

// Lower case and without the dot, because the extension is lowered before it is looked up here.
constexpr std::string_view accepted_extensions[] = {"aiff", "aifc", "flac", "adts", "m4a", "mp3", "wav", "caf", "aac",
                                                    "aif",  "mp4",  "m4b",  "mov",  "qta", "3gp", "3g2", "amr"};

// The longest title a call gets from its file, in characters.
constexpr std::size_t longest_title = 120;
// A recording's own time is believed only from 2001 on and up to a day
// ahead of the clock (time zones and a clock slightly off).
constexpr double earliest_recorded_at = 978'307'200;
constexpr double latest_recorded_ahead = 86'400;
// Room beyond the track itself that an import leaves on the disk.
constexpr std::uint64_t space_margin_bytes = 268'435'456;
// Two imports of one file give lengths this close (decoders differ in the
// last frames).
constexpr double same_length_seconds = 2;

// A four-hour file decodes in a minute or two; a tool that hangs on a
// damaged file (or a named pipe picked in the dialog) is ended long before
// the user gives up on the import.
constexpr std::chrono::minutes ffmpeg_time_limit{10};
// The most track bytes a recording of the longest length takes.
constexpr std::uint64_t longest_track_bytes = static_cast<std::uint64_t>(longest_import_seconds) * track_bytes_per_second;
// Two bytes to a sample, so this is the same limit counted in samples, as decode_wav_file needs
// it.
constexpr std::uint64_t longest_track_samples = longest_track_bytes / 2;

constexpr std::string_view dialog_filter_globs = "*.wav *.mp3 *.m4a *.ogg *.opus *.flac *.webm *.mp4 *.mov";

// "calls/a.wav" gives "a.wav"; a name without a slash is returned whole.
std::string_view last_component(std::string_view name) {
    const auto slash = name.rfind('/');
    return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// The text after the last dot; none for a name without a dot, one whose
// only dot is its first character, and "..".
std::optional<std::string_view> extension_of(std::string_view name) {
    if (name == "..") return std::nullopt;
    // "a.tar.gz" gives "gz". A name that ends in a dot has an empty extension, which is not the
    // same as none.
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

// The further 1 taken off is the dot: "call.v2.wav" gives "call.v2". A name without an extension,
// such as ".wav", is its own stem.
std::string_view stem_of(std::string_view name) {
    const auto extension = extension_of(name);
    return extension ? name.substr(0, name.size() - extension->size() - 1) : name;
}

// Runs of white space made one space, the ends dropped.
std::string normalise_white_space(std::string_view text) {
    std::string out;
    for (const std::string_view piece : collect_str_pieces(text)) {
        if (!out.empty()) out += ' ';
        out += piece;
    }
    return out;
}

// Counts code points, not bytes, so the cut can't split a character. `end` becomes the byte offset
// at which character number `count`, counted from zero, begins: with a count of 2, "aéb" is cut at
// byte 3 and gives "aé". A text with no more than `count` characters is returned whole.
std::string first_characters(std::string_view text, std::size_t count) {
    std::size_t end = text.size();
    std::size_t seen = 0;
    kit::text::for_each_code_point(text, [&](char32_t, std::size_t at, std::size_t) {
        if (seen == count && end == text.size()) end = at;
        ++seen;
    });
    return std::string(text.substr(0, end));
}

// Five characters at least, so that something stands before the dot: "a.WAV" passes and ".wav"
// alone does not, in line with extension_of.
bool ends_in_wav(std::string_view name) {
    if (name.size() < 5) return false;
    return kit::text::ascii_iequal(name.substr(name.size() - 4), ".wav");
}

// Seconds since 1970 to the millisecond, half away from zero.
UtcDateTime time_to_the_millisecond(double seconds) {
    const double ms = std::round(seconds * 1000);
    // Converting a double outside the range of the integer type is undefined, so such a value
    // becomes 1970 instead. The bound also leaves room for the factor below: 9.0e15 times 1000
    // still fits 64 signed bits.
    if (!std::isfinite(ms) || std::abs(ms) > 9.0e15) return time_from_micros(0);
    return time_from_micros(static_cast<std::int64_t>(ms) * 1000);
}

std::string system_text(int err) { return std::strerror(err); }

// WAV numbers are little-endian: the bytes 34 12 (hex) give 0x1234, whatever the byte order of the
// machine.
std::uint16_t u16_at(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t u32_at(const unsigned char* p) {
    // Each byte is widened before its shift; as a plain int, a high byte of 128 or more would be
    // shifted into the sign bit.
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// pread may return fewer bytes than asked for, so this goes on until `count` are in. An
// interrupted call is tried again; an error or the end of the file before that is a failure, and
// `into` may then be partly filled.
bool read_exactly(int fd, std::uint64_t offset, void* into, std::size_t count) {
    auto* at = static_cast<unsigned char*>(into);
    while (count > 0) {
        const ssize_t n = ::pread(fd, at, count, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += n;
        offset += static_cast<std::uint64_t>(n);
        count -= static_cast<std::size_t>(n);
    }
    return true;
}

// The mono samples of a WAV data chunk, read a block of frames at a time:
// the resampler asks for ascending positions, two neighbours at once.
class MonoFrames {
public:
    // The descriptor is borrowed, not owned: it must stay open for as long as hold is called.
    MonoFrames(int fd, std::uint64_t data_offset, unsigned channels, std::uint64_t frames)
        : fd_(fd), offset_(data_offset), channels_(channels), frames_(frames) {}

    // Samples k and k + 1 (both below the frame count) are in the block
    // after this; false on a read error.
    bool hold(std::uint64_t k, std::uint64_t k1) {
        // Before the first read samples_ is empty, so this test fails and a block is loaded.
        if (k >= base_ && k1 < base_ + samples_.size()) return true;
        // The new block begins at k itself, not at a multiple of the block size. When k is the
        // last sample of the old block and k + 1 lies past it, both are therefore in the new one.
        base_ = k;
        // The last block is cut to the frames that are left, at least one since k is below the
        // frame count.
        const std::uint64_t count = std::min<std::uint64_t>(block_frames, frames_ - k);
        const std::size_t frame_bytes = std::size_t{2} * channels_;
        bytes_.resize(static_cast<std::size_t>(count) * frame_bytes);
        // After a failure here base_ has moved on while samples_ still holds the old block, so at
        // must not be called.
        if (!read_exactly(fd_, offset_ + k * frame_bytes, bytes_.data(), bytes_.size())) return false;
        samples_.resize(static_cast<std::size_t>(count));
        for (std::size_t f = 0; f < samples_.size(); ++f) {
            // The channels are averaged, which keeps the result within -1 to 1: a stereo frame of
            // 16384 and 0 gives (0.5 + 0) / 2 = 0.25.
            float sum = 0;
            for (unsigned c = 0; c < channels_; ++c) {
                const unsigned char* p = bytes_.data() + f * frame_bytes + std::size_t{2} * c;
                sum += static_cast<float>(static_cast<std::int16_t>(u16_at(p))) / 32768.0f;
            }
            samples_[f] = sum / static_cast<float>(channels_);
        }
        return true;
    }
    // Valid only for a position covered by the last successful hold; the index is not checked.
    float at(std::uint64_t k) const { return samples_[static_cast<std::size_t>(k - base_)]; }

private:
    static constexpr std::uint64_t block_frames = 65536;
    int fd_;
    std::uint64_t offset_;
    unsigned channels_;
    std::uint64_t frames_;
    std::uint64_t base_ = 0;
    std::vector<unsigned char> bytes_;
    std::vector<float> samples_;
};

// Appends one sample as two bytes, low byte first, the layout ffmpeg's s16le gives. The value is
// clamped first, so a loud one flattens instead of wrapping round. For example 0.5 becomes
// 16383.5, rounded to 16384, and is stored as the bytes 00 40 (hex).
void append_sample(std::string& out, float value) {
    const float clamped = std::clamp(value, -1.0f, 1.0f);
    const long scaled = std::clamp(std::lround(clamped * 32767.0f), -32768L, 32767L);
    const auto bits = static_cast<std::uint16_t>(static_cast<std::int16_t>(scaled));
    out += static_cast<char>(bits & 0xff);
    out += static_cast<char>(bits >> 8);
}

// The path that a dialog program prints. A program that can't be run, one that exits with a
// failure and one that prints nothing all give none, so the caller can't tell these apart.
std::optional<fs::path> run_dialog(const kit::process::Command& command, std::stop_token closing) {
    auto output = kit::process::run(command, {.stop = std::move(closing)});
    if (!output || !output->status.success()) return std::nullopt;
    const std::string text = kit::text::lossy_utf8(output->out);
    // The printed path ends in a line break, which is not part of the file's name.
    const std::string_view path = kit::text::trim_white_space(text);
    if (path.empty()) return std::nullopt;
    return fs::path(std::string(path));
}

}  // namespace

std::string_view import_problem_text(ImportProblem problem) {
    switch (problem) {
        case ImportProblem::unsupported_kind:
            return "Vobi can't import this kind of file";
        case ImportProblem::unknown_length:
        case ImportProblem::unreadable:
            return "Vobi couldn't read the sound in this file";
        case ImportProblem::no_sound:
            return "There's no sound in this file";
        case ImportProblem::too_long:
            return "Vobi imports recordings up to 4 hours";
        case ImportProblem::too_large:
            return "Vobi imports files up to 4 GB";
        case ImportProblem::no_space:
            return "There isn't enough free space for this recording";
    }
    // Reached for a value that has no case above.
    return "Vobi couldn't read the sound in this file";
}

// The kind is judged before the size, so a huge text file is reported as the wrong kind. Case
// doesn't matter ("Talk.MP3" passes), and a file of exactly the largest size is still accepted.
std::optional<ImportProblem> import_refusal_before_decoding(std::string_view file_name, std::uint64_t size_bytes) {
    const auto extension = extension_of(last_component(file_name));
    if (!extension || !kit::text::valid_utf8(*extension) ||
        std::ranges::find(accepted_extensions, kit::text::ascii_lower(*extension)) == std::end(accepted_extensions)) {
        return ImportProblem::unsupported_kind;
    }
    if (size_bytes > largest_import_bytes) return ImportProblem::too_large;
    return std::nullopt;
}

// Decides what becomes of a file from its probe alone, without writing anything. The tests run in
// a fixed order and the first that fails names the problem; the search for an earlier import comes
// last, once the length is known to be usable.
ImportDecision imported_call_title(const fs::path& support, const ImportProbe& probe, double now,
                                   MeetingSummaryCache* meetings) {
    if (const auto refusal = import_refusal_before_decoding(probe.file_name, probe.size_bytes)) return *refusal;
    // NaN compares false with everything and would slip through both range tests below. An
    // infinite length needs no test of its own, as it counts as too long.
    if (!probe.duration || std::isnan(*probe.duration)) return ImportProblem::unknown_length;
    const double duration = *probe.duration;
    if (duration < 1) return ImportProblem::no_sound;
    if (duration > longest_import_seconds) return ImportProblem::too_long;
    // Looked at only when the probe knows the free space. A started second counts as a whole one:
    // 10.2 seconds need room for 11, plus the margin.
    if (probe.free_bytes) {
        const double needed = std::ceil(duration) * static_cast<double>(track_bytes_per_second) +
                              static_cast<double>(space_margin_bytes);
        if (static_cast<double>(*probe.free_bytes) < needed) return ImportProblem::no_space;
    }

    ImportPlan plan;
    const auto recorded = probe.recorded_at;
    // A recorded time outside the believed range, such as 0, is dropped, and the recording is
    // taken to have ended just now. A 600 second file then starts at now - 600 and ends at now.
    plan.start = recorded && std::isfinite(*recorded) && *recorded >= earliest_recorded_at &&
                         *recorded <= now + latest_recorded_ahead
                     ? *recorded
                     : now - duration;
    plan.end = plan.start + duration;
    // The title is the first of these that isn't blank: the hint, the stem of the file name, the
    // file name as it is. "Team   call.m4a" without a hint gives "Team call".
    std::string title = probe.title_hint ? normalise_white_space(*probe.title_hint) : std::string();
    const std::string_view name = last_component(probe.file_name);
    if (title.empty() && kit::text::valid_utf8(name)) title = normalise_white_space(stem_of(name));
    if (title.empty()) title = probe.file_name;
    plan.title = first_characters(title, longest_title);
    plan.label = probe.from_microphone ? "Microphone" : "Recording";
    plan.file_name = probe.file_name;

    // Held by value, because the cache made here when the caller gives none is gone at the end of
    // this statement.
    const std::vector<Meeting> listed =
        meetings != nullptr ? meetings->meetings() : MeetingSummaryCache(support).meetings();
    for (const Meeting& meeting : listed) {
        if (meeting.imported != probe.file_name) continue;
        // The name alone doesn't make a repeat, as recorders use the same names again. With an
        // earlier import of 600 seconds, one of 601.5 is the same recording and one of 603 is a
        // new one.
        if (std::abs(meeting_duration(meeting, now).second - duration) <= same_length_seconds) {
            return ImportedBefore{meeting.id};
        }
    }
    return plan;
}

PickedName picked_name(const fs::path& path) {
    const std::string name = path.filename().string();
    if (!kit::text::valid_utf8(name)) return {"recording.wav", std::nullopt};
    return {name, std::string(stem_of(name))};
}

// Has ffmpeg write the sound to its standard output as bare samples without a header, so the size
// of the output alone gives the length.
DecodedTrack decode_with_ffmpeg(const fs::path& path) {
    const kit::process::Command command{
        .program = "ffmpeg",
        .args = {"-v", "error", "-i", path.string(), "-ac", "1", "-ar", "16000", "-f", "s16le", "pipe:1"},
        .stdout_mode = kit::process::Stdio::pipe,
    };
    auto output = kit::process::run(command, {.timeout = ffmpeg_time_limit, .max_output = longest_track_bytes});
    if (!output) {
        // EFBIG is taken to mean that the output passed max_output, hence a recording that is too
        // long. Other failures, such as a missing ffmpeg, count as unreadable, which lets
        // import_audio_file try the WAV reader.
        return std::unexpected(output.error().code == EFBIG ? ImportProblem::too_long : ImportProblem::unreadable);
    }
    if (!output->status.success() || output->out.empty()) return std::unexpected(ImportProblem::unreadable);
    return std::move(output->out);
}

// Reads an uncompressed 16-bit WAV without any outside program: walks its chunks to find the
// format and the samples, mixes the channels into one and resamples to 16 kHz by drawing a
// straight line between neighbouring samples.
DecodedTrack decode_wav_file(const fs::path& path) {
    const auto unreadable = std::unexpected(ImportProblem::unreadable);
    kit::process::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) return unreadable;
    struct stat info {};
    // Asked of the open descriptor, not the path, so the size belongs to the very file that is
    // read below.
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return unreadable;
    const auto size = static_cast<std::uint64_t>(info.st_size);
    unsigned char head[12];
    if (size < 44 || !read_exactly(file.get(), 0, head, sizeof head)) return unreadable;
    if (std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0) return unreadable;

    // These values stand if the file has no "fmt " chunk.
    unsigned channels = 1;
    std::uint32_t rate = 16000;
    unsigned bits = 16;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> data;  // offset, length
    std::uint64_t at = 12;
    // The numbers are unsigned, so `at` must not pass `size` here; the smallest size accepted
    // above and the break at the end of the loop see to that.
    while (size - at >= 8) {
        unsigned char chunk[8];
        if (!read_exactly(file.get(), at, chunk, sizeof chunk)) return unreadable;
        const std::uint64_t length = u32_at(chunk + 4);
        const std::uint64_t start = at + 8;
        // Compared by subtraction, so nothing can overflow. A chunk that claims more bytes than
        // the file has left fails the reading.
        if (length > size - start) return unreadable;
        if (std::memcmp(chunk, "fmt ", 4) == 0 && length >= 16) {
            unsigned char format[16];
            if (!read_exactly(file.get(), start, format, sizeof format)) return unreadable;
            // 1 is the WAVE format tag for plain PCM; other encodings are refused.
            if (u16_at(format) != 1) return unreadable;
            channels = u16_at(format + 2);
            rate = u32_at(format + 4);
            bits = u16_at(format + 14);
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            // The walk goes on after the samples are found, since the format may come later in the
            // file. If there are several data chunks, the last one counts.
            data = {start, length};
        }
        // Chunks are padded to an even length: one of 5 bytes is followed by a pad byte, and the
        // next begins 6 bytes after its start. If the file ends without that pad byte, `at` lands
        // one past the end and the walk stops.
        at = start + length + (length & 1);
        if (at > size) break;
    }
    if (!data || bits != 16 || channels == 0 || rate == 0) return unreadable;
    // An incomplete frame at the end is dropped: 10 bytes of stereo hold 2 whole frames of 4
    // bytes.
    const std::uint64_t frames = data->second / (std::uint64_t{2} * channels);
    if (frames == 0) return unreadable;

    // Source frames to one output sample: 3 at 48000 Hz and 2.75625 at 44100 Hz, where 44100
    // frames become 16000 samples.
    const double ratio = static_cast<double>(rate) / 16000.0;
    const double wanted = std::round(static_cast<double>(frames) / ratio);
    // Known from the header alone: a track past four hours is refused before
    // a sample is read or a byte of it is held.
    if (wanted > static_cast<double>(longest_track_samples)) return std::unexpected(ImportProblem::too_long);
    // A very short file still gives a sample: one frame at 48000 Hz rounds to 0 and is raised to
    // 1.
    const auto count = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(wanted));

    MonoFrames mono(file.get(), data->first, channels, frames);
    std::string track;
    track.reserve(static_cast<std::size_t>(count) * 2);
    const double last = static_cast<double>(frames - 1);
    for (std::uint64_t i = 0; i < count; ++i) {
        // Held at the last frame, which matters when the rate is raised. Three frames at 8000 Hz
        // give six samples, and the last would sit at 2.5, past frame 2.
        const double p = std::min(static_cast<double>(i) * ratio, last);
        const auto k = static_cast<std::uint64_t>(std::floor(p));
        const std::uint64_t k1 = std::min(k + 1, frames - 1);
        if (!mono.hold(k, k1)) return unreadable;
        // How far p lies between the two frames: at 44100 Hz sample 1 sits at 2.75625, so it takes
        // frame 2 and moves 0.75625 of the way to frame 3.
        const float weight = static_cast<float>(p - static_cast<double>(k));
        const float a = mono.at(k);
        append_sample(track, a + (mono.at(k1) - a) * weight);
    }
    return track;
}

std::optional<fs::path> pick_audio_file(std::string_view title, const std::stop_token& closing) {
    const kit::process::Command zenity{
        .program = "zenity",
        .args = {"--file-selection", fmt::format("--title={}", title),
                 fmt::format("--file-filter=Audio | {}", dialog_filter_globs)},
        .stdout_mode = kit::process::Stdio::pipe,
    };
    if (auto path = run_dialog(zenity, closing)) return path;
    // Ended as its window closes: a cancel, which asks no other dialog.
    if (closing.stop_requested()) return std::nullopt;
    // The two programs take the filter in opposite order: zenity wants the label before the
    // patterns, kdialog after them. kdialog also needs a starting folder before the filter.
    const kit::process::Command kdialog{
        .program = "kdialog",
        .args = {"--getopenfilename", ".", fmt::format("{} | Audio", dialog_filter_globs), "--title",
                 std::string(title)},
        .stdout_mode = kit::process::Stdio::pipe,
    };
    return run_dialog(kdialog, closing);
}

// Gives the id of the new call, or of the earlier one if this file was imported before; the caller
// gets no sign of which. The error is a text, either one of the import problems or a message about
// the file system.
std::expected<std::string, std::string> import_audio_file(const fs::path& support, const fs::path& path, double now,
                                                          MeetingSummaryCache* meetings) {
    const auto failed = [](ImportProblem problem) { return std::unexpected(std::string(import_problem_text(problem))); };
    struct stat info {};
    // stat follows links, so a link to a recording is imported like the recording itself.
    if (::stat(path.c_str(), &info) != 0) {
        return std::unexpected(fmt::format("vobi-window: {}: {}", path.string(), system_text(errno)));
    }
    // A folder, a device or a pipe has no recording to read (and a pipe
    // would keep the decoder waiting).
    if (!S_ISREG(info.st_mode)) return failed(ImportProblem::unreadable);
    const auto size = static_cast<std::uint64_t>(info.st_size);
    const PickedName name = picked_name(path);
    // Kind and size need no sound: nothing is decoded for a file refused on
    // either.
    if (const auto refusal = import_refusal_before_decoding(name.name, size)) return failed(*refusal);

    DecodedTrack track = decode_with_ffmpeg(path);
    // Only an unreadable file gets a second try; a verdict of too long stands.
    if (!track && track.error() == ImportProblem::unreadable && ends_in_wav(name.name)) track = decode_wav_file(path);
    if (!track) return failed(track.error());

    // The length comes from the decoded samples, not from what the file says about itself.
    const double duration = static_cast<double>(track->size()) / static_cast<double>(track_bytes_per_second);
    const ImportProbe probe{.duration = duration, .file_name = name.name, .title_hint = name.stem, .size_bytes = size};
    const ImportDecision decision = imported_call_title(support, probe, now, meetings);
    if (const auto* problem = std::get_if<ImportProblem>(&decision)) return failed(*problem);
    if (const auto* before = std::get_if<ImportedBefore>(&decision)) return before->id;
    const auto& plan = std::get<ImportPlan>(decision);

    Meeting meeting = new_meeting(plan.label, time_to_the_millisecond(plan.start));
    meeting.event = plan.title;
    meeting.imported = plan.file_name;
    meeting.ended_at = time_to_the_millisecond(plan.end);
    meeting.status = MeetingStatus::processing;

    // The track goes in before the record: a record in `processing` is work
    // for the engine, which must find its audio there. A folder of this id
    // that exists already is another call's and is left alone.
    const fs::path folder = meeting_dir(support, meeting.id);
    std::error_code ec;
    // If the test itself fails, the folder is taken to exist: refusing an import is better than
    // writing into another call.
    if (fs::exists(folder, ec) || ec) {
        return std::unexpected(fmt::format("vobi-window: the call folder {} exists already", folder.string()));
    }
    // Stops at the first step that fails and hands on its error.
    const auto written = [&]() -> Result {
        if (auto made = ensure_private_dir(folder); !made) return made;
        if (auto saved = write_file_atomically(folder / "others.pcm", *track); !saved) return saved;
        return create_meeting(support, meeting);
    }();
    // Removes what the steps above left behind. This can't hit an older call, because the folder
    // was found not to exist just before. The result of the removal is dropped, so the message
    // stays that of the first failure.
    if (!written) {
        (void)delete_meeting(support, meeting.id);
        return std::unexpected(written.error().message);
    }
    return meeting.id;
}

}  // namespace vobi::window
