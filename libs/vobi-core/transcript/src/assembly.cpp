/*
 * Builds the final transcript of a call from recognised words, speaker segments and the two audio
 * tracks. Microphone words that survive the echo filter become "Me" words. Words of the others
 * track get a speaker from the chosen segments, lose their minor speakers and are renumbered. Both
 * lists then merge into turns, which an optional naming callback may replace before asides are
 * folded. The stages run in a fixed order because they hand over state by moving it: segments,
 * words and turns are each consumed or rewritten by the step that follows.
 */
#include "vobi-core/transcript/assembly.hpp"

#include <algorithm>

#include "vobi-core/transcript/transcript_speakers.hpp"
#include "vobi-core/transcript/transcript_turns.hpp"

namespace vobi {

namespace {

// The comparison is strict, so a track of exactly 16000 samples is still left undiarized.
constexpr std::size_t min_diarized_samples = 16000;  // 1 s
constexpr double track_rate = 16000.0;

}  // namespace

AssemblyOutput assemble_turns_with(const AssemblyInput& input, std::span<const float> others,
                                   std::optional<std::span<const float>> microphone,
                                   const AssemblyCallContext* call_context, const EchoOptions& options,
                                   const AssemblyServices& services) {
    AssemblyOutput out;
    out.metrics = input.metrics;
    // An absent microphone becomes an empty span, so absent and empty tracks take the same path
    // below.
    const std::span<const float> mic = microphone.value_or(std::span<const float>{});

    // Echo: which microphone words are the user's own.
    std::vector<kit::asr::Word> kept_mic;
    bool louder_trusted = true;
    // Without microphone audio the microphone words are not used at all: kept_mic stays empty and
    // no "Me" words are made from them.
    if (!mic.empty() && input.microphone_words) {
        const EchoLag lag = estimate_echo_lag(mic, others);
        EchoFilterResult filtered =
            filter_echo_words(*input.microphone_words, mic, others, lag.seconds, input.others_words, options);
        record_echo_metrics(out.metrics, lag, filtered, input.microphone_words->size());
        kept_mic = std::move(filtered.kept);
        louder_trusted = filtered.louder_trusted;
    }
    record_block_metrics(out.metrics, mic, others, input.microphone_words ? &*input.microphone_words : nullptr,
                         kept_mic);

    // Diarizer choice and voice prints by diarizer label.
    std::vector<kit::diar::SpeakerSegment> segments;
    LabelPrints diarizer_prints;
    // For a shorter track the segments stay empty, and attribute_words then gives every word the
    // first speaker label.
    if (others.size() > min_diarized_samples) {
        DiarizerChoice choice = choose_diarizer(
            input.streaming_segments, input.clustering ? &*input.clustering : nullptr, input.others_words,
            input.context_bound, others, services.merge_surplus_voices, out.metrics);
        segments = std::move(choice.segments);
        diarizer_prints = std::move(choice.voice_prints);
        if (input.context_bound) out.metrics["context_bound"] = static_cast<double>(*input.context_bound);
    }

    // Speaker labels, marks and the fold of minor speakers.
    const std::map<std::string, std::string> renaming = name_segment_labels(segments);
    std::vector<SpeakerWord> labelled = attribute_words(input.others_words, segments, renaming);
    attach_marks(labelled);
    FoldedWords folded = fold_minor_speakers(std::move(labelled), others);
    record_fold_metrics(folded, out.metrics);
    std::vector<SpeakerWord> words = std::move(folded.words);
    // Only the labels that still speak keep a name and a print: a print
    // under a label the transcript does not hold names nobody, and the
    // words' own label would go without one.
    const std::map<std::string, std::string> spoken = number_spoken_labels(segments, renaming, words);

    // "Me" words join only after number_spoken_labels has run, because that step renames every
    // label it finds and would turn "Me" into a "Speaker N".
    std::vector<SpeakerWord> me;
    me.reserve(kept_mic.size());
    for (const kit::asr::Word& w : kept_mic) me.push_back({w.text, w.start, w.end, std::string(me_label)});
    attach_marks(me);
    words.insert(words.end(), std::make_move_iterator(me.begin()), std::make_move_iterator(me.end()));

    std::vector<Turn> turns = words_to_turns(words);
    // Short "Me" turns are removed as echo only while the loudness comparison counts as trusted;
    // the flag stays true when no filter ran.
    if (louder_trusted) turns = drop_echo_me_turns(std::move(turns), input.others_words);
    out.speaker_labels = speaker_labels_of_turns(turns);
    // The folded set is empty because the spoken map already leaves out labels that no longer have
    // words.
    out.voice_prints = kept_voice_prints(diarizer_prints, spoken, {});

    if (call_context != nullptr && call_context->name_speakers) {
        const double others_seconds = static_cast<double>(others.size()) / track_rate;
        NamingOutcome outcome = call_context->name_speakers(segments, words, others_seconds, turns, louder_trusted);
        // The counts are read here, before names and captioned are moved out of the outcome
        // further down.
        const NamingFigures figures{outcome.split, outcome.lag, outcome.score, outcome.names.size(),
                                    outcome.captioned.size()};
        for (auto& [key, value] : naming_counters(figures, call_context->has_captions)) out.metrics[key] = value;
        const std::set<std::string> my_names(call_context->my_names.begin(), call_context->my_names.end());
        NamingRecord record;
        // The evidence is weighed on the turns as they were before naming, so this must precede
        // the move into turns_before.
        if (call_context->weigh_name_evidence) record.evidence = call_context->weigh_name_evidence(turns, {}, my_names);
        record.turns_before = std::move(turns);
        out.naming = std::move(record);
        turns = std::move(outcome.turns);
        out.speaker_labels = std::move(outcome.labels);
        out.names = std::move(outcome.names);
        out.captioned = std::move(outcome.captioned);
    }
    // The naming stage may split a voice into labels of their own; a print
    // stays only under a label the transcript still holds.
    std::erase_if(out.voice_prints, [&](const auto& print) {
        return std::find(out.speaker_labels.begin(), out.speaker_labels.end(), print.first) ==
               out.speaker_labels.end();
    });
    out.unfolded_turns = std::move(turns);
    out.turns = fold_asides(out.unfolded_turns);
    return out;
}

AssemblyOutput assemble_turns(const AssemblyInput& input, std::span<const float> others,
                              std::optional<std::span<const float>> microphone, const AssemblyCallContext* call_context,
                              const AssemblyServices& services) {
    // Default options mean mode "both" and a loudness ratio of 1.5.
    return assemble_turns_with(input, others, microphone, call_context, EchoOptions{}, services);
}

}  // namespace vobi
