// The diarizer runner over real model sessions, and the transcription
// wrapper.
#include "vobi-cli/runner.hpp"

#include "../../../../libs/kit-diar/tests/clustering_fixture.hpp"

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

#include <filesystem>

using namespace kit::diar::testing;

namespace {

using Keys = std::vector<std::string>;

// The keys come out in the map's own order; the lists the tests compare with are alphabetical, and
// a missing metric fails the comparison just as an extra one does.
Keys keys_of(const vobi::Metrics& metrics) {
    Keys out;
    for (const auto& [key, value] : metrics) out.push_back(key);
    return out;
}

// The tone model set, optionally with a streaming model file.
struct RunnerFolder : ToneModelFolder {
    // Works once per folder, because copy_file without overwrite_existing throws when the target
    // is already there. The model passed gets the same file name whichever it is, so a test can
    // put an unsuitable one in the streaming model's place.
    void add_streaming(const char* model) {
        std::filesystem::copy_file(testkit::test_models_dir() / model, dir / "Nemotron3Diarizer_fast128.onnx");
        testkit::write_file(dir / "learnable_sil_emb.bin", std::string(2048, '\0'));
    }
    void replace(const char* name, const char* model) {
        std::filesystem::copy_file(testkit::test_models_dir() / model, dir / name,
                                   std::filesystem::copy_options::overwrite_existing);
    }
};

// Built on the first call and shared by the tests after that. 10 s of the low tone followed by 10
// s of the high one put the expected speaker change at 10.0 and the end at 20.0.
const std::vector<float>& two_tones() {
    static const auto track = tone_track({{10.0, kLowHz}, {10.0, kHighHz}});
    return track;
}

// One runtime thread per session, so that both schedules compute alike.
std::expected<vobi::DiarizationRuns, std::string> run(const RunnerFolder& folder, std::span<const float> samples,
                                                      vobi::Metrics& metrics, vobi::DiarizerRunOptions options = {}) {
    // The options are a copy, so this does not reach the caller, but a thread count set by a test
    // is overwritten here.
    options.intra_op_threads = 1u;
    return vobi::run_nemotron_diarizer(folder.dir.path(), samples, options, metrics);
}

TEST(DiarizerRunner, WithoutStreamingModelTheClusteringStandsForBoth) {
    RunnerFolder folder;
    // The entry put in beforehand shows that a run adds to the caller's metrics instead of
    // clearing them.
    vobi::Metrics metrics{{"earlier", 2.0}};
    auto runs = run(folder, two_tones(), metrics);
    ASSERT_TRUE(runs) << runs.error();
    ASSERT_TRUE(runs->clustering);
    ASSERT_EQ(runs->clustering->segments.size(), 2u);
    EXPECT_EQ(runs->clustering->segments[0].label, "vS1");
    EXPECT_NEAR(runs->clustering->segments[0].end, 10.0, 0.05);
    EXPECT_EQ(runs->clustering->segments[1].label, "vS2");
    EXPECT_NEAR(runs->clustering->segments[1].end, 20.0, 0.05);
    EXPECT_EQ(runs->streaming_segments, runs->clustering->segments);
    EXPECT_EQ(keys_of(metrics), (Keys{"diarizer_vbx_only", "earlier", "vbx"}));
    EXPECT_EQ(metrics["diarizer_vbx_only"], 1.0);
    EXPECT_GT(metrics["vbx"], 0.0);

    // Skipping the streaming diarizer behaves exactly like its absence.
    folder.add_streaming("diar-streaming.onnx");
    vobi::Metrics skipped;
    // The streaming model file is in the folder now, so the missing "nemotron" key and the equal
    // result come from the option alone.
    auto again = run(folder, two_tones(), skipped, {.skip_streaming = true});
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *runs);
    EXPECT_EQ(keys_of(skipped), (Keys{"diarizer_vbx_only", "vbx"}));
}

// Silence, and a tone too short for any window to hold 117.8 clean frames
// of it: success without speakers.
TEST(DiarizerRunner, NoSpeakerLongEnoughGivesNoSpeakers) {
    RunnerFolder folder;
    // 20 * 16000 zeros are 20 s of silence; the second track is 1.5 s of tone at the start of 10
    // s.
    for (const auto& track : {std::vector<float>(20 * 16000, 0.0f), tone_track({{1.5, kLowHz}, {8.5, 0.0}})}) {
        vobi::Metrics metrics;
        auto runs = run(folder, track, metrics);
        ASSERT_TRUE(runs) << runs.error();
        EXPECT_TRUE(runs->streaming_segments.empty());
        EXPECT_FALSE(runs->clustering.has_value());
        // The clustering time is written even though there is no clustering, because the front end
        // ran.
        EXPECT_EQ(keys_of(metrics), (Keys{"diarizer_vbx_only", "vbx"}));
    }
}

TEST(DiarizerRunner, BothDiarizersInEitherMode) {
    RunnerFolder folder;
    folder.add_streaming("diar-streaming.onnx");
    vobi::Metrics sequential;
    auto one = run(folder, two_tones(), sequential, {.schedule = vobi::DiarizerSchedule::one_after_another});
    ASSERT_TRUE(one) << one.error();
    vobi::Metrics parallel;
    auto two = run(folder, two_tones(), parallel, {.schedule = vobi::DiarizerSchedule::side_by_side});
    ASSERT_TRUE(two) << two.error();
    EXPECT_EQ(*one, *two);
    // Only the keys are compared, as the measured seconds differ from run to run.
    EXPECT_EQ(keys_of(sequential), keys_of(parallel));
    ASSERT_TRUE(one->clustering);
    EXPECT_EQ(one->clustering->segments.size(), 2u);
    EXPECT_EQ(keys_of(sequential), (Keys{"nemotron", "vbx"}));
    ASSERT_FALSE(one->streaming_segments.empty());
    // Clustering labels begin with "vS", so a leading 'n' shows that these segments are the
    // streaming diarizer's own and not a copy of the clustering ones.
    for (const auto& s : one->streaming_segments) EXPECT_EQ(s.label.front(), 'n');
}

TEST(DiarizerRunner, FailuresAndTheMetricsTheyLeave) {
    {
        // The model set does not load: its text, no metric.
        testkit::TempDir empty;
        vobi::Metrics metrics;
        // Called directly because run() takes a RunnerFolder, which brings a model set with it;
        // here the folder is empty.
        auto runs = vobi::run_nemotron_diarizer(empty.path(), two_tones(), {}, metrics);
        ASSERT_FALSE(runs);
        EXPECT_EQ(runs.error(), "model file missing: " + (empty / "Embedding.onnx").string());
        EXPECT_TRUE(metrics.empty());
    }
    // Either schedule finishes the clustering before the streaming failure is looked at, so both
    // must drop that result and leave the metrics empty.
    for (const auto schedule : {vobi::DiarizerSchedule::one_after_another, vobi::DiarizerSchedule::side_by_side}) {
        // A streaming model that loads but cannot run fails the whole run
        // even though the clustering succeeds; nothing is written.
        RunnerFolder folder;
        folder.add_streaming("affine.onnx");
        vobi::Metrics metrics;
        auto runs = run(folder, two_tones(), metrics, {.schedule = schedule});
        ASSERT_FALSE(runs);
        EXPECT_EQ(runs.error().rfind("ONNX Runtime: ", 0), 0u) << runs.error();
        EXPECT_TRUE(metrics.empty());
    }
    {
        // Streaming succeeds, the clustering front end fails: its text, and
        // "nemotron" stays written.
        RunnerFolder folder;
        folder.add_streaming("diar-streaming.onnx");
        // The set still loads with this file in place, so the error arises in segment_and_embed,
        // after the streaming diarizer has succeeded.
        folder.replace("Segmentation.onnx", "affine.onnx");
        vobi::Metrics metrics;
        auto runs = run(folder, two_tones(), metrics);
        ASSERT_FALSE(runs);
        EXPECT_EQ(runs.error().rfind("ONNX Runtime: ", 0), 0u) << runs.error();
        EXPECT_EQ(keys_of(metrics), (Keys{"nemotron"}));
    }
}

TEST(DiarizerRunner, ElapsedSeconds) {
    const auto t0 = std::chrono::steady_clock::time_point(std::chrono::seconds(100));
    EXPECT_EQ(vobi::elapsed_seconds(t0, t0 + std::chrono::milliseconds(1500)), 1.5);
    EXPECT_EQ(vobi::elapsed_seconds(t0, t0 + std::chrono::nanoseconds(2'000'000'001)), 2.000000001);
    EXPECT_EQ(vobi::elapsed_seconds(t0, t0), 0.0);
    // A later time that lies before the earlier one gives zero, not -1.0.
    EXPECT_EQ(vobi::elapsed_seconds(t0, t0 - std::chrono::seconds(1)), 0.0);
}

// A speech model whose model files are missing: any recognition fails, so a
// track that is not recognised cannot have touched it.
TEST(TranscribeTrack, HalfASecondOrLessIsNotRecognised) {
    testkit::TempDir folder;
    testkit::write_file(folder / "vocab.txt", "<unk> 0\n\xE2\x96\x81hi 1\n<blk> 2\n");
    auto model = kit::asr::asr_load_model(folder.path(), {});
    // Loading succeeds with nothing but the vocabulary in the folder, so the missing model files
    // show only at recognition.
    ASSERT_TRUE(model) << model.error();
    const std::vector<std::string> codes{"en"};
    auto none = vobi::transcribe_track(*model, std::vector<float>(8000, 0.1f), std::nullopt, codes, {});
    ASSERT_TRUE(none) << none.error();
    EXPECT_TRUE(none->empty());
    // One sample past the limit goes on to recognition and fails, which shows that the 8000
    // samples above were turned away before it.
    auto failed = vobi::transcribe_track(*model, std::vector<float>(8001, 0.1f), std::nullopt, codes, {});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().rfind("speech model: ", 0), 0u) << failed.error();
}

}  // namespace
