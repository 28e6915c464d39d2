// `run_process_command` in process over meeting folders with the generated
// speech and speaker models: ready, nothing said, preserved, failed.
#include "vobi-app/processing/processing.hpp"
#include "vobi-app/engine/notes_listing.hpp"

#include "../../../../libs/kit-asr/tests/asr_fixture.hpp"
#include "../../../../libs/kit-diar/tests/clustering_fixture.hpp"

#include <vobi-core/records/meeting_store.hpp>
#include <vobi-core/records/meeting_utils.hpp>
#include <vobi-core/memory/memory_index.hpp>
#include <vobi-core/records/prefs.hpp>
#include <vobi-core/records/time_text.hpp>

#include <gtest/gtest.h>

#include <vobi-core/records/processing_lock.hpp>
#include <testkit/testkit.hpp>

#include <fmt/format.h>

#include <cmath>
#include <numbers>
#include <sstream>

using namespace vobi;
using namespace vobi::app;
namespace fs = std::filesystem;

namespace {

// These tests run the whole processing command in this process, on a temporary support folder with
// small generated models. A test builds the folder, writes settings if it needs them, creates a
// meeting with two PCM tracks and then runs the command on its id. The result is checked from
// several sides: the returned outcome, the record on disk, the tracks that remain, the log and the
// memory index. Settings and tracks must be in place before the run, since it reads them from
// disk. The sample values are chosen to make the generated models emit known words or none.
constexpr double start_seconds = 1'800'000'000.0;
// Samples per second in both tracks. A model frame of 1280 samples is therefore 80 ms.
constexpr std::size_t rate = 16000;

using Track = std::vector<float>;

// The length is cut to whole samples, so 1.5 seconds gives exactly 24000.
Track silence(double seconds) { return Track(static_cast<std::size_t>(seconds * rate), 0.0F); }

// A plain sine with the given peak. It counts as sound but carries no word marks, so the models
// can hear something and still recognise nothing.
Track tone(double seconds, double hz, double peak) {
    Track t = silence(seconds);
    for (std::size_t i = 0; i < t.size(); ++i) {
        t[i] = static_cast<float>(peak * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate));
    }
    return t;
}

// Frame f of the generated speech models emits token k for duration d when
// sample 1280 f + k and sample 1280 f + 120 + d stand out (asr_fixture.hpp).
Track scripted_words(double seconds) {
    // The last mark is in frame 14 and reaches at least sample 14 x 1280 + 121 = 18041, so the
    // track must be longer than about 1.13 seconds. A shorter one makes at() throw instead of
    // writing past the end.
    Track t = silence(seconds);
    const auto mark = [&](std::size_t frame, std::size_t token) {
        t.at(frame * 1280 + token) = 1.0F;
        t.at(frame * 1280 + 121) = 1.0F;  // duration 1
    };
    // The first two tokens are in neighbouring frames and join into hello. The others are one word
    // each, which gives the text hello world the cat.
    mark(2, asrtest::kHel);
    mark(3, asrtest::kLo);
    mark(6, asrtest::kWorld);
    mark(10, asrtest::kThe);
    mark(14, asrtest::kCat);
    return t;
}

std::string pcm_bytes(const Track& track) {
    std::string out;
    out.reserve(track.size() * 2);
    for (const float x : track) {
        const auto s = static_cast<std::int16_t>(std::lround(std::clamp(x, -1.0F, 1.0F) * 32767.0F));
        out += static_cast<char>(static_cast<std::uint16_t>(s) & 0xff);
        out += static_cast<char>(static_cast<std::uint16_t>(s) >> 8);
    }
    return out;
}

// A support folder with the generated models under the bundles' names.
struct Install {
    // Members are initialised in the order they are declared, and each of the next two uses the
    // ones before it. Moving this line down would build paths from an object that does not exist
    // yet.
    testkit::TempDir dir;
    fs::path support = dir / "support";
    AppModels models{support, {support / "Models", dir / "store"}, std::make_shared<SystemClock>()};

    // Lays out both model bundles under the folder and file names the app looks for. Passing false
    // leaves out only the vocabulary, which is enough to make the speech model unusable while the
    // rest of the installation stays the same.
    explicit Install(bool speech_model = true) {
        const fs::path speech = models.dirs.models / "parakeet-ultra-onnx";
        const fs::path speaker = models.dirs.models / "vobi-voices-onnx";
        fs::create_directories(speech);
        fs::create_directories(speaker);
        if (speech_model) testkit::write_file(speech / "vocab.txt", asrtest::vocab_text());
        // Gives each generated model the name it has in a real bundle. The copy throws if the
        // source is not there, so a missing test model stops the test at once and does not look
        // like a failure of the pipeline.
        const auto copy = [](const char* from, const fs::path& to) {
            fs::copy_file(testkit::test_models_dir() / from, to);
        };
        copy("asr-nemo128.onnx", speech / "nemo128.onnx");
        copy("asr-encoder.onnx", speech / "encoder-model.onnx");
        copy("asr-decoder-joint.onnx", speech / "decoder_joint-model.onnx");
        copy("diar-segmentation.onnx", speaker / "Segmentation.onnx");
        copy("diar-fbank.onnx", speaker / "FBank.onnx");
        copy("diar-tone-embedding.onnx", speaker / "Embedding.onnx");
        copy("diar-plda-rho.onnx", speaker / "PldaRho.onnx");
        testkit::write_file(speaker / "plda-parameters.json", R"({"tensors": {"psi": {"data_base64": ")" +
                                                                  kit::diar::testing::ones_base64(128) + "\"}}}");
    }

    // Writes the settings that the run will read. Memory is off by default here, so only tests
    // about the index turn it on, by passing no value, which counts as on. The support folder is
    // created first because this is usually called before any meeting exists.
    void prefs(bool keep_audio, std::optional<bool> memory = false) const {
        Prefs p = default_prefs();
        p.keep_audio = keep_audio;
        p.memory = memory;
        fs::create_directories(support);
        testkit::write_file(support / "settings.json", write_prefs(p));
    }

    // Creates a meeting that waits for processing, with both tracks in its folder, and returns its
    // id. The record ends 42.5 seconds after it starts, however long the tracks are, so a test can
    // tell a time taken from the record from a length taken from the audio.
    std::string meeting(const Track& mic, const Track& others) const {
        Meeting m = new_meeting("Zoom", time_from_seconds(start_seconds));
        m.ended_at = time_from_seconds(start_seconds + 42.5);
        m.status = MeetingStatus::processing;
        // An EXPECT, because the ASSERT macros return without a value and so cannot be used in a
        // function that returns a string.
        EXPECT_TRUE(create_meeting(support, m));
        testkit::write_file(folder(m.id) / "mic.pcm", pcm_bytes(mic));
        testkit::write_file(folder(m.id) / "others.pcm", pcm_bytes(others));
        return m.id;
    }
    fs::path folder(std::string_view id) const { return meeting_dir(support, id); }
    // Gives empty text when no log was written, so a search in it fails as a normal check and not
    // as a file error.
    std::string log() const {
        return fs::exists(support / "vobi.log") ? testkit::read_file(support / "vobi.log") : std::string();
    }
};

TEST(ProcessCommand, RefusesAMissingMeetingAndABadId) {
    Install install;
    std::ostringstream warnings;
    auto missing = run_process_command(install.models, "1800000000000-00000000", warnings);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "1800000000000-00000000: no meeting.json");

    // An id that would lead out of the meetings folder is refused as an id, before the question of
    // a record comes up. The line break in it is written as \x0a, which keeps the message on one
    // line.
    auto bad = run_process_command(install.models, "../..\n/x", warnings);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "../..\\x0a/x: not a meeting id");

    // A record whose id is not its folder's name is not that folder's meeting.
    const std::string id = install.meeting(silence(1), silence(1));
    Meeting other = *load_meeting(install.support, id);
    other.id = "1700000000000-0a0a0a0a";
    // Written directly into the folder, since a normal save goes by the id in the record and would
    // not put this one under the first meeting's name.
    testkit::write_file(install.folder(id) / "meeting.json", *meeting_text(other));
    auto mismatch = run_process_command(install.models, id, warnings);
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error(), id + ": no meeting.json");
    // Refusals come back only as the error. The warning stream is for trouble in a run that goes
    // on.
    EXPECT_EQ(warnings.str(), "");
}

// A meeting.json that cannot be written (a full disk) fails the run on the
// disk, so that the outcome line tells the engine why, and the engine's
// notice says so; the file stays. So does a folder that cannot even take
// the lock file (a meeting no engine recorded here, an import): the lock is
// the run's first write.
TEST(ProcessCommand, AMeetingThatCannotBeSavedFailsOnTheDisk) {
    // The two rounds stop at different first writes: the record when the lock file is already
    // there, and the lock file itself when it is not. Both must end with the same word.
    for (const bool lock_file_there : {true, false}) {
        SCOPED_TRACE(lock_file_there ? "lock file there" : "no lock file");
        Install install;
        const std::string id = install.meeting(silence(1), silence(1));
        // As the engine that recorded it made it.
        if (lock_file_there) {
            // The lock is a temporary that ends with this statement. The file stays behind, but
            // nobody holds the lock when the run asks for it.
            ASSERT_TRUE(vobi::lock_meeting_for_processing(install.support, id).has_value());
        }
        const std::string before = testkit::read_file(install.folder(id) / "meeting.json");
        std::ostringstream warnings;
        std::expected<ProcessOutcome, std::string> outcome;
        {
            // The folder is frozen only inside this block. It has to be writable again before the
            // test ends, or the temporary folder could not be removed.
            const testkit::Immutable frozen(install.folder(id));
            // The skip leaves the whole test and not just this round, which is right because both
            // rounds need a frozen folder.
            if (!frozen.set()) GTEST_SKIP() << "no immutable folders on this file system";
            outcome = run_process_command(install.models, id, warnings);
        }
        ASSERT_FALSE(outcome);
        EXPECT_TRUE(outcome.error().starts_with("disk: ")) << outcome.error();
        EXPECT_EQ(testkit::read_file(install.folder(id) / "meeting.json"), before);
        // The record could not be changed, so it holds no failure. The word can come only from the
        // outcome line, which is why the error has to begin with disk and a colon.
        const auto word = read_process_result(install.support, id, {true, 1}, "vobi: " + outcome.error());
        EXPECT_EQ(word, "disk");
        EXPECT_EQ(failure_text(word), "No notes: Vobi couldn't save this call.");
    }
}

TEST(ProcessCommand, ReadyMeetingWithTurnsVoicesAndTimings) {
    Install install;
    install.prefs(/*keep_audio=*/false, /*memory=*/std::nullopt);
    // The index cannot be opened: a warning, not a failure.
    fs::create_directories(memory_index_path(install.support) / "blocked");
    // The microphone is silent and the words are on the others track, so the transcript has to
    // come from there alone.
    const std::string id = install.meeting(silence(3), scripted_words(3));
    std::ostringstream warnings;
    auto outcome = run_process_command(install.models, id, warnings);
    ASSERT_TRUE(outcome) << outcome.error();
    ASSERT_TRUE(std::holds_alternative<ProcessReady>(*outcome));
    EXPECT_EQ(process_outcome_text(*outcome), id + " ready: Call on Zoom");
    // The warning must begin with the meeting id, and the run still counts as ready. An index that
    // cannot be opened costs the search entry and not the transcript.
    EXPECT_EQ(warnings.str().rfind("vobi: " + id + ": out of the index: ", 0), 0u) << warnings.str();

    const auto saved = load_meeting(install.support, id);
    ASSERT_TRUE(saved);
    // The returned meeting and the one on disk must be equal, so a caller can use the result
    // without loading it again.
    EXPECT_EQ(*saved, std::get<ProcessReady>(*outcome).meeting);
    EXPECT_EQ(saved->status, MeetingStatus::ready);
    EXPECT_FALSE(saved->failure);
    EXPECT_FALSE(saved->others_silent);
    ASSERT_TRUE(saved->turns);
    // The texts are joined before they are compared, so the check does not depend on where the
    // speakers were split into turns.
    std::string text;
    for (const Turn& t : *saved->turns) text += t.text + " ";
    EXPECT_EQ(text, "hello world the cat ");
    ASSERT_TRUE(saved->timings);
    for (const char* key : {"words", "total", "vbx"}) EXPECT_TRUE(saved->timings->contains(key)) << key;
    EXPECT_FALSE(saved->timings->contains("notes"));
    // With no writer there are no notes, no timing for them and no failure either: a transcript
    // alone is enough to be ready.
    EXPECT_FALSE(saved->notes);  // no notes writer in this folder
    ASSERT_TRUE(saved->voices);
    const std::string voices = testkit::read_file(install.folder(id) / "voices.json");
    EXPECT_EQ(voices.front(), '{');
    EXPECT_EQ(voices.find_first_of(" \n"), std::string::npos);
    // keepAudio off: the tracks are gone, the record stays.
    EXPECT_FALSE(fs::exists(install.folder(id) / "mic.pcm"));
    EXPECT_FALSE(fs::exists(install.folder(id) / "others.pcm"));
    // The failure is in the log as well as in the warnings, so it can still be found after the
    // process has ended.
    EXPECT_NE(install.log().find("index=failed"), std::string::npos) << install.log();
}

TEST(ProcessCommand, SilenceIsNothingSaidAndLeavesTheIndex) {
    Install install;
    install.prefs(/*keep_audio=*/true);
    const std::string id = install.meeting(silence(5), silence(5));
    {
        // The index is made and closed again before the run, so the run meets an existing file
        // that no other connection holds open.
        auto index = open_memory_index(install.support, default_call_titles());
        ASSERT_TRUE(index);
    }
    std::ostringstream warnings;
    auto outcome = run_process_command(install.models, id, warnings);
    ASSERT_TRUE(outcome) << outcome.error();
    ASSERT_TRUE(std::holds_alternative<ProcessNothingSaid>(*outcome));
    // The 42 comes from the record's 42.5 seconds, cut to a whole number, and not from the five
    // seconds of audio.
    EXPECT_EQ(process_outcome_text(*outcome), "notes empty=1 stopped=42");
    // The folder goes although the user keeps audio. Five silent seconds are far below the 120
    // that a silent recording needs to be preserved.
    EXPECT_FALSE(fs::exists(install.folder(id)));
    EXPECT_EQ(warnings.str(), "");
}

TEST(ProcessCommand, SoundWithoutWordsIsPreservedOrNothingSaid) {
    struct Case {
        const char* name;
        double seconds;
        bool keep_audio;
        bool preserved;
    };
    // Both rows use the same second of sound, so the setting alone decides. One second is too
    // short to be preserved for its length, but sound is kept whenever the user keeps audio.
    const Case cases[] = {
        // One second: recognised, too short to diarize.
        {"short, audio not kept", 1, false, false},
        {"short, audio kept", 1, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Install install;
        // Memory on for the kept one: a failed meeting is indexed too.
        install.prefs(c.keep_audio, c.preserved ? std::optional<bool>() : std::optional<bool>(false));
        // Too faint for any token to beat the blank.
        const std::string id = install.meeting(silence(c.seconds), tone(c.seconds, 310.0, 0.2));
        std::ostringstream warnings;
        auto outcome = run_process_command(install.models, id, warnings);
        if (!c.preserved) {
            ASSERT_TRUE(outcome) << outcome.error();
            EXPECT_TRUE(std::holds_alternative<ProcessNothingSaid>(*outcome));
            EXPECT_FALSE(fs::exists(install.folder(id)));
            EXPECT_FALSE(fs::exists(memory_index_path(install.support)));  // never created here
            continue;
        }
        ASSERT_FALSE(outcome);
        // The error is the failure word, a colon and the detail from the rules. The length in it
        // is that of the audio, 1 second here, and not the 42.5 seconds in the record.
        EXPECT_EQ(outcome.error(), fmt::format("transcription: transcription produced no words on a {}s recording; "
                                               "audio preserved",
                                               c.seconds));
        const auto saved = load_meeting(install.support, id);
        ASSERT_TRUE(saved);
        EXPECT_EQ(saved->status, MeetingStatus::failed);
        // The record stores only the short word, while the full sentence goes back to the caller.
        EXPECT_EQ(saved->failure, "transcription");
        EXPECT_FALSE(saved->turns);
        EXPECT_TRUE(fs::exists(install.folder(id) / "others.pcm"));
        auto index = open_memory_index(install.support, default_call_titles());
        ASSERT_TRUE(index);
        // Looks the meeting up by its id and expects exactly one row. If the statement cannot be
        // prepared, bound or stepped, the answer is false, so a database error fails the test too.
        const bool indexed = index->with_connection([&](kit::sql::Database& db) {
            auto row = db.prepare("SELECT count(*) FROM meetings WHERE id = ?");
            return row && row->bind_all(id) && row->step().value_or(false) && row->column_int64(0) == 1;
        });
        EXPECT_TRUE(indexed);
        EXPECT_NE(install.log().find("empty_preserved=true empty_stage=recognition"), std::string::npos)
            << install.log();
    }
}

// A quiet microphone: a faint hum under word marks too weak to beat the
// blank, until the second pass amplifies them.
TEST(ProcessCommand, AQuietMicrophoneIsHeardOnTheAmplifiedPass) {
    Install install;
    install.prefs(/*keep_audio=*/true);
    // Swelling from 0.01 to 0.04, as speech varies; a silent start sets the
    // noise floor.
    Track mic = tone(1.5, 200.0, 1.0);
    // The first 3200 samples, 0.2 seconds, are silent. The hum then starts at 0.01 + 0.03 x 3200 /
    // 24000 = 0.014 and grows to almost 0.04. That leaves 1.3 seconds of it, more than the one
    // second of voice that a second pass requires.
    for (std::size_t i = 0; i < mic.size(); ++i) {
        mic[i] *= i < 3200 ? 0.0F : 0.01F + 0.03F * static_cast<float>(i) / static_cast<float>(mic.size());
    }
    const auto mark = [&](std::size_t frame, std::size_t token) {
        // The marks replace the hum and set the peak of the track. The gain can then be at most
        // 0.99 / 0.2 = 4.95, about 14 dB, which lifts a mark to nearly 1, the strength used in the
        // scripted track.
        mic.at(frame * 1280 + token) = 0.2F;
        mic.at(frame * 1280 + 121) = 0.2F;
    };
    // The first mark is in frame 8, at sample 10240, well after the silent start. Four tokens make
    // three words, because the first two join into hello.
    mark(8, asrtest::kHel);
    mark(9, asrtest::kLo);
    mark(12, asrtest::kWorld);
    mark(15, asrtest::kThe);
    const std::string id = install.meeting(mic, silence(1.5));
    std::ostringstream warnings;
    auto outcome = run_process_command(install.models, id, warnings);
    ASSERT_TRUE(outcome) << outcome.error() << install.log();
    ASSERT_TRUE(std::holds_alternative<ProcessReady>(*outcome));
    const Meeting& ready = std::get<ProcessReady>(*outcome).meeting;
    ASSERT_TRUE(ready.turns);
    // All three words come from the microphone, so they form one turn under the user's own label,
    // and the silent track adds no speaker.
    ASSERT_EQ(ready.turns->size(), 1u);
    EXPECT_EQ(ready.turns->front().speaker, "Me");
    EXPECT_EQ(ready.turns->front().text, "hello world the");
    EXPECT_EQ(ready.others_silent, true);
    const std::string log = install.log();
    EXPECT_NE(log.find(" notes asr_retry=start mic_gain_db=1"), std::string::npos) << log;  // 10 to 19 dB
    // A silent track has no level to raise, so its factor stays 1, which is 0 dB. The space after
    // the zero makes sure it is the whole number.
    EXPECT_NE(log.find(" others_gain_db=0 voiced_ms="), std::string::npos) << log;
    EXPECT_NE(log.find(" window_ms=8000\n"), std::string::npos) << log;
    // The log word means that the second pass was accepted. The counts are of words and not of
    // tokens, and the line break shows that nothing follows them.
    EXPECT_NE(log.find(" notes asr_retry=words final_words=3 mic_words=3 others_words=0\n"), std::string::npos) << log;
}

TEST(ProcessCommand, ABrokenSpeechModelFailsAndKeepsTheAudio) {
    Install install(/*speech_model=*/false);
    // Audio is set not to be kept, so if the tracks are still there at the end, it is because the
    // run failed.
    install.prefs(/*keep_audio=*/false);
    const std::string id = install.meeting(silence(2), scripted_words(2));
    std::ostringstream warnings;
    auto outcome = run_process_command(install.models, id, warnings);
    ASSERT_FALSE(outcome);
    // The generated bundles are not the catalogue's: the voice models are incomplete.
    EXPECT_EQ(outcome.error().rfind("voice-models: speech model: ", 0), 0u) << outcome.error();
    const auto saved = load_meeting(install.support, id);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->status, MeetingStatus::failed);
    EXPECT_EQ(saved->failure, "voice-models");
    // The run stopped before it had a transcript, so no timings are written. Only the status and
    // the failure word have changed.
    EXPECT_FALSE(saved->timings);
    // Both tracks must outlive the failure, because a later run can process the meeting again only
    // while audio is left.
    EXPECT_TRUE(fs::exists(install.folder(id) / "mic.pcm"));
    EXPECT_TRUE(fs::exists(install.folder(id) / "others.pcm"));
    // The engine reads the same word back without rewriting the meeting.
    EXPECT_EQ(read_process_result(install.support, id, {true, 1}, "vobi: " + outcome.error()), "voice-models");
}

}  // namespace
