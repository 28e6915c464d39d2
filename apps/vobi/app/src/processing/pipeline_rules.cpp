/*
 * Holds the limits and calculations that the processing run decides by, with little state of its
 * own. PCM tracks become floats here, and those floats are judged for sound. For the second pass,
 * one function picks the tracks and their gain, another weighs the words that came back, and a
 * third gives the word for the log. The merge at the end starts from the record on disk and lays
 * over it only what the writes flags name, so edits made meanwhile survive.
 */
#include "vobi-app/processing/pipeline_rules.hpp"

#include <kit-text/numbers.hpp>
#include <vobi-core/records/json_write.hpp>
#include <vobi-core/transcript/transcript_turns.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <limits>

namespace vobi::app {

namespace {

// In 16-bit terms a sample of 4 or more counts as sound (4 / 32767 is about 0.00012), while 3
// stays below the limit.
constexpr float sound_threshold = 0.0001F;
constexpr float retry_target_level = 0.1F;
constexpr float retry_peak_ceiling = 0.99F;
// A retry never makes a track quieter.
constexpr float retry_gain_floor = 1.0F;
// About 30 dB, as 20 * log10(31.62) rounds to 30.
constexpr float retry_gain_ceiling = 31.62F;

std::string_view bool_word(bool b) { return b ? "true" : "false"; }

}  // namespace

// ---- Settings -----------------------------------------------------------------

Prefs processing_prefs(PrefsLoad load) {
    // A damaged file cannot say what the user chose, so audio is kept and memory is switched off
    // for the run, whatever the loaded values are.
    if (load.state == PrefsFileState::damaged) {
        load.prefs.keep_audio = true;
        load.prefs.memory = false;
    }
    return std::move(load.prefs);
}

Prefs load_processing_prefs(const std::filesystem::path& support) {
    return processing_prefs(load_prefs_checked(support));
}

// ---- Processing again ------------------------------------------------------------

bool processed_before(const Meeting& meeting) {
    // A failed run counts as much as a finished one: a meeting whose notes
    // failed has no turns, yet its audio may already be gone.
    if (meeting.status == MeetingStatus::ready || meeting.status == MeetingStatus::failed) return true;
    // Decides for any other status: turns from an earlier run show that the meeting was processed.
    return meeting.turns && !meeting.turns->empty();
}

// One track with at least one whole sample is enough. Errors are taken as codes, so a missing or
// unreadable file is passed over without throwing.
bool has_audio_left(const std::filesystem::path& folder) {
    for (const char* name : {"mic.pcm", "others.pcm", "everything.pcm"}) {
        std::error_code ec;
        const std::filesystem::path track = folder / name;
        if (!std::filesystem::is_regular_file(track, ec)) continue;
        const std::uintmax_t bytes = std::filesystem::file_size(track, ec);
        if (!ec && bytes >= 2) return true;  // one 16-bit sample
    }
    return false;
}

// ---- Tracks -------------------------------------------------------------------

namespace {

// Reads little-endian 16-bit samples. The bytes FF 7F give 32767 and so 1.0; the bytes 00 80 give
// -32768, which lands just below -1.0.
void append_samples(std::vector<float>& out, std::string_view bytes) {
    const std::size_t count = bytes.size() / 2;
    for (std::size_t i = 0; i < count; ++i) {
        // The step through unsigned char prevents sign extension: a low byte of FF would otherwise
        // widen to FFFF and overwrite the high byte.
        const auto lo = static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[2 * i]));
        const auto hi = static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[2 * i + 1]));
        const auto s = static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
        out.push_back(static_cast<float>(s) / 32767.0F);
    }
}

}  // namespace

// An odd last byte is ignored, so five bytes give two samples.
std::vector<float> samples_from_pcm(std::string_view bytes) {
    std::vector<float> out;
    out.reserve(bytes.size() / 2);
    append_samples(out, bytes);
    return out;
}

std::vector<float> read_track(const std::filesystem::path& file) {
    // Read in pieces straight into the sample buffer: an hour of audio is
    // 115 MB of bytes, which need not be held beside its 230 MB of floats.
    // Every piece but the last is whole (an even size), so only an odd last
    // byte is dropped.
    std::ifstream in(file, std::ios::binary);
    // A file that cannot be opened gives an empty track, the same as one without samples.
    if (!in) return {};
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(file, ec);
    std::vector<float> out;
    // Only saves regrowing the buffer; with an unknown size the read works all the same.
    if (!ec) out.reserve(static_cast<std::size_t>(size / 2));
    std::string piece(std::size_t{1} << 20, '\0');
    while (in) {
        in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
        // The last read usually comes up short and ends the loop, but its bytes still count, so
        // they are taken before the stream state is tested again.
        const auto got = static_cast<std::size_t>(in.gcount());
        if (got == 0) break;
        append_samples(out, std::string_view(piece.data(), got));
    }
    // A real read error drops the whole track instead of passing on part of it. Reaching the end
    // of the file does not set this state.
    if (in.bad()) return {};
    return out;
}

// An empty track has no sound. One sample over the limit is enough, on either side of zero.
bool has_sound(std::span<const float> samples) {
    return std::any_of(samples.begin(), samples.end(), [](float x) { return std::fabs(x) >= sound_threshold; });
}

// Counts the participants other than the user. A call with the user and two others gives 2; none,
// or more than 8, gives no hint.
std::optional<std::uint64_t> speaker_count_hint(const std::optional<CallContext>& context) {
    if (!context) return std::nullopt;
    const auto others = static_cast<std::uint64_t>(std::count_if(
        context->participants.begin(), context->participants.end(), [](const CallParticipant& p) { return !p.is_me; }));
    if (others < 1 || others > 8) return std::nullopt;
    return others;
}

// Both limits must be missed: two words in 1.5 seconds are too short, but two words in 2 seconds
// or three words in half a second pass.
bool transcript_too_short(const std::vector<Turn>& turns) {
    const WordsAndSeconds spoken = turn_words_and_seconds(turns);
    return spoken.words == 0 || (spoken.words < 3 && spoken.seconds < 2.0);
}

// ---- Second pass with gain ------------------------------------------------------

RetryGain retry_gain(const SpeechLevels& levels) {
    // Gives the gain for one track, limited by whichever comes first: the target speech level or
    // the peak ceiling.
    RetryGain out;
    // Written as a negated comparison so that a NaN duration also means no retry.
    if (!(levels.voiced_seconds >= retry_voiced_seconds)) return out;
    out.retried = true;
    // Guards the divisions; with a zero level the track is still retried, at the default gain.
    if (levels.voiced_level > 0.0F && levels.peak > 0.0F) {
        // Level 0.01 and peak 0.05 allow 10 and 19.8, so the gain is 10, or 20 dB. With a peak of
        // 0.3 the ceiling allows only 3.3, or 10 dB.
        const float wanted = std::min(retry_target_level / levels.voiced_level, retry_peak_ceiling / levels.peak);
        out.gain = std::clamp(wanted, retry_gain_floor, retry_gain_ceiling);
    }
    out.gain_db = static_cast<std::int64_t>(std::round(20.0 * std::log10(static_cast<double>(out.gain))));
    return out;
}

// An accepted pass is logged as "words", not as "accepted".
std::string_view word_of(RetryVerdict verdict) {
    switch (verdict) {
        case RetryVerdict::failed:
            return "failed";
        case RetryVerdict::none:
            return "none";
        case RetryVerdict::rejected:
            return "rejected";
        case RetryVerdict::accepted:
            return "words";
    }
    return "failed";
}

// Failure is tested first, because the counts may then be incomplete.
RetryVerdict judge_retry(bool pass_failed, std::uint64_t mic_words, std::uint64_t others_words, double voiced_seconds) {
    if (pass_failed) return RetryVerdict::failed;
    const std::uint64_t words = mic_words + others_words;
    if (words == 0) return RetryVerdict::none;
    // More words than the voiced time could hold are not believed. A count exactly at the limit is
    // still accepted.
    if (static_cast<double>(words) > retry_words_per_voiced_second * voiced_seconds) return RetryVerdict::rejected;
    return RetryVerdict::accepted;
}

// ---- Too short ----------------------------------------------------------------------

bool preserve_empty_meeting(bool had_sound, double duration_seconds, bool keep_audio) {
    // With sound, either enough length or the keep-audio setting is reason enough. A silent
    // recording needs the setting and its own minimum length.
    if (had_sound && (duration_seconds >= preserve_sound_seconds || keep_audio)) return true;
    return keep_audio && duration_seconds >= preserve_kept_seconds;
}

// Names the first stage at which the words ran out: recognition, then assembly, and last the case
// where words remain but too few.
EmptyStage empty_stage(bool tracks_have_words, std::uint64_t turn_words) {
    if (!tracks_have_words) return {"recognition", "transcription produced no words"};
    if (turn_words == 0) return {"assembly", "no words left after assembly"};
    return {"too_short", "transcript below speech threshold"};
}

// Seconds are shown without decimals, so 12.4 appears as "12s".
std::string preserved_detail(const EmptyStage& stage, double duration_seconds) {
    return fmt::format("{} on a {:.0f}s recording; audio preserved", stage.reason, duration_seconds);
}

std::uint64_t whole_counter(double value) { return kit::text::saturating_u64(value); }

// The map is sorted, so keys with the same prefix stand together: the search starts at the first
// of them and stops at the first key that differs.
std::uint64_t peak_ppm(const Metrics& counters, std::string_view prefix) {
    std::uint64_t best = 0;
    for (auto it = counters.lower_bound(std::string(prefix)); it != counters.end(); ++it) {
        if (!it->first.starts_with(prefix)) break;
        // NaN becomes 0 and the rest is held within 32 bits, because converting a NaN or an
        // out-of-range double to an integer is undefined.
        const double clamped = std::isnan(it->second) ? 0.0 : std::clamp(it->second, 0.0, 4294967295.0);
        best = std::max(best, static_cast<std::uint64_t>(clamped));
    }
    return best;
}

// Rounds to the nearest millisecond: 1.2346 seconds give 1235.
std::uint64_t rounded_ms(double seconds) { return whole_counter(std::round(seconds * 1000.0)); }

// Missing metrics and missing counters are logged as 0, so the line has the same fields every
// time.
std::vector<LogField> preserved_log_fields(const PreservedFacts& f) {
    static const Metrics none;
    const Metrics& counters = f.counters != nullptr ? *f.counters : none;
    const auto counter = [&](const char* name) {
        const auto it = counters.find(name);
        return it == counters.end() ? std::uint64_t{0} : whole_counter(it->second);
    };
    return {
        {"empty_preserved", "true"},
        {"empty_stage", f.stage.word},
        {"had_sound", bool_word(f.had_sound)},
        {"keep_audio", bool_word(f.keep_audio)},
        {"mic_peak_ppm", peak_ppm(counters, "mic_peak_")},
        {"mic_words", f.mic_words},
        {"mic_after_echo", counter("mic_words_kept")},
        {"others_peak_ppm", peak_ppm(counters, "others_peak_")},
        {"others_words", f.others_words},
        {"others_set_aside", counter("words_set_aside")},
        {"final_words", f.final_words},
        {"speech_ms", rounded_ms(f.spoken_seconds)},
        {"seconds", whole_counter(f.duration_seconds)},
    };
}

// ---- voices.json ----------------------------------------------------------------------

std::string voices_json_text(const std::map<std::string, std::vector<float>>& prints) {
    // Builds one object with an array for each label, such as {"A":[0.5,0.25]}. No prints give {}.
    // The map's order makes equal input produce equal text.
    std::string out = "{";
    bool first = true;
    for (const auto& [label, print] : prints) {
        if (!first) out += ',';
        first = false;
        json::append_json_string(out, label);
        out += ":[";
        for (std::size_t k = 0; k < print.size(); ++k) {
            if (k > 0) out += ',';
            out += json::float32_text(print[k]);
        }
        out += ']';
    }
    out += '}';
    return out;
}

// ---- Saving over the window's edits --------------------------------------------------------

namespace {

// Null stands both for no list and for no such label. The pointer leads into the given list and is
// valid only while that list is unchanged.
const Voice* voice_labelled(const std::optional<std::vector<Voice>>& voices, std::string_view label) {
    if (!voices) return nullptr;
    const auto it = std::find_if(voices->begin(), voices->end(), [&](const Voice& v) { return v.label == label; });
    return it == voices->end() ? nullptr : &*it;
}

// A three-way merge by label, with the last saved voices as the common base. The order and the set
// of labels come from this run, so a label found only on disk is dropped.
std::optional<std::vector<Voice>> merge_voices(const std::optional<std::vector<Voice>>& on_disk,
                                               const std::optional<std::vector<Voice>>& saved,
                                               const std::optional<std::vector<Voice>>& ours) {
    // Without an earlier save there is no base to detect edits with, so this run's voices are
    // taken as they are.
    if (!saved || !ours) return ours;
    std::vector<Voice> out;
    out.reserve(ours->size());
    for (const Voice& voice : *ours) {
        const Voice* disk = voice_labelled(on_disk, voice.label);
        const Voice* before = voice_labelled(saved, voice.label);
        // A voice on disk that differs from the saved one was edited since, and it wins. If this
        // run saved label A and the window then renamed it, the renamed voice stays. A label the
        // saved list lacks counts as edited too.
        const bool changed_on_disk = disk != nullptr && (before == nullptr || *disk != *before);
        out.push_back(changed_on_disk ? *disk : voice);
    }
    return out;
}

}  // namespace

// Status, failure and the silence mark are copied on every call, whatever the flags say. Fields
// not named here keep the value on disk, so a new field that processing sets must be added or it
// will not be stored.
Meeting merge_processing_fields(Meeting on_disk, const Meeting& ours, const ProcessingWrites& writes) {
    on_disk.status = ours.status;
    on_disk.failure = ours.failure;
    on_disk.others_silent = ours.others_silent;
    if (writes.transcript) {
        on_disk.timings = ours.timings;
        on_disk.turns = ours.turns;
        on_disk.voices = merge_voices(on_disk.voices, writes.saved_voices, ours.voices);
        on_disk.you = ours.you;
        on_disk.event = ours.event;
    }
    // Without the flag, notes already on disk stay, together with the model word that belongs to
    // them.
    if (writes.notes) {
        on_disk.notes = ours.notes;
        on_disk.model = ours.model;
    }
    // The three start times come from one tap check and are replaced together.
    if (writes.call_tap) {
        on_disk.others_started_at = ours.others_started_at;
        on_disk.others_started_at_micros = ours.others_started_at_micros;
        on_disk.everything_started_at_micros = ours.everything_started_at_micros;
    }
    return on_disk;
}

}  // namespace vobi::app
