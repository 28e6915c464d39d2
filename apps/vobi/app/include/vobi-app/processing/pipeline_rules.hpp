#pragma once
// The decisions of the processing pipeline that need no model: the settings
// a run acts on, whether a meeting is processed again, reading a track,
// judging a transcript, the gain of a second recognition pass, what
// becomes of a transcript that is too short, the bytes of voices.json, and
// the fields a processing run writes over a meeting.json the window may
// have changed meanwhile.
//
//   processing_prefs                              the settings a run acts on
//   processed_before, has_audio_left              whether a meeting is processed again
//   read_track, has_sound, speaker_count_hint   tracks and the call context
//   transcript_too_short                          the speech threshold
//   retry_gain, judge_retry                       the amplified second pass
//   preserve_empty_meeting, empty_stage, ...      preserved or nothing said
//   whole_counter, peak_ppm                       counters as log numbers
//   voices_json_text                              voices.json
//   merge_processing_fields                       a save that keeps the window's edits

#include <vobi-core/transcript/assembly_metrics.hpp>
#include <vobi-core/records/call_context.hpp>
#include <vobi-core/records/log.hpp>
#include <vobi-core/records/meeting.hpp>
#include <vobi-core/records/prefs.hpp>
#include <vobi-core/records/speech_levels.hpp>
#include <vobi-core/records/turns.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vobi::app {

inline constexpr std::size_t track_sample_rate = 16000;

// ---- Settings -----------------------------------------------------------------

// The preferences a run acts on. While settings.json is damaged its defaults
// stand, but not the two that could undo what the user chose: the audio is
// kept (keepAudio on) and people memory is off (no voices remembered, no
// index written).
Prefs processing_prefs(PrefsLoad load);
Prefs load_processing_prefs(const std::filesystem::path& support);

// ---- Processing again ------------------------------------------------------------

// An earlier run finished the meeting: it is ready, or holds a transcript.
bool processed_before(const Meeting& meeting);
// Some track of the meeting folder (mic.pcm, others.pcm, everything.pcm)
// still holds a sample. Without one, processing again would find empty
// tracks and take the meeting for one where nothing was said.
bool has_audio_left(const std::filesystem::path& folder);

// ---- Tracks -------------------------------------------------------------------

// Raw signed 16-bit little-endian samples as s / 32767; an odd last byte is
// ignored.
std::vector<float> samples_from_pcm(std::string_view bytes);
// The whole file as samples; a missing or unreadable file gives no samples.
std::vector<float> read_track(const std::filesystem::path& file);
// Some sample reaches 0.0001 in absolute value.
bool has_sound(std::span<const float> samples);
// Participants not marked as the user, when there are 1 to 8 of them.
std::optional<std::uint64_t> speaker_count_hint(const std::optional<CallContext>& context);

// No words, or fewer than 3 words in under 2 seconds of speech (turns and
// their asides).
bool transcript_too_short(const std::vector<Turn>& turns);

// ---- Second pass with gain ------------------------------------------------------

inline constexpr double retry_voiced_seconds = 1.0;
inline constexpr double retry_words_per_voiced_second = 6.0;
inline constexpr std::uint64_t retry_window_ms = 8000;

struct RetryGain {
    bool retried = false;      // at least a second of voiced time
    float gain = 1.0F;         // 1.0 to 31.62, never below 1
    std::int64_t gain_db = 0;  // 0 when not retried
    bool operator==(const RetryGain&) const = default;
};
RetryGain retry_gain(const SpeechLevels& levels);

enum class RetryVerdict : std::uint8_t { failed, none, rejected, accepted };
std::string_view word_of(RetryVerdict verdict);  // the log's asr_retry value
// `failed` when the pass had an error; then no words, too many words for
// the voiced seconds of the retried tracks, or accepted.
RetryVerdict judge_retry(bool pass_failed, std::uint64_t mic_words, std::uint64_t others_words, double voiced_seconds);

// ---- Too short ----------------------------------------------------------------------

inline constexpr double preserve_sound_seconds = 30.0;
inline constexpr double preserve_kept_seconds = 120.0;

// Whether a too-short meeting is kept as a failure (with its audio) rather
// than deleted as nothing said: sound and 30 seconds, or `keepAudio` and two
// minutes. With `keepAudio` on, a recording with sound is never deleted,
// however short: the user asked to keep their audio.
bool preserve_empty_meeting(bool had_sound, double duration_seconds, bool keep_audio);

struct EmptyStage {
    std::string_view word;    // "recognition", "assembly", "too_short"
    std::string_view reason;  // the failure's detail starts with it
    bool operator==(const EmptyStage&) const = default;
};
EmptyStage empty_stage(bool tracks_have_words, std::uint64_t turn_words);
// "<reason> on a <seconds>s recording; audio preserved".
std::string preserved_detail(const EmptyStage& stage, double duration_seconds);

// A counter as an unsigned whole number: fraction dropped, negative and NaN
// give 0, too large saturates.
std::uint64_t whole_counter(double value);
// The largest counter whose name starts with `prefix`, each clamped to
// 0 .. 2^32 - 1 first; 0 when there is none.
std::uint64_t peak_ppm(const Metrics& counters, std::string_view prefix);
// Seconds as rounded whole milliseconds (never negative).
std::uint64_t rounded_ms(double seconds);

struct PreservedFacts {
    EmptyStage stage;
    bool had_sound = false;
    bool keep_audio = false;
    const Metrics* counters = nullptr;
    std::uint64_t mic_words = 0;
    std::uint64_t others_words = 0;
    std::uint64_t final_words = 0;
    double spoken_seconds = 0;
    double duration_seconds = 0;
};
// The 13 fields of the "notes" line of a preserved meeting.
std::vector<LogField> preserved_log_fields(const PreservedFacts& facts);

// ---- voices.json ----------------------------------------------------------------------

// One compact object: labels in byte order, each print an array of numbers,
// each the shortest text that reads back as the same float; not finite
// gives "null".
std::string voices_json_text(const std::map<std::string, std::vector<float>>& prints);

// ---- Saving over the window's edits --------------------------------------------------------

// What this run wrote besides status, failure and othersSilent, which it
// always owns.
struct ProcessingWrites {
    bool transcript = false;  // turns, timings, voices, you, event
    bool notes = false;       // notes and model
    bool call_tap = false;    // the start times the call-tap check changed
    // The voices as this run's last save left them in meeting.json; none
    // until the run has saved its transcript. A voice that differs from them
    // on disk was changed meanwhile (a rename in the window).
    std::optional<std::vector<Voice>> saved_voices = std::nullopt;
};

// The record as re-read from disk with the fields processing owns taken from
// `ours`: status, failure and othersSilent, and as `writes` says, the
// transcript fields, notes and model, and the call-tap fields. Every other
// field (scratchpad, invitees, template, emails, ...) stays as on disk, and
// so do owned fields this run did not write (a run that failed before its
// transcript leaves the voices a user renamed meanwhile alone).
//
// Voices: the run's first save of its transcript replaces the voices on disk
// (an earlier run's labels name other voices). After it, each voice is the
// run's (the second naming pass adds suggestions) unless it changed on disk
// since `writes.saved_voices`: a voice the user renamed during the run stays
// as the user left it.
Meeting merge_processing_fields(Meeting on_disk, const Meeting& ours, const ProcessingWrites& writes);

}  // namespace vobi::app
