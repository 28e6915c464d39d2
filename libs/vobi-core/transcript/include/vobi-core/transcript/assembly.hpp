#pragma once
// The turn assembly: one meeting's recognised words, both diarizers'
// segments and the two audio tracks become the speaker-attributed
// transcript: turns (with asides), speaker labels, a voice print per label,
// the naming outcome when the call application left a context, and metrics.
//
// Stages, in order: metrics copy; echo filter of the microphone words; block
// metrics; diarizer choice and voice prints (others track over 1 s);
// "context_bound"; speaker labels and word attribution; marks and the fold of
// minor speakers; "Me" words; turns; echo leftovers of "Me" (when the louder
// test is trusted); labels; voice prints by label; naming (with a call
// context); asides folded.
//
// The assembly works in memory only and has no failure result: what is
// missing is skipped.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "kit-asr/records.hpp"
#include "kit-diar/records.hpp"
#include "vobi-core/transcript/assembly_diarizer.hpp"
#include "vobi-core/transcript/assembly_labels.hpp"
#include "vobi-core/transcript/assembly_metrics.hpp"
#include "vobi-core/transcript/echo.hpp"
#include "vobi-core/transcript/naming_outcome.hpp"
#include "vobi-core/records/turns.hpp"

namespace vobi {

struct AssemblyInput {
    // Call participants not marked as the user, when that is 1 to 8.
    std::optional<std::uint64_t> context_bound;
    std::vector<kit::asr::Word> others_words;  // in time order
    // The streaming diarizer's segments ("n0".."n7"), or a copy of the
    // clustering segments when it did not run.
    std::vector<kit::diar::SpeakerSegment> streaming_segments;
    std::optional<std::vector<kit::asr::Word>> microphone_words;
    std::optional<ClusteringSegments> clustering;
    Metrics metrics;
};

// The call context as the assembly uses it, with the naming service bound to
// that call by the caller (the service reads the context's participants,
// speaking spans and captions itself).
struct AssemblyCallContext {
    std::vector<std::string> my_names;  // names of the participants marked as the user
    bool has_captions = false;
    // (chosen segments sorted by start with the diarizer's labels; speaker
    // words: others words then "Me" words; others track seconds; turns;
    // louder-trusted flag) -> the naming core's outcome.
    std::function<NamingOutcome(const std::vector<kit::diar::SpeakerSegment>& segments,
                                const std::vector<SpeakerWord>& words, double others_seconds, std::vector<Turn> turns,
                                bool louder_trusted)>
        name_speakers;
    // (turns before naming; names already given, here none; the user's names)
    // -> names by label from the call's captions.
    std::function<std::map<std::string, std::string>(const std::vector<Turn>& turns,
                                                     const std::map<std::string, std::string>& given,
                                                     const std::set<std::string>& my_names)>
        weigh_name_evidence;
};

// Services of speaker naming that the assembly calls without a call context.
struct AssemblyServices {
    MergeSurplusVoices merge_surplus_voices;  // used with a context bound
};

struct NamingRecord {
    std::vector<Turn> turns_before;
    std::map<std::string, std::string> evidence;
};

struct AssemblyOutput {
    std::vector<Turn> turns;           // with asides folded
    std::vector<Turn> unfolded_turns;  // before asides were folded, named when naming ran
    std::vector<std::string> speaker_labels;
    std::optional<NamingRecord> naming;  // only with a call context
    LabelPrints voice_prints;            // by final speaker label
    Metrics metrics;
    std::map<std::string, std::string> names;  // from the naming stage
    std::set<std::string> captioned;
};

AssemblyOutput assemble_turns_with(const AssemblyInput& input, std::span<const float> others,
                                   std::optional<std::span<const float>> microphone,
                                   const AssemblyCallContext* call_context, const EchoOptions& options,
                                   const AssemblyServices& services = {});

// Mode "both", shape threshold 0.6, louder ratio 1.5.
AssemblyOutput assemble_turns(const AssemblyInput& input, std::span<const float> others,
                              std::optional<std::span<const float>> microphone, const AssemblyCallContext* call_context,
                              const AssemblyServices& services = {});

}  // namespace vobi
