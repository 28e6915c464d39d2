#pragma once
// Recording one meeting as two raw PCM tracks in its folder: the microphone
// into "mic.pcm" and the monitor of the default output (the other side of
// the call) into "others.pcm". Each track is read from an external recorder
// tool (pw-record, else parecord) by a thread of its own
// ("kit-audio-linux-mic", "kit-audio-linux-others") and written through an
// audio journal.
//
// Track format (shared with the processing and the import of recordings):
// signed 16-bit little-endian, mono, 16000 Hz, no header, mode 0600.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kit-audio/error.hpp"
#include "kit-process/process.hpp"

namespace kit::audio {

enum class Track : std::uint8_t { mic, others };

// A track whose tool stopped delivering while the recording went on: the
// tool exited or its pipe failed, and the track no longer grows. Also told
// for an others track that could not be set up at all (no default output,
// no tool), with the cause.
struct TrackEnded {
    Track track = Track::mic;
    std::uint64_t bytes = 0;  // what the tool delivered before it ended
    std::string problem{};    // why the tool never ran; empty when it ran
};

struct RecorderOptions {
    // Told once, with the reason, when the others track cannot be recorded;
    // from the others track's thread, so what it refers to must outlive the
    // recorder. By default the warning goes to standard error.
    std::function<void(std::string_view)> warn{};
    // How long stopping waits for a tool to deliver its next block or exit
    // before it kills the tool.
    std::chrono::milliseconds stop_grace{250};
    // Limit for the query of the default output device, which runs on the
    // others track's thread (a stop ends it at once).
    std::chrono::milliseconds query_timeout{5000};
    // Told from the track's reader thread when its tool ends before the
    // recording is stopped; never told for a stop.
    std::function<void(const TrackEnded&)> track_ended{};
};

class Recorder {
public:
    Recorder(Recorder&&) noexcept;
    Recorder& operator=(Recorder&&) noexcept;
    ~Recorder();  // stops as `stop_recording` does when not stopped yet

    // The bytes the track's tool has delivered so far.
    std::uint64_t delivered_bytes(Track track) const;

private:
    struct TrackState;
    struct State;
    friend std::expected<Recorder, Error> start_recording(const std::filesystem::path&,
                                                          const std::optional<std::string>&, const RecorderOptions&);
    friend std::expected<void, Error> stop_recording(Recorder);
    explicit Recorder(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// Creates (or empties) both track files, then starts recording the named
// microphone (the default input when none) and returns; the others track's
// thread then asks for the default output and records its monitor when it
// can be found. Only a failure of the microphone side is an error; without
// the others side the recording goes on with the microphone alone (told to
// `warn` and `track_ended`).
std::expected<Recorder, Error> start_recording(const std::filesystem::path& meeting_folder,
                                               const std::optional<std::string>& microphone,
                                               const RecorderOptions& options = {});

// Stops both tools, waits for the readers and closes both tracks. The error,
// when there is one, says which track was cut short by a write failure
// (such a track must not be taken as complete).
std::expected<void, Error> stop_recording(Recorder recorder);

// Starts pw-record (else parecord) writing 16 kHz mono s16le to a pipe, on
// the device when given.
std::expected<kit::process::Child, Error> spawn_recorder(const std::optional<std::string>& device);

}  // namespace kit::audio
