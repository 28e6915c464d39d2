#pragma once
// Speaker naming: diarized speaker labels ("Speaker 1", "Me") receive
// people's names with the evidence that supports them.
//
//   - the naming core (`name_speakers`), run by transcript assembly when a
//     call context exists: the lag of the call app's active-speaker display,
//     names from the display, splits of labels that hold several people, and
//     names from the call app's captions;
//   - `merge_surplus_voices`: which diarized voices to fold into which;
//   - `match_known_voices`: voices matched to people memory by voice print.
//
// The call-context pass, names a voice says, being addressed and the
// suggestions after the notes are in naming_meeting.hpp. All functions here
// are pure; maps and sets are ordered by the bytes of their keys and ties go
// to the earlier entry.

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kit-diar/records.hpp"
#include "vobi-core/records/call_context.hpp"
#include "vobi-core/transcript/naming_outcome.hpp"
#include "vobi-core/naming/naming_text.hpp"
#include "vobi-core/records/turns.hpp"
#include "vobi-core/records/voices.hpp"

namespace vobi {

// --- Alignment of the active-speaker display ---------------------------------

// The context's display spans of everyone not marked as the user, with an
// end after their start.
std::vector<Speaking> others_speaking_spans(const CallContext& context);

struct ContextLag {
    double lag = 0.0;    // seconds; display time t is recording time t - lag
    double score = 0.0;  // 0 to 1
    bool operator==(const ContextLag&) const = default;
};

// `segments`: the diarized stretches of each speaker, seconds on the
// recording's time line.
ContextLag estimate_context_lag(const std::vector<Speaking>& spans,
                                const std::vector<kit::diar::SpeakerSegment>& segments, double duration);

// --- Active-speaker matching --------------------------------------------------

std::vector<Speaking> shift_speaking_spans(const std::vector<Speaking>& spans, double lag);
NamesByLabel match_active_speakers(const std::vector<Turn>& turns, const std::vector<Speaking>& spans);
// The column of each row in the assignment with the largest total score.
std::vector<std::optional<std::size_t>> max_weight_assignment(const std::vector<std::vector<double>>& scores);

// --- Split by the display -----------------------------------------------------

struct TimedLabel {
    double start = 0.0;
    double end = 0.0;
    std::string label;
};

// One label per word, or none when no label is split.
std::optional<std::vector<std::string>> split_speakers_by_display(const std::vector<TimedLabel>& words,
                                                                  const NamesByLabel& match,
                                                                  const std::vector<Speaking>& spans);

// --- Captions -------------------------------------------------------------------

NamesByLabel names_from_captions(const std::vector<Turn>& turns, const std::vector<TimedCaption>& captions,
                                 const NamesByLabel& given, const std::set<std::string>& leave_out);

// --- Naming core ----------------------------------------------------------------

inline constexpr double display_score_gate = 0.2;

NamingOutcome name_speakers(const CallContext& context, const std::vector<kit::diar::SpeakerSegment>& segments,
                            const std::vector<SpeakerWord>& words, double duration, std::vector<Turn> turns, bool echo);

// --- Voices ---------------------------------------------------------------------

// Every label of `talk` -> the label it ends up as.
std::map<std::string, std::string> merge_surplus_voices(const std::map<std::string, double>& talk,
                                                        const LabelPrints& prints, std::size_t limit);

struct KnownPerson {
    std::string id;
    std::string name;
    std::vector<VoicePrint> prints;
};

struct VoiceSuggestion {
    std::string label;
    std::optional<std::string> name;
    std::optional<std::string> person;
    std::optional<NameEvidence> evidence;
    bool operator==(const VoiceSuggestion&) const = default;
};

inline constexpr float known_voice_threshold = 0.6F;

VoiceSuggestion suggestion_for_label(std::string_view label, const std::vector<KnownPerson>& people,
                                     const NamesByLabel& names, const std::set<std::string>& caption_labels,
                                     std::string_view app);
std::vector<VoiceSuggestion> match_known_voices(const std::vector<std::string>& labels, const LabelPrints& prints,
                                                const std::vector<KnownPerson>& people, const NamesByLabel& names,
                                                const std::set<std::string>& caption_labels, std::string_view app);

// The view of one person that matching works on.
struct KnownVoice {
    std::string id;
    std::string name;
    std::vector<VoicePrint> prints;
};

struct KnownVoiceSuggestion {
    std::string label;
    std::string person;  // id of the KnownVoice
    std::string name;
    std::string evidence;  // "Known voice" for a match by voice print
};

// The matcher people memory takes: (labels to name, prints by label, people
// offered, voices already named as label -> name) -> suggestions. Memory
// passes no further evidence.
using KnownVoiceMatcher = std::function<std::vector<KnownVoiceSuggestion>(
    const std::vector<std::string>& labels, const std::map<std::string, VoicePrint>& prints,
    const std::vector<KnownVoice>& offered, const std::map<std::string, std::string>& named)>;

// `match_known_voices` in the shape people memory takes: only the matches by
// voice print ("Known voice").
KnownVoiceMatcher known_voice_matcher();

}  // namespace vobi
