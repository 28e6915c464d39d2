// Chunk plan, encoder runs and the merge of neighbouring chunks.
#include "asr_fixture.hpp"

using namespace kit::asr;
using namespace asrtest;

// Spans are laid out in encoder frames of 1280 samples: 14.96 s is 187 frames and 2 s is 25. Audio
// no longer than one chunk gives a single span with an open keep window, even when its length is
// no whole number of frames, as with 8001.
TEST(ChunkPlan, PipelineOptions) {
    const uint64_t chunk = chunk_samples(14.96);
    const uint64_t overlap = chunk_samples(2.0);
    EXPECT_EQ(chunk, 239360u);
    EXPECT_EQ(overlap, 32000u);
    EXPECT_EQ(plan_chunks(8001, chunk, overlap), (std::vector<ChunkSpan>{{0, 8001, 0, kNoEnd}}));
    EXPECT_EQ(plan_chunks(239360, chunk, overlap), (std::vector<ChunkSpan>{{0, 239360, 0, kNoEnd}}));
    // One sample too many forces a second chunk. Its start is the excess rounded up to a whole
    // frame, 1280, so it runs to the end of the audio without being longer than a full chunk. The
    // keep windows meet in the middle of the shared frames: (1 + 187) / 2 = 94.
    EXPECT_EQ(plan_chunks(239361, chunk, overlap),
              (std::vector<ChunkSpan>{{0, 239360, 0, 94}, {1280, 238081, 94, kNoEnd}}));
    // The regular step is 187 - 25 = 162 frames, or 207360 samples. The last chunk is instead
    // pulled back to cover the tail: (600000 - 239360) / 1280 = 281.75, rounded up to frame 282.
    // The seams are (162 + 187) / 2 = 174 and (282 + 349) / 2 = 315, both rounded down.
    EXPECT_EQ(plan_chunks(600000, chunk, overlap),
              (std::vector<ChunkSpan>{{0, 239360, 0, 174}, {207360, 239360, 174, 315}, {360960, 239040, 315, kNoEnd}}));

    // One second is 12.5 frames, which is cut to 12, so 100-frame chunks advance by 88 frames, or
    // 112640 samples. The sixth start is again the pulled-back one: 472000 / 1280 = 368.75 gives
    // frame 369, sample 472320.
    const auto retry = plan_chunks(600000, chunk_samples(8.0), chunk_samples(1.0));
    std::vector<uint64_t> starts;
    std::vector<std::pair<int64_t, int64_t>> keep;
    for (const auto& s : retry) {
        starts.push_back(s.start);
        keep.emplace_back(s.keep_from, s.keep_to);
    }
    EXPECT_EQ(starts, (std::vector<uint64_t>{0, 112640, 225280, 337920, 450560, 472320}));
    // Each keep_to equals the next keep_from, so no frame is claimed twice or lost. The last seam
    // is (369 + 452) / 2 = 410.
    EXPECT_EQ(keep, (std::vector<std::pair<int64_t, int64_t>>{
                        {0, 94}, {94, 182}, {182, 270}, {270, 358}, {358, 410}, {410, kNoEnd}}));
    EXPECT_EQ(retry.back().start + retry.back().length, 600000u);
}

TEST(ChunkPlan, ShortChunksAndLargeOverlaps) {
    // Any chunk below 3 frames becomes 2 frames.
    for (uint64_t c : {0u, 1279u, 2560u, 3839u}) {
        const auto p = plan_chunks(10000, c, 0);
        EXPECT_EQ(p.front().length, 2560u) << c;
    }
    // The overlap is cut to half a chunk, in whole frames: 5 frames -> 2.
    const auto p = plan_chunks(20000, 6400, 1000000);
    ASSERT_GE(p.size(), 2u);
    EXPECT_EQ(p[1].start - p[0].start, 6400u - 2560u);
    // Empty audio still yields one span, of length 0, so front() and back() of a plan can be used
    // here.
    EXPECT_EQ(plan_chunks(0, 239360, 32000), (std::vector<ChunkSpan>{{0, 0, 0, kNoEnd}}));
    // Negative and NaN durations become 0, and a value too large for the type saturates instead of
    // overflowing in the conversion.
    EXPECT_EQ(chunk_samples(-1.0), 0u);
    EXPECT_EQ(chunk_samples(std::nan("")), 0u);
    EXPECT_EQ(chunk_samples(1e300), std::numeric_limits<uint64_t>::max());
}

TEST(EncodeChunk, FramesFromTheRealSessions) {
    Bundle b;
    auto m = b.load();
    auto pass = DecodingPass::begin(m);
    ASSERT_TRUE(pass) << pass.error();
    Script s(32000);
    // The marker is sample 7 of frame 3, so it must come out at index 7 of the fourth 1024-wide
    // row.
    s.pcm[1280 * 3 + 7] = 0.25f;
    auto c = encode_chunk(pass->sessions(), s.pcm, {0, 32000, 0, kNoEnd});
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(c->frame_count, 25u);
    ASSERT_EQ(c->frames.size(), 25u * 1024);
    EXPECT_FLOAT_EQ(c->frames[3 * 1024 + 7], 0.25f);  // transposed to frame-major

    auto sub = encode_chunk(pass->sessions(), s.pcm, {1280, 2559, 0, kNoEnd});
    ASSERT_TRUE(sub);
    EXPECT_EQ(sub->frame_count, 0u);  // under two frames: no model run
    // 30720 + 2560 = 33280 runs past the 32000 samples. That is an error, unlike the too-short
    // span above, which succeeds with no frames.
    auto outside = encode_chunk(pass->sessions(), s.pcm, {30720, 2560, 0, kNoEnd});
    EXPECT_FALSE(outside);
}

TEST(EncodeChunk, AnEncoderOfTheWrongWidthIsAnError) {
    Bundle b;
    b.copy("asr-encoder-narrow.onnx", "encoder-model.onnx");
    auto m = b.load();
    const std::vector<float> pcm(16000, 0.0f);
    auto r = greedy_decode(m, pcm);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "encoder width 1000, expected 1024");
}

namespace {

// Word starts 1 and 3; 2 is a continuation piece.
const std::vector<uint8_t> kFlags{0, 1, 0, 1};

}  // namespace

TEST(MergeChunkTokens, SingleChunkKeepsEverything) {
    std::vector<TokenHit> acc;
    // The list opens with continuation piece 2, which has no word start before it and is still
    // kept. Frame 900 lies far beyond the span's 1000 samples, so the keep window decides here and
    // not the length.
    const std::vector<TokenHit> t{{0, 0, 2}, {3, 1, 1}, {3, 0, 1}, {900, 4, 2}};
    merge_chunk_tokens(acc, t, {0, 1000, 0, kNoEnd}, kFlags);
    EXPECT_EQ(acc, t);
}

TEST(MergeChunkTokens, FramesBecomeAbsolute) {
    // The chunk starts at frame 10; its keep window is [20, 30).
    std::vector<TokenHit> acc;
    // With 10 added, the hits fall on frames 19, 29 and 33. The first is before the window; the
    // last is past its end but stays, because it continues the word that began at 29.
    merge_chunk_tokens(acc, std::vector<TokenHit>{{9, 1, 1}, {19, 1, 1}, {23, 1, 2}}, {12800, 100000, 20, 30}, kFlags);
    EXPECT_EQ(acc, (std::vector<TokenHit>{{29, 1, 1}, {33, 1, 2}}));
}

TEST(MergeChunkTokens, KeepWindowEdges) {
    const ChunkSpan span{0, 100000, 20, 30};
    std::vector<TokenHit> acc;
    // A word is judged by the frame of its first token. Its continuation pieces may run a little
    // past keep_to = 30: frame 33 is still kept, while 34 in the next case and 38 here are not.
    merge_chunk_tokens(acc, std::vector<TokenHit>{{29, 1, 1}, {33, 1, 2}, {38, 1, 2}}, span, kFlags);
    EXPECT_EQ(acc, (std::vector<TokenHit>{{29, 1, 1}, {33, 1, 2}}));
    acc.clear();
    merge_chunk_tokens(acc, std::vector<TokenHit>{{29, 1, 1}, {34, 1, 2}, {35, 1, 2}}, span, kFlags);
    EXPECT_EQ(acc, (std::vector<TokenHit>{{29, 1, 1}}));
    // A word that begins outside the window is dropped whole.
    acc.clear();
    // The piece at frame 20 is inside the window but belongs to the word begun at 19, so it goes
    // too. Only the new word at 21 stays.
    merge_chunk_tokens(acc, std::vector<TokenHit>{{19, 1, 3}, {20, 1, 2}, {21, 1, 1}}, span, kFlags);
    EXPECT_EQ(acc, (std::vector<TokenHit>{{21, 1, 1}}));
}

TEST(MergeChunkTokens, SeamRepeatsAreDroppedWithinSixFrames) {
    const ChunkSpan span{0, 100000, 0, kNoEnd};
    for (const int64_t gap : {6, -6, 7}) {
        std::vector<TokenHit> acc{{10, 1, 3}, {20, 1, 1}, {21, 1, 2}};
        // The new chunk repeats the word made of tokens 1 and 2, shifted by the gap. Up to 6
        // frames in either direction it counts as the same word and only the hit at 40 is added;
        // at 7 all three are added to the three already there.
        merge_chunk_tokens(acc, std::vector<TokenHit>{{20 + gap, 1, 1}, {21 + gap, 1, 2}, {40, 1, 3}}, span, kFlags);
        if (gap == 7) {
            EXPECT_EQ(acc.size(), 6u);
        } else {
            EXPECT_EQ(acc, (std::vector<TokenHit>{{10, 1, 3}, {20, 1, 1}, {21, 1, 2}, {40, 1, 3}})) << gap;
        }
    }
    // Only a leading run of repeats goes; a word of other tokens ends the walk.
    std::vector<TokenHit> acc{{20, 1, 1}};
    // Token 1 at frame 22 would match the one at 20, but the word before it, token 3, is no
    // repeat, so both new hits stay.
    merge_chunk_tokens(acc, std::vector<TokenHit>{{21, 1, 3}, {22, 1, 1}}, span, kFlags);
    EXPECT_EQ(acc.size(), 3u);
}

TEST(WordSpans, OpensAtWordStarts) {
    // The first hit opens a span although 2 is a continuation piece. Id 9 lies beyond the four
    // flags and counts as a continuation, so it joins the word at index 3. Spans are half-open
    // index ranges.
    const std::vector<TokenHit> t{{0, 0, 2}, {1, 0, 1}, {2, 0, 2}, {3, 0, 3}, {4, 0, 9}};
    EXPECT_EQ(word_spans(t, kFlags), (std::vector<WordSpan>{{0, 1}, {1, 3}, {3, 5}}));
    EXPECT_TRUE(word_spans({}, kFlags).empty());
}

TEST(EncodeChunk, ModelsThatBreakAShapeGiveErrors) {
    const std::vector<float> pcm(16000, 0.0f);
    {
        Bundle b;
        // The replacement feature model leaves out the leading batch dimension.
        b.copy("asr-nemo128-flat.onnx", "nemo128.onnx");
        auto m = b.load();
        auto r = greedy_decode(m, pcm);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "features shape [128, 100], expected [1, bins, frames]");
    }
    {
        Bundle b;
        // Both decoder states need 1280 values; the first one here has only 640, and the message
        // reports both sizes.
        b.copy("asr-decoder-joint-short-state.onnx", "decoder_joint-model.onnx");
        auto m = b.load();
        auto r = greedy_decode(m, pcm);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "decoder-joint states of 640 and 1280 values, expected 1280");
    }
}
