// Segmentation windows over real sessions of a tone-following model.
#include "kit-diar/segmentation.hpp"

#include "clustering_fixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace kit::diar;
using namespace kit::diar::testing;

namespace {

using Row = std::array<float, 3>;

TEST(SegmentationWindows, CountAndBlocks) {
    // A window starts every 32000 samples for as long as samples remain, so the count is the
    // length divided by 32000, rounded up: 32001 gives 2, and 528000 (16.5 steps) gives 17.
    const std::vector<std::pair<std::size_t, std::size_t>> counts{
        {1, 1}, {32000, 1}, {32001, 2}, {160000, 5}, {528000, 17}};
    for (const auto& [samples, windows] : counts) EXPECT_EQ(segmentation_window_count(samples), windows) << samples;

    // The block starts full of 7s so that any sample the fill left untouched would spoil the count
    // of zeros.
    std::vector<float> block(160000, 7.0f);
    fill_window_block(std::vector<float>{0.25f}, 0, block);
    EXPECT_EQ(block[0], 0.25f);
    EXPECT_EQ(std::count(block.begin(), block.end(), 0.0f), 159999);

    // Only the last sample, index 32000, is non-zero, so finding it at block[0] proves that the
    // copy starts exactly at the given offset.
    std::vector<float> track(32001);
    track.back() = 0.5f;
    fill_window_block(track, 32000, block);
    EXPECT_EQ(block[0], 0.5f);
    EXPECT_EQ(std::count(block.begin(), block.end(), 0.0f), 159999);
    fill_window_block(track, 64000, block);  // past the end: all padding
    EXPECT_EQ(std::count(block.begin(), block.end(), 0.0f), 160000);
}

TEST(SegmentationWindows, PowersetDecodingTiesAndNaN) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Class 0 is silence, 2 and 3 are single speakers, and 4, 5 and 6 are the pairs 0+1, 0+2 and
    // 1+2. The lowest class wins a tie, and scores that are all NaN or all -inf fall back to
    // silence.
    const std::vector<std::pair<std::vector<float>, Row>> cases{
        {{0, 0, 5, 0, 0, 5, 0}, {0, 1, 0}},  // tie of classes 2 and 5: speaker 1 alone
        {{nan, nan, nan, nan, nan, nan, nan}, {0, 0, 0}},
        {{-inf, -inf, -inf, -inf, -inf, -inf, -inf}, {0, 0, 0}},
        {{nan, 1, nan, nan, nan, nan, 2}, {0, 1, 1}},  // NaN never wins
        {{0, 0, 0, 0, 1, 0, 0}, {1, 1, 0}},
        {{0, 0, 0, 0, 0, 1, 0}, {1, 0, 1}},
        {{0, 0, 0, 1, 0, 0, 0}, {0, 0, 1}},
        {{-1, -3, -2, -4, -5, -6, -7}, {0, 0, 0}},
    };
    for (const auto& [scores, row] : cases) EXPECT_EQ(powerset_activity(scores), row);
}

// 17 windows (batches of 8, 8 and 1): a low tone for 10 s, a high one for
// 10 s, then 13 s of digital silence.
TEST(SegmentationWindows, TonesBecomeLocalSpeakersAcrossBatches) {
    ToneModelFolder folder;
    auto models = folder.load();
    const auto track = tone_track({{10.0, kLowHz}, {10.0, kHighHz}, {13.0, 0.0}});
    ASSERT_EQ(track.size(), 528000u);
    auto windows = segment_windows(models, track);
    ASSERT_TRUE(windows) << diarization_error_text(windows.error());
    ASSERT_EQ(windows->size(), 17u);
    for (std::size_t k = 0; k < windows->size(); ++k) {
        const auto& w = (*windows)[k];
        EXPECT_EQ(w.start, 2.0 * static_cast<double>(k));
        ASSERT_EQ(w.activity.size(), 589u);
        // Frame f covers 400 samples from 271 f; sample frames in the middle
        // of each piece.
        for (std::size_t f = 0; f < 589; f += 7) {
            // The time of the frame's middle sample. The last frame, 588, is centred at 159548
            // samples, or 9.97 s into its window.
            const double t = w.start + (271.0 * static_cast<double>(f) + 200.0) / 16000.0;
            // A frame near a tone change may hold both tones, so no single answer is expected
            // there.
            if (std::abs(t - 10.0) < 0.05 || std::abs(t - 20.0) < 0.05) continue;
            // The expected column depends on the tone alone, not on which tone a window hears
            // first: window 5 starts at 10 s, hears only the high tone and still expects speaker
            // 1.
            const Row expected = t < 10.0 ? Row{1, 0, 0} : t < 20.0 ? Row{0, 1, 0} : Row{0, 0, 0};
            EXPECT_EQ(w.activity[f], expected) << "window " << k << " frame " << f;
        }
    }
    // The track from 16 s on, batched differently, gives the same windows.
    auto later = segment_windows(models, std::span<const float>(track).subspan(8 * 32000));
    // Only the activity is compared, because start times count from the beginning of the span that
    // was passed in.
    ASSERT_TRUE(later);
    ASSERT_EQ(later->size(), 9u);
    for (std::size_t k = 0; k < 9; ++k) EXPECT_EQ((*later)[k].activity, (*windows)[8 + k].activity) << k;
}

TEST(SegmentationWindows, ARunFailureEndsTheStage) {
    ToneModelFolder folder;
    auto models = folder.load();
    models.segmentation.mark_broken();
    // Even 100 samples make one window, so the broken session is really asked to run.
    auto windows = segment_windows(models, std::vector<float>(100, 0.1f));
    ASSERT_FALSE(windows);
    EXPECT_EQ(diarization_error_text(windows.error()), "a model session panicked");
}

TEST(SegmentationWindows, AnOutputTooShortIsARuntimeFailure) {
    ToneModelFolder folder;
    // The replacement has to be in place before load() reads the folder.
    std::filesystem::copy_file(testkit::test_models_dir() / "diar-segmentation-short.onnx",
                               folder.dir / "Segmentation.onnx", std::filesystem::copy_options::overwrite_existing);
    auto models = folder.load();
    auto windows = segment_windows(models, std::vector<float>(40000, 0.1f));
    ASSERT_FALSE(windows);
    // 40000 samples make 2 windows, and 2 windows of 589 frames with 7 classes need 8246 values.
    EXPECT_EQ(diarization_error_text(windows.error()),
              "ONNX Runtime: segmentation gave 4200 values for 2 windows, expected 8246");
}

}  // namespace
