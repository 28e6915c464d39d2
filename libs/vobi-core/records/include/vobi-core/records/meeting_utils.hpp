#pragma once
// Small operations over a `Meeting` that both programs share: the record of a
// new recording, its length, the offset between its two tracks, its titles
// and speaker names, its failure word as a code and where its audio came
// from. None of them touches the disk.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <kit-words/words.hpp>

#include "vobi-core/records/meeting.hpp"
#include "vobi-core/records/speaker_labels.hpp"
#include "vobi-core/records/time_text.hpp"

namespace vobi {

// --- Speaker context ---------------------------------------------------------
// The fields of transcript assembly's speaker context that meetings fill and
// the title and naming operations read.

struct Participant {
    std::string label;
    std::optional<std::string> name;
    std::optional<std::string> person;  // neither read nor set here
    bool operator==(const Participant&) const = default;
};

struct SpeakerContext {
    std::string user_name;
    std::vector<Participant> participants;
    std::optional<std::string> title;
};

// The state with which each transcript line names its speaker.
struct SpeakerNamer {
    std::string me_name;  // the user's display name
    std::string me_text;  // the word for "Me" in the user's language
    LabelNames pairs;
    const SpeakerContext* context = nullptr;
};

// --- Failure words and sources -----------------------------------------------

enum class FailureReason : std::uint8_t {
    no_microphone = 0,
    microphone_off = 1,
    recording = 2,
    disk = 3,
    voice_models = 4,
    transcription = 5,
    notes_model = 6,
    too_long = 7,
};
std::string_view word_of(FailureReason reason);
// Exact match, case-sensitive, nothing trimmed.
std::optional<FailureReason> parse_failure_reason(std::string_view text);

enum class SourceKind : std::uint8_t { call = 0, recording = 1, imported = 2 };
struct MeetingSource {
    SourceKind kind = SourceKind::call;
    std::string text;  // the app for a call, the file for an import, else empty
    bool operator==(const MeetingSource&) const = default;
};
MeetingSource meeting_source(std::string_view app, const std::optional<std::string>& imported);

// --- Meetings ----------------------------------------------------------------

// "<start ms>-<8 hex digits>" with a fresh random part; status recording.
Meeting new_meeting(std::string_view app, const UtcDateTime& start);

// (milliseconds, seconds) from the start to `endedAt`, or to `now` (seconds
// since 1970) while the meeting has no end.
std::pair<std::int64_t, double> meeting_duration(const Meeting& meeting, double now);

// (mic delay, others delay) in 16 kHz samples; at most one is non-zero.
std::pair<std::uint64_t, std::uint64_t> track_offset_samples(const Meeting& meeting);

struct CallTitles {
    std::string untitled;     // "Untitled call"
    std::string call_on;      // "Call on %@"
    std::string known_voice;  // "Known voice"
};
CallTitles default_call_titles();

SpeakerContext meeting_call_context(const Meeting& meeting);
std::string meeting_title(const SpeakerContext& context, const std::optional<std::string>& own_title,
                          std::string_view app, const kit::words::Words& words);
// The title with English texts.
std::string meeting_display_title(const Meeting& meeting);

LabelNames speaker_name_pairs(const std::vector<Participant>& participants, std::string_view me_name);
LabelNames context_speaker_names(const SpeakerContext& context, const kit::words::Words& words);
LabelNames speaker_names_without_plain_me(const SpeakerContext& context, const kit::words::Words& words);
std::string title_with_speaker_names(const SpeakerContext& context, std::string_view title,
                                     const kit::words::Words& words);
SpeakerNamer line_speaker_name(const SpeakerContext& context, const kit::words::Words& words);

// Label -> name, "Me" only when the user's name is known.
std::map<std::string, std::string> known_names_for_meeting(const Meeting& meeting, std::string_view user_name,
                                                           const kit::words::Words& words);

// The 64-bit draw behind meeting ids: SipHash-1-3 of the empty message under
// per-thread keys from the system's random source, the first key advanced by
// one after every draw.
std::uint64_t thread_random_u64();
// SipHash-1-3 of the empty message under (k0, k1).
std::uint64_t siphash13_empty(std::uint64_t k0, std::uint64_t k1);
// SipHash-c-d of the empty message (2-4 is the reference form).
std::uint64_t siphash_empty(std::uint64_t k0, std::uint64_t k1, int c_rounds, int d_rounds);

}  // namespace vobi
