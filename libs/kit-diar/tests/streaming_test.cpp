// The streaming diarizer: chunk plan, FIFO and cache bookkeeping, segments,
// and whole runs on a generated model whose speakers follow mel bands.
#include "kit-diar/mel_features.hpp"
#include "kit-diar/streaming.hpp"

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

#include <bit>
#include <cmath>
#include <filesystem>
#include <numbers>
#include <random>

using namespace kit::diar;

namespace {

// The bands of the generated model (speaker k follows band kBands[k]) and its sigmoid.
constexpr std::array<std::size_t, 8> kBands{8, 24, 40, 56, 72, 88, 104, 120};
// A feature of -8 gives exactly 0.5, which does not yet count as speech; -6 gives about 0.88.
float model_probability(float feature) { return 1.0f / (1.0f + std::exp(-(feature + 8.0f))); }

// Builds 32-bit floats in little-endian order: -3.0, -2.75 and so on up to 124.75 for the full
// 2048 bytes. Steps of a quarter are exact in binary, so tests can compare the loaded values with
// ==. A count that is not a multiple of 4 leaves its last bytes zero, which gives files of a wrong
// size.
std::string silence_bytes(std::size_t count = kSilenceEmbeddingBytes) {
    std::string bytes(count, '\0');
    for (std::size_t i = 0; i + 4 <= count; i += 4) {
        const auto bits = std::bit_cast<std::uint32_t>(float(i / 4) * 0.25f - 3.0f);
        for (std::size_t b = 0; b < 4; ++b) bytes[i + b] = char((bits >> (8 * b)) & 0xff);
    }
    return bytes;
}

// A model folder with the streaming model under the given file name.
struct ModelFolder {
    testkit::TempDir dir;
    // The silence embedding written here is valid, so a test that needs a bad or absent one must
    // replace or remove it before loading the model.
    explicit ModelFolder(const char* file = kStreamingModelFloat) {
        std::filesystem::copy_file(testkit::test_models_dir() / "diar-streaming.onnx", dir / file);
        testkit::write_file(dir / kSilenceEmbeddingFile, silence_bytes());
    }
};

// Tones in the bands of chosen speakers over chosen times.
struct Tone {
    // Indexes kBands, so it must be below 8. The times below are in seconds.
    std::size_t speaker;
    double start, end;
};

// Adds one sine of amplitude 0.3 per part, so parts that overlap in time sound together. Samples
// outside every part stay exactly zero.
std::vector<float> tones(double seconds, const std::vector<Tone>& parts) {
    const auto hz = slaney_mel_points_hz();
    std::vector<float> x(static_cast<std::size_t>(seconds * 16000.0), 0.0f);
    for (const auto& t : parts) {
        // Band b's triangular filter begins at mel point b and peaks at point b + 1, so the tone
        // sits where its band responds most.
        const double f = hz[kBands[t.speaker] + 1];
        // A part may end after the track does; the size check cuts it off there.
        for (auto i = std::size_t(t.start * 16000); i < std::size_t(t.end * 16000) && i < x.size(); ++i)
            x[i] += float(0.3 * std::sin(2.0 * std::numbers::pi * f * double(i) / 16000.0));
    }
    return x;
}

}  // namespace

TEST(StreamingChunks, PlanFollowsTheRightContextRule) {
    EXPECT_TRUE(plan_streaming_chunks(0).empty());
    // Eight feature frames make one embedding frame: 1000 / 8 = 125, and a full chunk of 1024
    // gives 128.
    auto one = plan_streaming_chunks(1000);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].length, 1000u);
    EXPECT_EQ(one[0].right, 0u);
    EXPECT_EQ(one[0].core_embeddings, 125u);
    EXPECT_EQ(plan_streaming_chunks(1024).at(0).core_embeddings, 128u);

    // One frame beyond 1024 is seen twice, as right context of the first chunk and as the whole
    // second chunk. 1025 / 8 rounds up to 129, so the two chunks together yield 130 embedding
    // frames, which stand for 1040 feature frames. Consumers therefore have to cut the surplus, as
    // the activity tests below check.
    const auto two = plan_streaming_chunks(1025);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].length, 1025u);
    EXPECT_EQ(two[0].right, 1u);
    EXPECT_EQ(two[0].core_embeddings, 129u);
    EXPECT_EQ(two[1].start, 1024u);
    EXPECT_EQ(two[1].length, 1u);
    EXPECT_EQ(two[1].core_embeddings, 1u);

    // Full right context: 128 core embedding frames; 9 to 16 frames: 130.
    EXPECT_EQ(plan_streaming_chunks(2048 + 32).at(0).core_embeddings, 128u);
    // More right context does not mean more core frames: 16 frames give 130, 20 give 129 and the
    // full 32 give 128.
    EXPECT_EQ(plan_streaming_chunks(1024 + 16).at(0).core_embeddings, 130u);
    EXPECT_EQ(plan_streaming_chunks(1024 + 20).at(0).core_embeddings, 129u);
}

TEST(StreamingState, FifoPopsToTheCacheUntilItCompresses) {
    StreamingState state;
    const std::vector<float> silence(kEmbeddingSize, 0.0f);
    // Chunk embeddings numbered by chunk and row; predictions: speaker 0 loud.
    const auto run_chunk = [&](int chunk) {
        // Predictions need one row for each frame already in the cache and FIFO plus the 128 new
        // ones, so the lengths must be read before the call changes them.
        const std::size_t rows = state.cache_length + state.fifo_length + 128;
        std::vector<float> preds(rows * kSpeakers, 0.1f);
        for (std::size_t r = 0; r < rows; ++r) preds[r * kSpeakers] = 0.9f;
        // The last 4 of the 132 rows lie beyond the 128 core frames. Their numbers, such as 1128,
        // must not reach the FIFO or the cache.
        std::vector<float> embs(132 * kEmbeddingSize, 0.0f);
        for (std::size_t r = 0; r < 132; ++r) embs[r * kEmbeddingSize] = float(chunk * 1000 + int(r));
        advance_streaming_state(state, preds, embs, 128, silence);
    };
    // 128 frames enter the FIFO, which keeps the newest 40. The oldest 88, numbered 1000 to 1087,
    // move to the cache.
    run_chunk(1);
    EXPECT_EQ(state.cache_length, 88u);
    EXPECT_EQ(state.fifo_length, 40u);
    EXPECT_EQ(state.cache_embeddings[87 * kEmbeddingSize], 1087.0f);
    EXPECT_EQ(state.fifo_embeddings[0], 1088.0f);
    EXPECT_EQ(state.fifo_embeddings[39 * kEmbeddingSize], 1127.0f);
    // Frames were only appended so far; the flag turns true with the first compression.
    EXPECT_FALSE(state.cache_predictions_known);

    run_chunk(2);  // N = 168: 128 popped, 216 in the cache
    EXPECT_EQ(state.cache_length, 216u);
    EXPECT_EQ(state.fifo_length, 40u);
    // The popped frames are the 40 left over from chunk 1 and then the first 88 of chunk 2, so the
    // cache goes on at 1088 without a gap.
    EXPECT_EQ(state.cache_embeddings[88 * kEmbeddingSize], 1088.0f);
    EXPECT_EQ(state.fifo_embeddings[0], 2088.0f);

    run_chunk(3);  // 216 + 128 > 264: compression
    EXPECT_EQ(state.cache_length, kCacheCapacity);
    EXPECT_TRUE(state.cache_predictions_known);
    // Compression changes only the cache. The FIFO still takes in 128 frames, pops 128 and keeps
    // the last 40 of chunk 3.
    EXPECT_EQ(state.fifo_length, 40u);
    EXPECT_EQ(state.fifo_embeddings[0], 3088.0f);
}

TEST(StreamingState, ShortChunkStaysInTheFifo) {
    StreamingState state;
    const std::vector<float> silence(kEmbeddingSize, 0.0f);
    std::vector<float> preds(30 * kSpeakers, 0.2f);
    std::vector<float> embs(132 * kEmbeddingSize, 1.0f);
    // 30 frames fit within the 40 that the FIFO keeps, so nothing is popped.
    advance_streaming_state(state, preds, embs, 30, silence);
    EXPECT_EQ(state.fifo_length, 30u);
    EXPECT_EQ(state.cache_length, 0u);
    EXPECT_EQ(state.fifo_embeddings[29 * kEmbeddingSize], 1.0f);
    // Every input row starts with 1, so a zero in row 30 shows that only the 30 core rows were
    // copied.
    EXPECT_EQ(state.fifo_embeddings[30 * kEmbeddingSize], 0.0f);
}

TEST(StreamingSegments, RunsShorterThanTwentyOneFramesAreDropped) {
    SpeakerActivity activity;
    activity.frames = 100;
    activity.values.assign(100 * kSpeakers, 0.0f);
    // Sets one speaker's column over the half-open frame range from..to, so 30 to 51 is 21 frames.
    const auto set = [&](std::size_t speaker, std::size_t from, std::size_t to, float p) {
        for (std::size_t i = from; i < to; ++i) activity.values[i * kSpeakers + speaker] = p;
    };
    set(3, 0, 20, 0.9f);    // 20 frames: dropped
    set(1, 30, 51, 0.9f);   // 21 frames: kept
    set(0, 30, 60, 0.5f);   // exactly 0.5 is inactive
    set(0, 70, 100, 0.6f);  // runs to the end
    set(2, 10, 40, 0.7f);
    // Segments come out by start time, not by column: speaker 2 starts at frame 10, speaker 1 at
    // 30 and speaker 0 at 70.
    const auto segments = activity_segments(activity);
    ASSERT_EQ(segments.size(), 3u);
    EXPECT_EQ(segments[0].label, "n2");
    // Times are multiplied as float and widened afterwards. The expected value has to do the same,
    // because 10 * 0.01 in double is a slightly different number.
    EXPECT_EQ(segments[0].start, double(10 * 0.01f));
    EXPECT_EQ(segments[0].end, double(40 * 0.01f));
    EXPECT_EQ(segments[1].label, "n1");
    EXPECT_EQ(segments[1].end - segments[1].start, double(51 * 0.01f) - double(30 * 0.01f));
    EXPECT_EQ(segments[2].label, "n0");
    // The end is exclusive: a run whose last active frame is 99 ends at frame 100.
    EXPECT_EQ(segments[2].end, double(100 * 0.01f));

    // Equal starts keep the order of the columns.
    SpeakerActivity same;
    same.frames = 30;
    same.values.assign(30 * kSpeakers, 0.0f);
    for (std::size_t i = 0; i < 30; ++i) same.values[i * kSpeakers + 5] = same.values[i * kSpeakers + 4] = 1.0f;
    const auto tied = activity_segments(same);
    ASSERT_EQ(tied.size(), 2u);
    EXPECT_EQ(tied[0].label, "n4");
    EXPECT_EQ(tied[1].label, "n5");
}

TEST(StreamingModel, LoadingPicksTheInt8FileAndChecksTheSilenceEmbedding) {
    {
        ModelFolder folder(kStreamingModelInt8);
        // Loading can succeed only if the unusable float file is passed over in favour of the int8
        // one.
        testkit::write_file(folder.dir / kStreamingModelFloat, "not a model");
        auto model = load_streaming_model(folder.dir.path(), 1u);
        ASSERT_TRUE(model) << diarization_error_text(model.error());
        ASSERT_EQ(model->silence_embedding.size(), kEmbeddingSize);
        EXPECT_EQ(model->silence_embedding[0], -3.0f);
        // The last of the 512 values, 124.75, shows that the whole file was decoded in order.
        EXPECT_EQ(model->silence_embedding[511], 511 * 0.25f - 3.0f);
    }
    {
        ModelFolder folder(kStreamingModelFloat);
        // The int8 file is chosen because it exists. When it fails to load, the error is reported
        // and the good float file is not tried.
        testkit::write_file(folder.dir / kStreamingModelInt8, "not a model");
        auto model = load_streaming_model(folder.dir.path(), 1u);
        ASSERT_FALSE(model);
        EXPECT_EQ(model.error().kind, DiarizationError::Kind::runtime);
    }
    // One byte too few and one too many: the size must match exactly, so a longer file is not
    // simply cut to length.
    for (std::size_t size : {2047u, 2049u}) {
        ModelFolder folder;
        testkit::write_file(folder.dir / kSilenceEmbeddingFile, silence_bytes(size));
        auto model = load_streaming_model(folder.dir.path(), 1u);
        ASSERT_FALSE(model);
        const std::string path = (folder.dir / kSilenceEmbeddingFile).string();
        EXPECT_EQ(diarization_error_text(model.error()),
                  "PLDA parameters: " + path + " has " + std::to_string(size) + " bytes, not 2048");
    }
    {
        ModelFolder folder;
        // An absent file is reported as a file error with its path, while a file of the wrong size
        // is a parameter error.
        std::filesystem::remove(folder.dir / kSilenceEmbeddingFile);
        auto model = load_streaming_model(folder.dir.path(), 1u);
        ASSERT_FALSE(model);
        EXPECT_EQ(model.error().kind, DiarizationError::Kind::file);
        EXPECT_EQ(model.error().path, (folder.dir / kSilenceEmbeddingFile).string());
    }
    {
        // Neither the model nor the silence embedding exists here. The model is reported first,
        // under the float file's name.
        testkit::TempDir empty;
        auto model = load_streaming_model(empty.path(), std::nullopt);
        ASSERT_FALSE(model);
        EXPECT_EQ(diarization_error_text(model.error()),
                  "model file missing: " + (empty / kStreamingModelFloat).string());
    }
}

TEST(StreamingDiarizer, TonesInBandsBecomeTheirSpeakers) {
    ModelFolder folder;
    auto model = load_streaming_model(folder.dir.path(), 1u);
    ASSERT_TRUE(model);
    // Speakers 3 and 6 overlap from 4.5 s to 5.0 s and must come out as two segments. The shorter
    // one lasts about 50 frames, well above the 21 needed to be kept.
    const auto audio = tones(7.0, {{0, 1.0, 3.0}, {3, 4.0, 6.0}, {6, 4.5, 5.0}});
    auto segments = run_streaming_diarizer(*model, audio);
    ASSERT_TRUE(segments) << diarization_error_text(segments.error());
    ASSERT_EQ(segments->size(), 3u);
    EXPECT_EQ((*segments)[0].label, "n0");
    // Frames are 10 ms apart, so the tolerance allows an edge to be about three frames off.
    EXPECT_NEAR((*segments)[0].start, 1.0, 0.03);
    EXPECT_NEAR((*segments)[0].end, 3.0, 0.03);
    EXPECT_EQ((*segments)[1].label, "n3");
    EXPECT_NEAR((*segments)[1].start, 4.0, 0.03);
    EXPECT_NEAR((*segments)[1].end, 6.0, 0.03);
    EXPECT_EQ((*segments)[2].label, "n6");
    EXPECT_NEAR((*segments)[2].start, 4.5, 0.03);

    // Silence and empty input are both successes without segments, not errors.
    const std::vector<float> silent(16000 * 2, 0.0f);
    auto none = run_streaming_diarizer(*model, silent);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    auto empty = run_streaming_diarizer(*model, {});
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

TEST(StreamingDiarizer, ActivityFollowsTheFeaturesAcrossChunks) {
    ModelFolder folder;
    auto model = load_streaming_model(folder.dir.path(), 1u);
    ASSERT_TRUE(model);
    // F = 1025: the second chunk's single frame is cut away again; every
    // frame comes from the first chunk, right context included.
    auto audio = tones(10.24, {{1, 2.0, 4.0}, {2, 9.0, 10.3}});
    // Drops the last 112 samples to land on 1025 frames, the smallest count that needs a second
    // chunk.
    audio.resize(1024 * 160 - 112);
    ASSERT_EQ(streaming_frame_count(audio.size()), 1025u);
    const auto features = streaming_features(audio);
    auto activity = streaming_speaker_activity(*model, audio);
    ASSERT_TRUE(activity);
    ASSERT_EQ(activity->frames, 1025u);
    // The first chunk's 129 embedding frames cover 1032 feature frames, enough for all 1025. Each
    // probability can therefore be compared with the feature at the same time index, with no
    // shift.
    for (std::size_t t = 0; t < activity->frames; ++t)
        for (std::size_t k = 0; k < kSpeakers; ++k)
            ASSERT_NEAR(activity->values[t * kSpeakers + k],
                        model_probability(features.values[t * kMelBands + kBands[k]]), 1e-5)
                << t << " " << k;
}

TEST(StreamingDiarizer, ShortTailComesFromTheRightContextThenShiftsByOneEmbeddingFrame) {
    ModelFolder folder;
    auto model = load_streaming_model(folder.dir.path(), 1u);
    ASSERT_TRUE(model);
    // F = 2048 + 20: the second chunk has 20 frames of right context and
    // yields 129 embedding frames; the last chunk's frames then land 8
    // frames (80 ms) later than the audio they describe.
    std::vector<float> audio(2067 * 160 - 112);
    // Noise makes neighbouring frames differ, so a shift of 8 frames is visible; a steady tone
    // would hide it. The fixed seed keeps runs repeatable.
    std::mt19937 gen(3);
    std::uniform_real_distribution<float> dist(-0.3f, 0.3f);
    for (auto& v : audio) v = dist(gen);
    const auto features = streaming_features(audio);
    ASSERT_EQ(features.frames, 2068u);
    auto activity = streaming_speaker_activity(*model, audio);
    ASSERT_TRUE(activity);
    ASSERT_EQ(activity->frames, 2068u);
    const auto expected = [&](std::size_t t, std::size_t k) {
        return model_probability(features.values[t * kMelBands + kBands[k]]);
    };
    // The second chunk starts at frame 1024 and its 129 embedding frames cover 1032 feature
    // frames, so its output runs up to 2056 and includes 8 frames of right context.
    for (std::size_t t = 0; t < 2056; ++t) ASSERT_NEAR(activity->values[t * kSpeakers + 2], expected(t, 2), 1e-5) << t;
    // The last chunk describes frames from 2048 on, but its output is appended at 2056, hence t -
    // 8. Of its 20 frames only the first 12 fit before the end at 2068.
    for (std::size_t t = 2056; t < 2068; ++t)
        ASSERT_NEAR(activity->values[t * kSpeakers + 2], expected(t - 8, 2), 1e-5) << t;
}

TEST(StreamingDiarizer, LongRecordingCompressesTheCacheAndKeepsSpeakers) {
    ModelFolder folder;
    auto model = load_streaming_model(folder.dir.path(), 1u);
    ASSERT_TRUE(model);
    std::vector<Tone> parts;
    // Eight tones of 3 s, one every 5 s, cycle through speakers 0, 1 and 2; the last ends at 39 s.
    // The 2 s gaps keep them apart, so eight segments are expected.
    for (int i = 0; i < 8; ++i) parts.push_back({std::size_t(i % 3), 1.0 + 5.0 * i, 4.0 + 5.0 * i});
    const auto audio = tones(42.0, parts);
    auto segments = run_streaming_diarizer(*model, audio);
    ASSERT_TRUE(segments) << diarization_error_text(segments.error());
    ASSERT_EQ(segments->size(), 8u);
    // 42 s is about 4200 frames, or five chunks, so the cache has been compressed before the later
    // tones are heard. Their labels must still match the speakers from the start.
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ((*segments)[i].label, "n" + std::to_string(i % 3));
        EXPECT_NEAR((*segments)[i].start, 1.0 + 5.0 * i, 0.03);
        EXPECT_NEAR((*segments)[i].end, 4.0 + 5.0 * i, 0.03);
    }
}

TEST(StreamingDiarizer, BrokenSessionAndWrongModelAreErrors) {
    ModelFolder folder;
    auto model = load_streaming_model(folder.dir.path(), 1u);
    ASSERT_TRUE(model);
    const auto audio = tones(1.0, {{0, 0.0, 1.0}});
    // The session is marked after a successful load, so the error can only come from the run.
    model->session.mark_broken();
    auto broken = run_streaming_diarizer(*model, audio);
    ASSERT_FALSE(broken);
    EXPECT_EQ(diarization_error_text(broken.error()), "a model session panicked");

    // A model with other inputs and outputs fails with the runtime's error, not a crash.
    testkit::TempDir other;
    std::filesystem::copy_file(testkit::test_models_dir() / "affine.onnx", other / kStreamingModelFloat);
    testkit::write_file(other / kSilenceEmbeddingFile, silence_bytes());
    // Loading succeeds although the graph is a different one, because its inputs and outputs first
    // matter when it runs.
    auto wrong = load_streaming_model(other.path(), 1u);
    ASSERT_TRUE(wrong);
    auto failed = run_streaming_diarizer(*wrong, audio);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, DiarizationError::Kind::runtime);
}
