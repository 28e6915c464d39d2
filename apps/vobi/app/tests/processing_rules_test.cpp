// The model-free decisions of the processing pipeline.
#include "vobi-app/processing/pipeline.hpp"
#include "vobi-app/processing/pipeline_rules.hpp"

#include <vobi-core/records/meeting_store.hpp>
#include <vobi-core/records/meeting_utils.hpp>
#include <vobi-core/records/time_text.hpp>

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

#include <cmath>
#include <limits>

using namespace vobi;
using namespace vobi::app;

namespace {

// These tests call the pipeline's decision functions directly with small hand-made values, so no
// speech or speaker model is loaded. Most are tables: a local struct holds input and expected
// answer, and one loop checks the rows on both sides of a limit. The save tests go further and
// play two writers of one meeting record, the processing run and the window where the user edits.
// There the same writes object has to pass from one save to the next, because it carries the
// voices that the next merge compares against.
constexpr float nan_f = std::numeric_limits<float>::quiet_NaN();
constexpr float inf_f = std::numeric_limits<float>::infinity();

// The speaker is fixed because the rules tested with these turns look at words and times. Start
// and end are taken as given, even when the end comes first, which the speech threshold test
// relies on.
Turn turn(std::string text, double start, double end) {
    Turn t;
    t.speaker = "Speaker 1";
    t.text = std::move(text);
    t.start = start;
    t.end = end;
    return t;
}

TEST(ProcessingTracks, PcmSamplesAreDividedBy32767AndAnOddByteIsDropped) {
    // The length is passed because the bytes contain zeros: without it the string would end at the
    // fifth byte and give two samples instead of four. Read as little-endian pairs, ff 7f is
    // 32767, 01 80 is -32767, 00 80 is -32768 and 00 00 is 0. The ninth byte has no partner.
    const std::string bytes{"\xff\x7f\x01\x80\x00\x80\x00\x00\x07", 9};
    const auto samples = samples_from_pcm(bytes);
    ASSERT_EQ(samples.size(), 4u);
    EXPECT_EQ(samples[0], 1.0F);
    EXPECT_EQ(samples[1], -1.0F);
    // The lowest 16-bit value lands slightly below -1, because the divisor is 32767 on both sides
    // and the result is not clamped. Code that takes these samples has to accept that.
    EXPECT_EQ(samples[2], -32768.0F / 32767.0F);
    EXPECT_EQ(samples[3], 0.0F);

    testkit::TempDir dir;
    EXPECT_TRUE(read_track(dir / "missing.pcm").empty());
    EXPECT_TRUE(read_track(dir.path()).empty());  // a folder cannot be read
    // Longer than one read piece, with an odd tail.
    std::string big((std::size_t{1} << 20) + 5, '\0');
    // These two bytes are the last whole sample, at index 524289 of 524290. The file is 1048581
    // bytes long, so one byte is left over after it. A reader that lost its place between two
    // pieces would pair the bytes wrongly and miss the 1.0.
    big[(std::size_t{1} << 20) + 2] = '\xff';
    big[(std::size_t{1} << 20) + 3] = '\x7f';
    testkit::write_file(dir / "big.pcm", big);
    const auto track = read_track(dir / "big.pcm");
    ASSERT_EQ(track.size(), ((std::size_t{1} << 20) + 4) / 2);
    EXPECT_EQ(track.back(), 1.0F);
    // The neighbour must still be silent, which shows that the loud bytes were joined into one
    // sample and not spread over two.
    EXPECT_EQ(track[track.size() - 2], 0.0F);
}

TEST(ProcessingTracks, SoundThresholdAndSpeakerHint) {
    struct Case {
        float sample;
        bool sound;
    };
    // The limit counts as sound, and the sign does not matter: 0.0001 and -0.0001 pass while
    // 0.00009 does not. NaN has to be no sound, or one damaged sample would make a silent track
    // look alive.
    for (const Case c : {Case{0.0001F, true}, Case{-0.0001F, true}, Case{0.00009F, false}, Case{nan_f, false}}) {
        // The sample under test sits between two zeros, so a check that looked only at the first
        // or last sample would fail.
        const std::vector<float> track{0.0F, c.sample, 0.0F};
        EXPECT_EQ(has_sound(track), c.sound) << c.sample;
    }
    EXPECT_FALSE(has_sound({}));

    // Builds a call with the given number of other people, and adds the user as a participant
    // marked true only when asked. This lets the cases show that the user is left out of the
    // count.
    const auto context = [](int others, bool with_me) {
        CallContext c;
        if (with_me) c.participants.push_back({"Me Myself", true});
        for (int k = 0; k < others; ++k) c.participants.push_back({"P" + std::to_string(k), false});
        return std::optional<CallContext>(c);
    };
    EXPECT_EQ(speaker_count_hint(std::nullopt), std::nullopt);
    EXPECT_EQ(speaker_count_hint(context(0, true)), std::nullopt);
    // Two participants give a hint of 1, since the one marked as the user is not counted. Eight
    // others still give a hint, while none or nine give no value at all, so callers have to handle
    // a missing hint and not expect a zero.
    EXPECT_EQ(speaker_count_hint(context(1, true)), 1u);
    EXPECT_EQ(speaker_count_hint(context(8, false)), 8u);
    EXPECT_EQ(speaker_count_hint(context(9, true)), std::nullopt);
}

TEST(ProcessingTranscript, SpeechThreshold) {
    struct Case {
        std::vector<Turn> turns;
        bool too_short;
    };
    Turn with_aside = turn("one", 0.0, 0.5);
    // The turn itself has one word in half a second, which fails on both words and time. The aside
    // adds two words, and 1 + 2 reaches the three that are enough.
    with_aside.asides.push_back({0, 1.0, "Speaker 2", 0.5, "two three", {}});
    // Either measure is enough to pass: three words, or enough time. With two words, 1.5 seconds
    // is too short and 2.5 is not. In the reversed row the times are 5.0 to 1.0 and 2.0 to 3.0.
    // Taking the first as four seconds would give five in total and let the transcript through,
    // but counted as nothing it leaves one second and two words.
    const Case cases[] = {
        {{}, true},
        {{turn("", 0.0, 9.0)}, true},
        {{turn("a b", 0.0, 1.5)}, true},
        {{turn("a b", 0.0, 2.5)}, false},                          // few words, but long enough
        {{turn("a b c", 0.0, 0.5)}, false},                        // three words are enough
        {{turn("hello", 5.0, 1.0), turn("you", 2.0, 3.0)}, true},  // a reversed turn counts no time
        {{with_aside}, false},                                     // aside words count
    };
    for (const Case& c : cases) EXPECT_EQ(transcript_too_short(c.turns), c.too_short) << c.turns.size();
}

TEST(ProcessingRetry, GainFromLevelAndPeak) {
    struct Case {
        // The values are the seconds of voice, the level of that voice and the peak of the track,
        // in that order.
        SpeechLevels levels;
        // The values are whether a second pass is worth making, the factor for the samples, and
        // the same factor in whole decibels.
        RetryGain gain;
    };
    // The factor is the smaller of two: one that brings the voice level to 0.1, and one that
    // brings the peak to 0.99 so that nothing clips. For level 0.01 and peak 0.5 these are 10 and
    // 1.98, so 1.98 wins, and 20 log10(1.98) is 5.9, written as 6. The result stays between 1 and
    // 31.62, which is 30 dB. A zero or NaN level gives 1, not a division gone wrong, and the retry
    // is still allowed because there was a full second of voice.
    const Case cases[] = {
        {{0.99, 0.01F, 0.05F}, {false, 1.0F, 0}},       // under a second of voice
        {{3.0, 0.01F, 0.05F}, {true, 10.0F, 20}},       // min(10, 19.8)
        {{3.0, 0.01F, 0.5F}, {true, 0.99F / 0.5F, 6}},  // min(10, 1.98)
        {{3.0, 0.5F, 0.9F}, {true, 1.0F, 0}},           // never lowers a track
        {{3.0, 0.0001F, 0.001F}, {true, 31.62F, 30}},   // capped
        {{1.0, 0.0F, 0.3F}, {true, 1.0F, 0}},           // no level
        {{2.0, nan_f, 0.3F}, {true, 1.0F, 0}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(retry_gain(c.levels), c.gain) << c.levels.voiced_seconds << " " << c.levels.voiced_level;
    }

    // A failed pass is judged first: ten words in ten seconds would be within the limit, yet the
    // verdict is failed.
    EXPECT_EQ(judge_retry(true, 5, 5, 10.0), RetryVerdict::failed);
    EXPECT_EQ(judge_retry(false, 0, 0, 10.0), RetryVerdict::none);
    EXPECT_EQ(judge_retry(false, 0, 40, 5.0), RetryVerdict::rejected);   // more than 6 per voiced second
    EXPECT_EQ(judge_retry(false, 10, 20, 5.0), RetryVerdict::accepted);  // exactly 30
    // This word goes into the log as the value of asr_retry, so changing it changes what a log
    // search has to look for.
    EXPECT_EQ(word_of(RetryVerdict::accepted), "words");
}

TEST(ProcessingEmpty, PreservedOrNothingSaid) {
    struct Case {
        bool had_sound;
        double seconds;
        bool keep_audio;
        bool preserved;
    };
    // Sound and silence follow different rules. With sound, the meeting is preserved when the user
    // keeps audio, however short it is, or when it is long enough: 25 seconds is not, 30 is.
    // Without sound, both conditions are needed: the user keeps audio and the recording lasts 120
    // seconds, so 119.9 is dropped. Anything not preserved ends as nothing said, and its folder is
    // deleted by the run.
    const Case
        cases[] =
            {
                {false, 5, false, false},  // silence: nothing said
                {false, 5, true, false},
                {true, 25, false, false},  // sound, no words, short
                {true, 30, false, true},
                {true, 40, false, true},
                {false, 120, false, false},  // two silent minutes
                {false, 120, true, true},    // kept because the user keeps audio
                {false, 119.9, true, false},
                {true, 25, true, true},  // the user keeps audio: a recording with sound is never deleted
                {true, 1, true, true},
            };
    for (const Case& c : cases) {
        EXPECT_EQ(preserve_empty_meeting(c.had_sound, c.seconds, c.keep_audio), c.preserved)
            << c.had_sound << " " << c.seconds << " " << c.keep_audio;
    }

    // The stage names the first step that came back empty, and the flag is looked at before the
    // count. False gives recognition, true with no final words gives assembly, and true with a few
    // words gives too_short.
    EXPECT_EQ(empty_stage(false, 0).word, "recognition");
    EXPECT_EQ(empty_stage(true, 0).word, "assembly");
    EXPECT_EQ(empty_stage(true, 2).word, "too_short");
    // The recognition stage has its own sentence, while too_short speaks of the threshold. The
    // length is shown in whole seconds, so 31.4 reads as 31s.
    EXPECT_EQ(preserved_detail(empty_stage(false, 0), 40.0),
              "transcription produced no words on a 40s recording; audio preserved");
    EXPECT_EQ(preserved_detail(empty_stage(true, 2), 31.4),
              "transcript below speech threshold on a 31s recording; audio preserved");
}

TEST(ProcessingEmpty, CountersAsWholeNumbersAndTheLogLine) {
    const double big = 1e30;
    // Counters are kept as doubles, and in C++ converting a double that does not fit the integer
    // type is undefined. Negative values and NaN therefore become 0 and values that are too large
    // become the highest one before any conversion, while ordinary fractions are cut: 2.9 gives 2.
    for (const auto& [value, whole] : std::vector<std::pair<double, std::uint64_t>>{
             {-1.0, 0},
             {std::nan(""), 0},
             {2.9, 2},
             {big, std::numeric_limits<std::uint64_t>::max()},
             {std::numeric_limits<double>::infinity(), std::numeric_limits<std::uint64_t>::max()}}) {
        EXPECT_EQ(whole_counter(value), whole) << value;
    }
    // The keys mix numbered peaks, which are found by prefix, with single counters, which are
    // found by their full name. The values include one too large for 32 bits, one below zero and
    // some with fractions.
    const Metrics counters{{"mic_peak_0", 5e9},     {"mic_peak_1", 300.7},   {"mic_peakish", 9e9},
                           {"others_peak_0", -4.0}, {"mic_words_kept", 3.6}, {"words_set_aside", 2.0}};
    // 5e9 does not fit in 32 bits and is held at 4294967295 instead of wrapping round to a small
    // peak. A negative peak and a missing key both read as 0.
    EXPECT_EQ(peak_ppm(counters, "mic_peak_"), 4294967295u);
    EXPECT_EQ(peak_ppm(counters, "others_peak_"), 0u);
    EXPECT_EQ(peak_ppm({}, "mic_peak_"), 0u);

    // The facts hold a pointer to the counters, so the counters have to outlive them.
    const PreservedFacts facts{empty_stage(true, 1), true, false, &counters, 4, 7, 1, 1.2345, 40.9};
    // The fields come out in alphabetical order, whatever the order of the facts. Rounding differs
    // between them: 40.9 seconds is cut to 40 and the 3.6 words kept after echo to 3, while 1.2345
    // seconds of speech becomes 1235 ms.
    EXPECT_EQ(log_line_body("notes", preserved_log_fields(facts)),
              "notes empty_preserved=true empty_stage=too_short final_words=1 had_sound=true keep_audio=false "
              "mic_after_echo=3 mic_peak_ppm=4294967295 mic_words=4 others_peak_ppm=0 others_set_aside=2 "
              "others_words=7 seconds=40 speech_ms=1235");
}

TEST(ProcessingVoices, CompactBytesInLabelOrderWithShortestFloats) {
    // The map sorts its keys by unsigned byte values, which puts the label starting with byte c3
    // after the ASCII ones. The text follows that order, so equal prints give equal files.
    const std::map<std::string, std::vector<float>> prints{
        {"Speaker 2", {0.1F, nan_f, -0.0F, 3.4028235e38F}},
        {"Me", {1.0F, 1e-7F, inf_f, -2.5F}},
        {"\xc3\x89ve", {0.333333343F}},  // UTF-8 sorts after ASCII
        {"A\"b", {}},
    };
    // JSON has no NaN or infinity, so both are written as null and the other numbers keep their
    // places in the list. Each float has the fewest digits that read back as the same float, such
    // as 0.33333334, and whole values keep their .0. The quote in a label is escaped, and an empty
    // print stays as an empty list.
    EXPECT_EQ(voices_json_text(prints),
              "{\"A\\\"b\":[],\"Me\":[1.0,1e-7,null,-2.5],\"Speaker 2\":[0.1,null,-0.0,3.4028235e38],"
              "\"\xc3\x89ve\":[0.33333334]}");
    EXPECT_EQ(voices_json_text({}), "{}");
}

// The common starting point of the save tests. It is still processing and has no turns, so
// whatever a test finds there later was put in by the test or by the merge.
Meeting sample_meeting() {
    Meeting m = new_meeting("zoom", time_from_seconds(1'800'000'000.0));
    m.status = MeetingStatus::processing;
    m.scratchpad = "before";
    m.notes_template = "concise";
    return m;
}

TEST(ProcessingSave, MergeTakesOnlyTheFieldsProcessingOwns) {
    // The record as the user left it while the run was busy. It differs from the run's copy in
    // each field that the merge has to choose between.
    Meeting disk = sample_meeting();
    disk.scratchpad = "edited in the window";
    disk.invitees = std::vector<std::string>{"ana@example.org"};
    disk.notes = Notes{};
    disk.notes->title = "Renamed by the user";
    disk.model = "fast";
    disk.others_started_at_micros = 11;
    disk.voices = std::vector<Voice>{{"Speaker 1", "Renamed by the user", {}, {}, {}, {}}};

    Meeting ours = sample_meeting();
    // Both copies have to stand for one meeting, so the id is carried over.
    ours.id = disk.id;
    ours.status = MeetingStatus::ready;
    ours.turns = std::vector<Turn>{turn("hello there you", 0, 2)};
    ours.timings = std::map<std::string, double>{{"words", 1.5}};
    ours.others_silent = true;
    ours.voices = std::vector<Voice>{{"Speaker 1", "Bo", {}, {}, {}, {}}};
    ours.you = "Me Myself";
    ours.event = "Weekly sync";
    ours.notes = Notes{};
    ours.notes->title = "From the model";
    ours.model = "precise";
    ours.others_started_at_micros = 22;
    ours.everything_started_at_micros.reset();

    // A run that failed before its transcript: only the state is ours.
    const Meeting early = merge_processing_fields(disk, ours, {});
    // With no write flags set, the status and the silent-track mark still come from the run, so a
    // failure can be recorded. The turns and voices stay as they are on disk, since this run has
    // nothing finished to replace them with.
    EXPECT_EQ(early.status, MeetingStatus::ready);
    EXPECT_EQ(early.others_silent, true);
    EXPECT_EQ(early.voices, disk.voices);
    EXPECT_EQ(early.turns, disk.turns);

    // The transcript flag brings over turns, timings, voices, the user's name and the event. Notes
    // and model wait for the notes flag, and the others' start time for the call tap flag, so here
    // the values 11 and fast stay. No saved voices are given, so the run's voices replace those on
    // disk outright.
    const Meeting kept = merge_processing_fields(disk, ours, {.transcript = true});
    EXPECT_EQ(kept.scratchpad, "edited in the window");
    EXPECT_EQ(kept.invitees, disk.invitees);
    EXPECT_EQ(kept.notes_template, "concise");
    EXPECT_EQ(kept.notes, disk.notes);  // no notes written: the user's stay
    EXPECT_EQ(kept.model, "fast");
    EXPECT_EQ(kept.others_started_at_micros, 11);
    EXPECT_EQ(kept.status, MeetingStatus::ready);
    EXPECT_EQ(kept.turns, ours.turns);
    EXPECT_EQ(kept.timings, ours.timings);
    EXPECT_EQ(kept.others_silent, true);
    EXPECT_EQ(kept.voices, ours.voices);
    EXPECT_EQ(kept.you, "Me Myself");
    EXPECT_EQ(kept.event, "Weekly sync");

    // With all three flags set the run's notes replace even a title the user changed, but the
    // scratchpad still comes from disk, because no flag hands it to the run.
    const Meeting written = merge_processing_fields(disk, ours, {.transcript = true, .notes = true, .call_tap = true});
    EXPECT_EQ(written.notes, ours.notes);
    EXPECT_EQ(written.model, "precise");
    EXPECT_EQ(written.others_started_at_micros, 22);
    EXPECT_EQ(written.scratchpad, "edited in the window");
}

// Fills only the three fields that matter for the merge. The suggestion is the fourth member, so
// the order of these initializers has to follow the struct.
Voice voice(std::string label, std::optional<std::string> name, std::optional<std::string> suggestion = {}) {
    return {std::move(label), std::move(name), {}, std::move(suggestion), {}, {}};
}

// Voices after the transcript was saved: the run's, except those the user
// changed on disk since that save. The run's first save replaces them.
TEST(ProcessingSave, VoicesTheUserChangedDuringTheRunAreKept) {
    using Voices = std::optional<std::vector<Voice>>;
    // The voices as the run last wrote them, used as the base of a three-way comparison. A voice
    // on disk that differs from this base was changed by the user.
    const Voices saved = std::vector<Voice>{voice("Speaker 1", "Ana"), voice("Speaker 2", {}), voice("Speaker 3", {})};
    // The second naming pass suggested a name for Speaker 3.
    const Voices ours =
        std::vector<Voice>{voice("Speaker 1", "Ana"), voice("Speaker 2", {}), voice("Speaker 3", {}, "Cy")};
    struct Case {
        const char* what;
        Voices on_disk;
        Voices saved;
        Voices merged;
    };
    // The choice is made voice by voice, matched by label. In the rename row Speaker 1 differs
    // from the saved one and is kept from disk, while Speaker 3 is unchanged there and takes the
    // new suggestion Cy. If the user has already named Speaker 3 as Dee, the suggestion is
    // dropped. A voice missing on disk is not taken as deleted, so the run's copy returns.
    const Case cases[] = {
        {"nothing changed on disk", saved, saved, ours},
        {"a rename", std::vector<Voice>{voice("Speaker 1", "Ana Lima"), voice("Speaker 2", {}), voice("Speaker 3", {})},
         saved,
         std::vector<Voice>{voice("Speaker 1", "Ana Lima"), voice("Speaker 2", {}), voice("Speaker 3", {}, "Cy")}},
        {"a name given where the run suggests another",
         std::vector<Voice>{voice("Speaker 1", "Ana"), voice("Speaker 2", "Bo"), voice("Speaker 3", "Dee")}, saved,
         std::vector<Voice>{voice("Speaker 1", "Ana"), voice("Speaker 2", "Bo"), voice("Speaker 3", "Dee")}},
        {"a voice missing on disk", std::vector<Voice>{voice("Speaker 1", "Ana")}, saved, ours},
        {"no voices on disk", std::nullopt, saved, ours},
        // An earlier run's names on the same labels: the first save replaces them.
        {"before the run's first save",
         std::vector<Voice>{voice("Speaker 1", "Old name"), voice("Speaker 2", "Older name")}, std::nullopt, ours},
    };
    Meeting ours_meeting = sample_meeting();
    ours_meeting.voices = ours;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Meeting disk = sample_meeting();
        disk.voices = c.on_disk;
        // The saved voices are what separates the user's change from an old value. Without them,
        // as in the last row, the run's list is taken whole.
        const ProcessingWrites writes{.transcript = true, .saved_voices = c.saved};
        EXPECT_EQ(merge_processing_fields(disk, ours_meeting, writes).voices, c.merged);
    }
}

TEST(ProcessingSave, AnEditSavedBetweenTwoSavesSurvives) {
    testkit::TempDir dir;
    const auto support = dir / "support";
    Meeting ours = sample_meeting();
    ASSERT_TRUE(create_meeting(support, ours));

    // The window saves an edit while processing runs.
    Meeting window = *load_meeting(support, ours.id);
    window.scratchpad = "typed during processing";
    // These voices come before the run's first save, so they must give way to its own, while the
    // scratchpad typed in the same edit must stay.
    window.voices = std::vector<Voice>{voice("Speaker 1", "From an earlier run")};
    ASSERT_TRUE(save_meeting(support, window));

    ProcessingWrites writes{.transcript = true};
    ours.turns = std::vector<Turn>{turn("hello there you", 0, 2)};
    ours.voices = std::vector<Voice>{voice("Speaker 1", {}), voice("Speaker 2", {})};
    // The save reads the record on disk, merges the run's fields into it and writes the result. It
    // also updates both arguments: the meeting becomes the merged record, and the writes remember
    // the voices just saved.
    ASSERT_TRUE(save_processed_meeting(support, ours, writes));
    const Meeting first = *load_meeting(support, ours.id);
    EXPECT_EQ(first.scratchpad, "typed during processing");
    EXPECT_EQ(first.turns, ours.turns);
    EXPECT_EQ(first.voices, ours.voices);
    EXPECT_EQ(ours, first);  // the record in hand is the one saved
    EXPECT_EQ(writes.saved_voices, first.voices);

    // The window now starts from the saved transcript, as it would after a reload, so its next
    // save does not bring back the older voices.
    window = first;
    window.invitees = std::vector<std::string>{"bo@example.org"};
    // The run's own copy still has no name for this voice. The name can therefore only survive if
    // the second save compares the disk with the voices remembered from the first.
    window.voices->at(0).name = "Ana";  // renamed while the notes are written
    ASSERT_TRUE(save_meeting(support, window));
    ours.status = MeetingStatus::ready;
    // The run changes a different voice from the one the user renamed, so the final list must
    // contain both changes.
    ours.voices->at(1).suggestion = "Bo";
    ASSERT_TRUE(save_processed_meeting(support, ours, writes));
    const Meeting last = *load_meeting(support, ours.id);
    EXPECT_EQ(last.status, MeetingStatus::ready);
    EXPECT_EQ(last.invitees, window.invitees);
    EXPECT_EQ(last.scratchpad, "typed during processing");
    EXPECT_EQ(last.voices, (std::vector<Voice>{voice("Speaker 1", "Ana"), voice("Speaker 2", {}, "Bo")}));

    // A file that no longer reads is replaced by the record in hand.
    testkit::write_file(meeting_dir(support, ours.id) / "meeting.json", "{broken");
    ours.status = MeetingStatus::failed;
    // No flags are set, as in a run that failed early. With nothing readable to merge into, the
    // whole record in hand is written, so the failed status is not lost along with the damaged
    // file.
    ProcessingWrites nothing;
    ASSERT_TRUE(save_processed_meeting(support, ours, nothing));
    EXPECT_EQ(load_meeting(support, ours.id)->status, MeetingStatus::failed);
}

// Settings a run acts on: a damaged settings.json keeps its defaults but
// never deletes audio or turns people memory on.
TEST(ProcessingSettings, ADamagedFileKeepsTheAudioAndTheMemoryOff) {
    Prefs chosen = default_prefs();
    chosen.keep_audio = false;
    chosen.memory = true;
    chosen.notes_model = NotesTier::precise;
    // A file that reads well is obeyed even where it deletes audio or turns memory on. Only the
    // damaged state changes anything.
    EXPECT_EQ(processing_prefs({chosen, PrefsFileState::read}), chosen);
    EXPECT_EQ(processing_prefs({default_prefs(), PrefsFileState::missing}), default_prefs());

    Prefs damaged = default_prefs();
    // An unset memory choice would count as on, so leaving it as it is would not be enough. The
    // result has to be an explicit false.
    damaged.memory.reset();  // not chosen: reads as on
    damaged.keep_audio = false;
    damaged.notes_model = NotesTier::balanced;
    const Prefs acted_on = processing_prefs({damaged, PrefsFileState::damaged});
    EXPECT_TRUE(acted_on.keep_audio);
    EXPECT_EQ(acted_on.memory, false);
    // The two forced fields are put back and the rest is compared as a whole, so another setting
    // changed by mistake would show up here without being named.
    Prefs rest = acted_on;
    rest.keep_audio = damaged.keep_audio;
    rest.memory = damaged.memory;
    EXPECT_EQ(rest, damaged);  // every other setting as read
}

// A meeting an earlier run finished is processed again only while some of
// its audio is left.
TEST(ProcessingAgain, ProcessedBeforeAndAudioLeft) {
    // Either sign is enough: a status of ready or failed, or at least one turn. A meeting that is
    // still processing but already has turns therefore counts as processed, while one that is
    // recording without turns does not.
    struct MeetingCase {
        MeetingStatus status;
        bool turns;
        bool processed;
    };
    // A failed run ended a run as much as a finished one, turns or none.
    for (const MeetingCase& c :
         {MeetingCase{MeetingStatus::processing, false, false}, MeetingCase{MeetingStatus::recording, false, false},
          MeetingCase{MeetingStatus::failed, false, true},
          MeetingCase{MeetingStatus::ready, false, true}, MeetingCase{MeetingStatus::ready, true, true},
          MeetingCase{MeetingStatus::failed, true, true}, MeetingCase{MeetingStatus::processing, true, true}}) {
        Meeting m = sample_meeting();
        m.status = c.status;
        if (c.turns) m.turns = std::vector<Turn>{turn("hello there you", 0, 2)};
        EXPECT_EQ(processed_before(m), c.processed) << word_of(c.status) << " " << c.turns;
    }
    Meeting empty_turns = sample_meeting();
    // A list that is present but empty is no sign of an earlier run, so the check has to look at
    // its size and not only at whether it is set. The status here is still processing, which gives
    // no sign either.
    empty_turns.turns = std::vector<Turn>{};
    EXPECT_FALSE(processed_before(empty_turns));

    struct AudioCase {
        const char* what;
        std::vector<std::pair<std::string, std::string>> files;
        bool audio;
    };
    // Audio is left when one of the three known track files holds at least one whole sample, which
    // is two bytes. A single byte is not enough, and neither is a longer file under another name.
    const AudioCase audio_cases[] = {
        {"no tracks", {}, false},
        {"empty tracks", {{"mic.pcm", ""}, {"others.pcm", ""}, {"everything.pcm", ""}}, false},
        {"an odd byte only", {{"others.pcm", "x"}}, false},
        {"a track of another name", {{"others.wav", "xxxx"}}, false},
        {"one sample on the microphone", {{"mic.pcm", "xx"}}, true},
        {"the others track", {{"others.pcm", "xxxx"}}, true},
        {"the whole-system capture", {{"everything.pcm", "xxxx"}}, true},
    };
    for (const AudioCase& c : audio_cases) {
        testkit::TempDir dir;
        for (const auto& [name, bytes] : c.files) testkit::write_file(dir / name, bytes);
        EXPECT_EQ(has_audio_left(dir.path()), c.audio) << c.what;
    }
    testkit::TempDir dir;
    // A folder with the name of a track must not count, even when it has something inside. The
    // check has to ask for a real file and not just for an existing path.
    std::filesystem::create_directories(dir / "others.pcm" / "inside");
    EXPECT_FALSE(has_audio_left(dir.path()));
}

}  // namespace
