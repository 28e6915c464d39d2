#pragma once
// The writer of one audio track file: 32-bit float samples in, 16-bit
// little-endian PCM out, appended and forced to the disk about once a second
// so that a crash loses at most that much of a recording.
//
// After the first write or sync failure (a full disk, say) the journal stops
// writing for good and keeps the failure; `finish` returns it, so a track
// that was cut short is never taken for a complete one.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace kit::journal {

// A failure: the errno value behind it (EIO when the system gave none) and a
// message that starts with "kit-journal: ".
struct Error {
    int code = 0;
    std::string message{};
};

// A reading of the monotonic clock.
struct MonotonicTime {
    std::int64_t seconds = 0;
    std::int64_t nanoseconds = 0;
};
MonotonicTime monotonic_now();

// One sample as stored: clamped to [-1, 1], times 32767, truncated toward
// zero (float arithmetic). Not-a-number is stored as 0.
std::int16_t sample_to_pcm(float sample);

class AudioJournal {
public:
    // Opens `path` for writing: created with mode 0600 or emptied, never
    // through a symbolic link, and only when it is a regular file.
    static std::expected<AudioJournal, Error> create(const std::filesystem::path& path);

    AudioJournal(AudioJournal&&) noexcept;
    AudioJournal& operator=(AudioJournal&&) noexcept;
    ~AudioJournal();

    // Appends the samples; `time` is the caller's clock reading taken when the
    // block arrived. Syncs on the first successful append and then whenever a
    // whole second has passed since the last sync. Failures are kept, not
    // returned; once failed (or finished) later blocks are dropped.
    void append(std::span<const float> samples, MonotonicTime time);

    // Final sync and close. Returns the first failure the journal met, if any.
    std::expected<void, Error> finish();

    // Writes every byte at the end of the file; false (and the failure kept)
    // when it cannot.
    bool write_all(std::span<const std::byte> bytes);

    std::optional<Error> failure() const;
    std::optional<MonotonicTime> last_sync() const;
    const std::filesystem::path& path() const;

private:
    struct State;
    explicit AudioJournal(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// The same operations under their established names.
inline std::expected<AudioJournal, Error> create_audio_journal(const std::filesystem::path& path) {
    return AudioJournal::create(path);
}
inline void journal_append(AudioJournal& journal, std::span<const float> samples, MonotonicTime time) {
    journal.append(samples, time);
}
inline std::expected<void, Error> journal_finish(AudioJournal& journal) { return journal.finish(); }
inline bool journal_write_all(AudioJournal& journal, std::span<const std::byte> bytes) {
    return journal.write_all(bytes);
}

}  // namespace kit::journal
