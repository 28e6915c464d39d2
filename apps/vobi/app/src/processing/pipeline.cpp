/*
 * Carries a recorded meeting from raw tracks to a stored transcript and notes. One Run object
 * holds the tracks, the assembly input and its output, and the steps depend on what earlier ones
 * left there: read the tracks, recognise and assemble, settle a transcript that is too short, then
 * store and write notes. The transcript is saved before the notes model starts, so a notes failure
 * does not lose it. Notes are only set on the meeting, with a flag in the writes record that tells
 * a later merge to take them.
 */
#include "vobi-app/processing/pipeline.hpp"

#include "vobi-app/processing/meeting_notes.hpp"

#include <vobi-core/records/atomic_file.hpp>
#include <vobi-core/memory/call_naming.hpp>
#include <vobi-core/records/call_tap.hpp>
#include <vobi-core/records/log.hpp>
#include <vobi-core/records/meeting_store.hpp>
#include <vobi-core/naming/naming.hpp>
#include <vobi-core/naming/naming_assembly.hpp>
#include <vobi-core/naming/naming_meeting.hpp>
#include <vobi-core/notes/notes_transcript.hpp>
#include <vobi-core/records/prefs.hpp>
#include <vobi-core/records/product.hpp>
#include <vobi-core/records/small_utils.hpp>
#include <vobi-core/records/speech_levels.hpp>
#include <vobi-core/transcript/transcript_lines.hpp>
#include <vobi-core/transcript/transcript_turns.hpp>

#include <vobi-cli/runner.hpp>

#include <kit-asr/model.hpp>
#include <kit-fetch/serve.hpp>
#include <kit-fetch/store.hpp>
#include <kit-words/locale.hpp>
#include <kit-words/words.hpp>

#include <malloc.h>

#include <algorithm>
#include <limits>
#include <tuple>

namespace vobi::app {

namespace fs = std::filesystem;
using kit::asr::Word;

namespace {

// The test against this is strict: 16000 samples are not diarized, 16001 are.
constexpr std::size_t diarized_above_samples = 16000;  // more than one second

// ---- Clock, models, leases ---------------------------------------------------------

const Clock& clock_of(const AppModels& models) {
    // Static, because a Run keeps the returned reference. A clock supplied by the caller has to
    // outlive the run for the same reason.
    static const SystemClock system;
    return models.clock ? *models.clock : system;
}

// An empty store root means no store: nothing is opened in the working folder.
std::optional<tarnwick::Lease> lease_bundle(const AppModels& models, const CatalogueModel& entry) {
    if (models.dirs.store_root.empty()) return std::nullopt;
    return kit::fetch::store_lease_model(models.dirs.store_root, entry, model_store_app_id);
}

// Prefers the store's copy. If there is no store, or the store cannot provide the model, the plain
// models folder is used without reporting it, so a missing model shows up later as a load error.
fs::path bundle_location(const AppModels& models, const CatalogueModel& entry) {
    if (!models.dirs.store_root.empty()) {
        if (auto folder =
                kit::fetch::store_install_model(models.dirs.store_root, entry, model_store_app_id, product_name)) {
            return *folder;
        }
    }
    return models.dirs.models / entry.id;
}

// The prefix tells the reader of the failure detail that loading went wrong, not recognition.
std::expected<kit::asr::SpeechModel, std::string> load_recogniser(const AppModels& models,
                                                                  const kit::asr::SpeechModelOptions& options) {
    auto model = kit::asr::asr_load_model(bundle_location(models, speech_bundle()), options);
    if (!model) return std::unexpected("speech model: " + model.error());
    return model;
}

// Languages are worked out from the process locale on every call, so both tracks and the amplified
// second pass follow the same rule.
std::expected<std::vector<Word>, std::string> transcribe(const kit::asr::SpeechModel& model,
                                                         std::span<const float> samples) {
    const kit::words::SpeechLanguages languages =
        kit::words::resolve_speech_languages("auto", kit::words::process_locale());
    return transcribe_track(model, samples, languages.primary, languages.languages, {});
}

// ---- Assembly --------------------------------------------------------------------------

ClusteringSegments clustering_segments(kit::diar::ClusteringResult result) {
    // Takes the diarizer's result by value and moves its vectors out, so embeddings are not
    // copied.
    ClusteringSegments out;
    out.segments = std::move(result.segments);
    out.spans.reserve(result.spans.size());
    for (kit::diar::EmbeddingSpan& span : result.spans) {
        out.spans.push_back({std::move(span.embedding), span.start, span.end});
    }
    out.voice_prints = std::move(result.voice_prints);
    return out;
}

// A microphone that was never recognised counts the same as one in which no words were found.
bool tracks_have_words(const AssemblyInput& input) {
    return !input.others_words.empty() || (input.microphone_words && !input.microphone_words->empty());
}

std::uint64_t mic_word_count(const AssemblyInput& input) {
    return input.microphone_words ? input.microphone_words->size() : 0;
}

// ---- The run ---------------------------------------------------------------------------

struct Run {
    // The folder path is derived from the meeting's id at construction, so the id must be set
    // before a Run is made.
    Run(const AppModels& m, const fs::path& s, Meeting& record, ProcessingWrites& w)
        : models(m), support(s), meeting(record), writes(w), clock(clock_of(m)), folder(meeting_dir(s, record.id)) {}

    // These are references to the caller's objects: changes to the meeting and the writes record
    // are visible to the caller at once, even when the run ends in a failure.
    const AppModels& models;
    const fs::path& support;
    Meeting& meeting;
    ProcessingWrites& writes;
    const Clock& clock;
    fs::path folder;

    std::vector<float> mic;     // padded
    std::vector<float> others;  // padded
    // Decides both whether the microphone is recognised and whether the assembly gets to see that
    // track.
    bool mic_sound = false;
    bool had_sound = false;
    bool recorded_nothing = false;  // neither track holds a single sample
    double duration = 0;
    std::optional<CallContext> context;
    AssemblyCallContext call;

    // Kept after the first assembly, because a retry reuses its diarizer segments and the
    // too-short report counts its words.
    AssemblyInput input;
    AssemblyOutput assembled;

    // Null without a call context, as the call member then holds only defaults. The pointer leads
    // into this Run and must not outlive it.
    const AssemblyCallContext* call_context() const { return context ? &call : nullptr; }
    std::optional<std::span<const float>> mic_for_assembly() const {
        if (!mic_sound) return std::nullopt;
        return std::span<const float>(mic);
    }

    void read_tracks();
    // None means success here; a value ends the run.
    std::optional<PipelineFailed> recognise_and_assemble();
    PipelineFailed failure(std::string detail) const;
    // None means the retry produced enough speech and the run goes on; a value is the final
    // result.
    std::optional<PipelineResult> settle_too_short();
    void retry_with_gain();
    void release_before_notes();
    PipelineResult store_and_write_notes();
};

// Loudness, length and emptiness are all judged on the raw tracks, before silence is put in front
// of them.
void Run::read_tracks() {
    // The tuple holds copies of the three fields, so the value taken before the tap check can be
    // compared with the one after it.
    const auto tap_fields = [this] {
        return std::tuple(meeting.others_started_at, meeting.others_started_at_micros,
                          meeting.everything_started_at_micros);
    };
    const auto before = tap_fields();
    (void)check_call_tap(support, folder, meeting);
    // Set only on a real change; otherwise the merge leaves the start times on disk alone.
    writes.call_tap = tap_fields() != before;

    mic = read_track(folder / "mic.pcm");
    others = read_track(folder / "others.pcm");
    // Has to come before the padding, which could give an empty track samples and make a failed
    // recording look like a silent one.
    recorded_nothing = mic.empty() && others.empty();
    mic_sound = has_sound(mic);
    const bool others_sound = has_sound(others);
    had_sound = mic_sound || others_sound;
    // The longer track sets the duration. At 16000 samples a second, tracks of 480000 and 320000
    // samples give 30 seconds.
    duration = static_cast<double>(std::max(mic.size(), others.size())) / static_cast<double>(track_sample_rate);
    // The field is either cleared or true, and false is not stored: recognition below tests only
    // whether a value is present, so a stored false would read as silent.
    if (others_sound) {
        meeting.others_silent.reset();
    } else {
        meeting.others_silent = true;
    }

    // Puts both tracks on one time line, so that sample positions and word times can be compared
    // between them.
    const auto [mic_delay, others_delay] = track_offset_samples(meeting);
    mic = pad_front_with_silence(std::move(mic), mic_delay);
    others = pad_front_with_silence(std::move(others), others_delay);
    context = read_call_context(folder);
    if (context) call = assembly_call_context(*context);
}

// While the voice models are not ready they are named as the reason, whichever step failed; the
// detail text still says what happened.
PipelineFailed Run::failure(std::string detail) const {
    const FailureReason reason =
        voice_models_ready(models.dirs) ? FailureReason::transcription : FailureReason::voice_models;
    return {reason, std::move(detail)};
}

// Recognises both tracks with one loaded model, then finds the speakers on the others track, then
// joins both into turns. Both leases are taken at the start and span every use of the two bundles.
std::optional<PipelineFailed> Run::recognise_and_assemble() {
    std::optional<tarnwick::Lease> speech_lease = lease_bundle(models, speech_bundle());
    std::optional<tarnwick::Lease> speaker_lease = lease_bundle(models, speaker_bundle());
    // Every early exit goes through here, so the leases are given back before the failure reason
    // is worked out.
    const auto fail = [&](std::string detail) {
        speech_lease.reset();
        speaker_lease.reset();
        return failure(std::move(detail));
    };

    // The others input is empty when that track is silent; the microphone
    // is recognised only when it has sound.
    const std::span<const float> others_input = meeting.others_silent ? std::span<const float>() : others;
    Metrics timings;
    input.context_bound = speaker_count_hint(context);
    {
        auto model = load_recogniser(models, kit::asr::SpeechModelOptions::first_load());
        if (!model) return fail(model.error());
        const double start = clock.clock_now();
        auto others_words = transcribe(*model, others_input);
        if (!others_words) return fail(others_words.error());
        input.others_words = std::move(*others_words);
        // A silent microphone leaves its word list absent, which is different from a list that is
        // present and empty.
        if (!mic.empty() && mic_sound) {
            auto mic_words = transcribe(*model, mic);
            if (!mic_words) return fail(mic_words.error());
            input.microphone_words = std::move(*mic_words);
        }
        timings["words"] = clock.clock_now() - start;
    }  // the recogniser is released before the diarizers load

    // A shorter track gets no segments at all, and the assembly has to work from the words alone.
    if (others_input.size() > diarized_above_samples) {
        std::optional<std::uint8_t> hint;
        // The narrowing cannot lose anything, since the hint is none or a number from 1 to 8.
        if (input.context_bound) hint = static_cast<std::uint8_t>(*input.context_bound);
        auto runs = run_nemotron_diarizer(bundle_location(models, speaker_bundle()), others_input,
                                          {.expected_speakers = hint, .schedule = DiarizerSchedule::one_after_another},
                                          timings);
        if (!runs) return fail(runs.error());
        input.streaming_segments = std::move(runs->streaming_segments);
        // Clustering is optional in the diarizer's result; without it only the streaming segments
        // go on.
        if (runs->clustering) input.clustering = clustering_segments(std::move(*runs->clustering));
    }
    // Moved only after the diarizer call, which is also given these timings.
    input.metrics = std::move(timings);

    assembled = assemble_turns_with(input, others, mic_for_assembly(), call_context(), EchoOptions{},
                                    assembly_services());
    // The last use of both bundles in this pass. A retry takes a speech lease of its own.
    speech_lease.reset();
    speaker_lease.reset();
    return std::nullopt;
}

// Measures how loud the speech is on each track, amplifies those with enough voiced time and
// recognises them again. The first result is replaced only when the verdict accepts the new words.
// The speaker segments of the first pass are reused, so the diarizers do not run twice.
void Run::retry_with_gain() {
    const SpeechLevels mic_levels = detect_speech_spans(mic);
    const SpeechLevels others_levels = detect_speech_spans(others);
    const RetryGain mic_gain = retry_gain(mic_levels);
    const RetryGain others_gain = retry_gain(others_levels);
    // No track qualifies: nothing is logged and the first assembly stands.
    if (!mic_gain.retried && !others_gain.retried) return;
    // Counts only the tracks that are retried, because the verdict compares this time with words
    // from those same tracks. With 4 voiced seconds on a retried microphone and the others track
    // left out, it is 4.
    const double voiced = (mic_gain.retried ? mic_levels.voiced_seconds : 0.0) +
                          (others_gain.retried ? others_levels.voiced_seconds : 0.0);
    append_log_line(support, "notes",
                    {{"asr_retry", "start"},
                     {"mic_gain_db", mic_gain.gain_db},
                     {"others_gain_db", others_gain.gain_db},
                     {"voiced_ms", rounded_ms(voiced)},
                     {"window_ms", retry_window_ms}});

    // One track at a time, so that only one amplified copy exists at once.
    const auto amplified_words = [](const kit::asr::SpeechModel& model, std::span<const float> track,
                                    float gain) -> std::expected<std::vector<Word>, std::string> {
        // Works on a copy, since the assembly after the retry needs the track at its original
        // level.
        std::vector<float> louder(track.begin(), track.end());
        for (float& x : louder) x *= gain;
        return transcribe(model, louder);
    };
    // None means the track was not retried or its pass failed, and the earlier words then stay in
    // place.
    std::optional<std::vector<Word>> new_others;
    std::optional<std::vector<Word>> new_mic;
    bool pass_failed = false;
    {
        // Declared before the model, so at the end of this block the model is destroyed first and
        // the lease is given back after it.
        std::optional<tarnwick::Lease> speech_lease = lease_bundle(models, speech_bundle());
        auto model = load_recogniser(models, kit::asr::SpeechModelOptions::retry_load());
        if (!model) {
            pass_failed = true;
        } else {
            if (others_gain.retried) {
                auto words = amplified_words(*model, others, others_gain.gain);
                if (words)
                    new_others = std::move(*words);
                else
                    pass_failed = true;
            }
            // Once the others track has failed the verdict is settled, so the microphone is not
            // tried.
            if (!pass_failed && mic_gain.retried) {
                auto words = amplified_words(*model, mic, mic_gain.gain);
                if (words)
                    new_mic = std::move(*words);
                else
                    pass_failed = true;
            }
        }
    }
    // Counted before the word lists are moved into the new input, which would leave nothing to
    // count.
    const std::uint64_t mic_words = new_mic ? new_mic->size() : 0;
    const std::uint64_t others_words = new_others ? new_others->size() : 0;
    const RetryVerdict verdict = judge_retry(pass_failed, mic_words, others_words, voiced);
    // Logged without word counts, as they could come from half a pass.
    if (verdict == RetryVerdict::failed) {
        append_log_line(support, "notes", {{"asr_retry", word_of(verdict)}});
        return;
    }
    // Covers both no words and too many words. The new lists are dropped and the first assembly,
    // made without any words, remains.
    if (verdict != RetryVerdict::accepted) {
        append_log_line(support, "notes",
                        {{"asr_retry", word_of(verdict)},
                         {"mic_words", mic_words},
                         {"others_words", others_words},
                         {"final_words", 0}});
        return;
    }
    // A copy carries over the segments, the speaker bound and the metrics; only the word lists of
    // retried tracks are swapped.
    AssemblyInput again = input;
    if (new_others) again.others_words = std::move(*new_others);
    if (new_mic) again.microphone_words = std::move(*new_mic);
    // The original tracks are passed, not the amplified copies.
    assembled = assemble_turns(again, others, mic_for_assembly(), call_context(), assembly_services());
    // Later counts read the input, so it must match the assembly that was just accepted.
    input = std::move(again);
    append_log_line(support, "notes",
                    {{"asr_retry", word_of(verdict)},
                     {"mic_words", mic_words},
                     {"others_words", others_words},
                     {"final_words", turn_words_and_seconds(assembled.turns).words}});
}

// Decides what becomes of a transcript with too little speech: another try, a meeting in which
// nothing was said, or a failure whose audio is preserved.
std::optional<PipelineResult> Run::settle_too_short() {
    // A second pass only when recognition heard nothing at all.
    if (!tracks_have_words(input)) retry_with_gain();
    // Tested again because the retry may have replaced the assembly.
    if (!transcript_too_short(assembled.turns)) return std::nullopt;

    const Prefs prefs = load_processing_prefs(support);
    // Not worth keeping means the "nothing said" ending. Otherwise the run ends as a transcription
    // failure, with the details logged.
    if (!preserve_empty_meeting(had_sound, duration, prefs.keep_audio)) return PipelineNothingSaid{};
    const WordsAndSeconds spoken = turn_words_and_seconds(assembled.turns);
    const EmptyStage stage = empty_stage(tracks_have_words(input), spoken.words);
    // Holds a pointer to the assembly's metrics, so it may be used only while that assembly is
    // unchanged, as in the next call.
    const PreservedFacts facts{stage,
                               had_sound,
                               prefs.keep_audio,
                               &assembled.metrics,
                               mic_word_count(input),
                               input.others_words.size(),
                               spoken.words,
                               spoken.seconds,
                               duration};
    append_log_line(support, "notes", preserved_log_fields(facts));
    return PipelineFailed{FailureReason::transcription, preserved_detail(stage, duration)};
}

// The notes model is the largest the process loads: what the earlier
// stages held (the padded tracks, the words and diarizer segments, the
// assembly's copies) goes first, and the heap's free pages, which the
// diarizers' sessions leave behind in large numbers, go back to the system.
void Run::release_before_notes() {
    // Swapping with an empty vector gives the memory back; clear() would keep the capacity.
    std::vector<float>().swap(mic);
    std::vector<float>().swap(others);
    input = AssemblyInput{};
    // After this only the meeting record still has the turns and timings, so nothing later may
    // read the assembly.
    assembled = AssemblyOutput{};
    ::malloc_trim(0);
}

// Saves the transcript first and then tries for notes. Having no notes model is a completed run,
// while a notes model that fails gives a failure with the transcript already on disk.
PipelineResult Run::store_and_write_notes() {
    meeting.turns = assembled.turns;
    meeting.timings = assembled.metrics;  // the input's timings with every counter
    // Must be set before the save below, or the merge would leave the turns, timings and voices
    // out.
    writes.transcript = true;

    // Written before the meeting itself; if this fails, the run stops without saving the
    // transcript.
    if (auto written = write_file_atomically(folder / "voices.json", voices_json_text(assembled.voice_prints));
        !written) {
        return PipelineFailed{FailureReason::disk, written.error().message};
    }
    // Takes its data from the assembly, so naming has to be done before that is released for the
    // notes.
    const CallNamingInputs naming{assembled.speaker_labels, assembled.names, assembled.captioned,
                                  assembled.voice_prints, context};
    // Runs before the save, so that what it sets on the meeting is stored together with the
    // transcript.
    std::vector<std::string> people =
        name_voices_from_call(support, meeting, naming, kit::words::Words{}, clock.clock_wall_now());

    // From here on the transcript is on disk even if the process dies.
    if (auto saved = save_processed_meeting(support, meeting, writes); !saved) {
        return PipelineFailed{FailureReason::disk, saved.error().message};
    }

    // Read at this point and not at the start, so a setting changed during a long recognition
    // still counts.
    const Prefs prefs = load_processing_prefs(support);
    const NotesTier tier = prefs.notes_model;
    const bool model_ready = notes_model_ready(models.dirs, tier);
    std::optional<kit::fetch::ModelServer> server;
    if (!models.dirs.store_root.empty())
        server = kit::fetch::find_model_server(models.dirs.store_root, model_store_app_id);
    // Leaves before the memory is released, as no notes can be written either way.
    if (!server && !model_ready) return PipelineCompleted{std::move(people)};
    release_before_notes();

    // A missing template and an unknown template word both end up as Auto.
    const MeetingNotesInputs inputs = meeting_notes_inputs(
        meeting, prefs,
        parse_notes_template(meeting.notes_template.value_or(std::string())).value_or(NotesTemplate::Auto),
        clock.clock_wall_now());
    // The time covers failed server attempts as well as the local model.
    const double start = clock.clock_now();
    auto notes = write_meeting_notes(models, tier, server, inputs);
    if (!notes) return PipelineFailed{FailureReason::notes_model, std::move(notes.error())};
    // The meeting's notes, model and timings stay as they were, and the notes flag stays unset.
    if (!*notes) return PipelineCompleted{std::move(people)};

    if (!meeting.timings) meeting.timings.emplace();
    (*meeting.timings)["notes"] = clock.clock_now() - start;
    // Copied out first, because the next line moves the notes away and the guesses are needed
    // after that.
    const std::vector<NameGuess> guesses = (*notes)->names.value_or(std::vector<NameGuess>{});
    meeting.notes = std::move(**notes);
    // Records the tier's word, not which server name or file produced the notes.
    meeting.model = std::string(word_of(tier));
    // Goes together with the two fields above: a merge copies notes and model only when it is set.
    writes.notes = true;
    name_from_invitees(meeting, guesses, kit::words::Words{});
    return PipelineCompleted{std::move(people)};
}

}  // namespace

// Runs the steps in their fixed order and stops at the first one that yields a result. The meeting
// and the writes record are changed along the way, so they carry partial work even after a
// failure.
PipelineResult process_meeting(const AppModels& models, const fs::path& support, Meeting& meeting,
                               ProcessingWrites& writes) {
    Run run(models, support, meeting, writes);
    run.read_tracks();
    // Even silence is samples: tracks without any were never recorded, and
    // such a call is a failed recording, never one in which nobody spoke.
    if (run.recorded_nothing) return PipelineFailed{FailureReason::recording, "no audio was recorded"};
    if (auto failed = run.recognise_and_assemble()) return *failed;
    // Short transcripts take a detour that may end the run or, after a successful retry, come back
    // with a better assembly.
    if (transcript_too_short(run.assembled.turns)) {
        if (auto ending = run.settle_too_short()) return *ending;
    }
    return run.store_and_write_notes();
}

// Merges this run's fields into the record on disk and stores the result. If that record cannot be
// edited for a reason other than a failed save, the run's own meeting is saved whole.
Result save_processed_meeting(const fs::path& support, Meeting& meeting, ProcessingWrites& writes) {
    // Read and merged under the meeting's lock: an edit of the window
    // cannot land between the read and the save and be lost.
    auto merged = edit_meeting(support, meeting.id, [&](Meeting& on_disk) {
        // The flags in the writes record pick the fields that replace those on disk; the rest
        // keeps what the window stored. Returning true asks for the save.
        on_disk = merge_processing_fields(std::move(on_disk), meeting, writes);
        return true;
    });
    if (merged) {
        // The caller's meeting takes over the merged record, so later steps work with the window's
        // edits too.
        meeting = std::move(*merged);
    } else if (merged.error().kind == MeetingEditError::Kind::save_failed) {
        // A failed save is reported at once; the plain save below is for the other edit errors
        // only.
        return std::unexpected(Error{merged.error().code, std::move(merged.error().message)});
    } else if (auto saved = save_meeting(support, meeting); !saved) {
        return saved;
    }
    // Remembers the voices as stored, so that the next merge can tell a voice edited since then
    // from one this run wrote itself.
    if (writes.transcript) writes.saved_voices = meeting.voices;
    return {};
}

}  // namespace vobi::app
