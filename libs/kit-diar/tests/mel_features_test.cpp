// The log-mel front end against its own rules and against FFTW in float64.
#include "kit-diar/mel_features.hpp"

#include <fftw3.h>
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <vector>

using kit::diar::kFftBins;
using kit::diar::kFftSize;
using kit::diar::kMelBands;
using kit::diar::MelFrontEnd;

namespace {

// A fixed seed makes the samples the same on each run, so the tolerances below are tested against
// one known signal per test.
std::vector<float> noise(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
    std::vector<float> x(n);
    for (auto& v : x) v = dist(gen);
    return x;
}

std::vector<float> tone(std::size_t n, double hz, double amplitude = 0.3) {
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i)
        x[i] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / 16000.0));
    return x;
}

// The same features computed in float64 with FFTW, as a reference.
std::vector<double> reference_features(const std::vector<float>& x) {
    const std::size_t n = x.size();
    // Holds for non-empty input only: n = 0 would give one frame here, while
    // streaming_frame_count(0) is 0.
    const std::size_t frames = (n + 112) / 160 + 1;
    std::vector<double> y(n);
    // Pre-emphasis; the first sample has no predecessor and passes through unchanged.
    for (std::size_t i = 0; i < n; ++i) y[i] = i == 0 ? x[0] : double(x[i]) - 0.97 * double(x[i - 1]);
    const auto hz = kit::diar::slaney_mel_points_hz();
    std::vector<double> out(frames * kMelBands);
    std::vector<double> in(kFftSize);
    std::vector<fftw_complex> spectrum(kFftBins);
    // The plan keeps the two data pointers, so in and spectrum must not be resized before the last
    // fftw_execute.
    fftw_plan plan = fftw_plan_dft_r2c_1d(int(kFftSize), in.data(), spectrum.data(), FFTW_ESTIMATE);
    for (std::size_t t = 0; t < frames; ++t) {
        std::fill(in.begin(), in.end(), 0.0);
        for (std::size_t j = 0; j < 400; ++j) {
            // q counts from 256 zeros placed before the signal, so window position j of frame t
            // reads sample 160 * t - 200 + j and the window is centred on sample 160 * t. Frame 0
            // covers samples -200 to 199, and its first half is padding.
            const std::size_t q = 160 * t + 56 + j;
            const double v = (q >= 256 && q - 256 < n) ? y[q - 256] : 0.0;
            // The 400 windowed samples sit in the middle of the FFT buffer with 56 zeros in front.
            // Dividing by 399 makes the Hann window symmetric, with zeros at both ends.
            in[56 + j] = v * 0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * double(j) / 399.0));
        }
        fftw_execute(plan);
        for (std::size_t m = 0; m < kMelBands; ++m) {
            const double lo = hz[m], c = hz[m + 1], hi = hz[m + 2];
            double e = 0.0;
            for (std::size_t k = 0; k < kFftBins; ++k) {
                // Bins are 31.25 Hz apart, which is 16000 / 512.
                const double f = double(k) * 31.25;
                double w = 0.0;
                if (lo <= f && f < c)
                    w = (f - lo) / (c - lo);
                else if (c <= f && f <= hi)
                    w = (hi - f) / (hi - c);
                // The factor 2 / (hi - lo) gives each triangle unit area, so wide bands do not
                // collect more energy just by being wide.
                e += 2.0 / (hi - lo) * w * (spectrum[k][0] * spectrum[k][0] + spectrum[k][1] * spectrum[k][1]);
            }
            // Adding 2^-24 keeps the logarithm finite when a band has no energy.
            out[t * kMelBands + m] = std::log(e + std::ldexp(1.0, -24));
        }
    }
    fftw_destroy_plan(plan);
    return out;
}

}  // namespace

// For non-empty input the count is (n + 112) / 160 + 1 in integer division. The step lies between
// 47 and 48 samples: 159 / 160 gives 0 and so one frame, 160 / 160 gives 1 and so two.
TEST(MelFeatures, FrameCountFollowsTheHopRule) {
    using kit::diar::streaming_frame_count;
    EXPECT_EQ(streaming_frame_count(0), 0u);
    EXPECT_EQ(streaming_frame_count(1), 1u);
    EXPECT_EQ(streaming_frame_count(47), 1u);
    EXPECT_EQ(streaming_frame_count(48), 2u);
    EXPECT_EQ(streaming_frame_count(16000), 101u);
    EXPECT_EQ(streaming_frame_count(16000 * 3600), 360001u);
    EXPECT_EQ(kit::diar::streaming_features({}).frames, 0u);
    EXPECT_TRUE(kit::diar::streaming_features({}).values.empty());
}

// With no energy in a band the feature is ln(2^-24) = -24 * 0.693147 = -16.635532. The 26 frames
// come from 4112 / 160 = 25, plus one.
TEST(MelFeatures, SilenceGivesTheLogGuardEverywhere) {
    const std::vector<float> zeros(4000, 0.0f);
    const auto features = kit::diar::streaming_features(zeros);
    ASSERT_EQ(features.frames, 26u);
    ASSERT_EQ(features.values.size(), 26u * kMelBands);
    for (float v : features.values) EXPECT_FLOAT_EQ(v, -16.635532f);
}

TEST(MelFeatures, SlaneyPointsEndAtNyquist) {
    const auto hz = kit::diar::slaney_mel_points_hz();
    // 128 bands need 130 points, because band m uses points m, m + 1 and m + 2 as lower edge,
    // centre and upper edge.
    ASSERT_EQ(hz.size(), 130u);
    EXPECT_EQ(hz[0], 0.0f);
    EXPECT_FLOAT_EQ(hz[128], 7809.3945f);
    EXPECT_FLOAT_EQ(hz[129], 8000.002f);
    // Below 1 kHz the scale is linear: 200/3 Hz per mel.
    EXPECT_FLOAT_EQ(hz[10], 66.666664f * (10.0f * 45.245644f / 129.0f));
}

TEST(MelFeatures, FilterBankHasSlaneyAreaNormalisation) {
    const MelFrontEnd front;
    const auto hz = kit::diar::slaney_mel_points_hz();
    for (std::size_t m = 0; m < kMelBands; ++m) {
        const auto w = front.filter(m);
        // Every weight lies in [0, 2 / (hi - lo)] and zero outside [lo, hi].
        const float peak = 2.0f / (hz[m + 2] - hz[m]);
        for (std::size_t k = 0; k < kFftBins; ++k) {
            const float f = float(k) * 31.25f;
            EXPECT_GE(w[k], 0.0f);
            // The small factor leaves room for float rounding at the peak.
            EXPECT_LE(w[k], peak * 1.0001f);
            if (f < hz[m] || f > hz[m + 2]) {
                EXPECT_EQ(w[k], 0.0f) << m << " " << k;
            }
        }
    }
    // Upper bands are wide enough that the triangle's area (sum x 31.25 Hz) is about 1.
    double area = 0.0;
    // Low bands cannot be checked this way: their points are about 23.4 Hz apart, less than one
    // bin, so a triangle there covers only one or two bins and the sum is a poor estimate of its
    // area.
    for (float v : front.filter(100)) area += v * 31.25;
    EXPECT_NEAR(area, 1.0, 0.02);
}

TEST(MelFeatures, FftAgreesWithFftw) {
    const MelFrontEnd front;
    const auto x = noise(kFftSize, 7);
    std::array<std::complex<float>, kFftSize> ours{};
    for (std::size_t i = 0; i < kFftSize; ++i) ours[i] = {x[i], 0.0f};
    // The transform works in place and must match FFTW's forward sign and its lack of scaling,
    // over the mirrored upper half as well.
    front.fft(ours);

    std::vector<fftw_complex> in(kFftSize), out(kFftSize);
    for (std::size_t i = 0; i < kFftSize; ++i) {
        in[i][0] = x[i];
        in[i][1] = 0.0;
    }
    // Planning after the input is filled works because FFTW_ESTIMATE leaves the arrays alone;
    // FFTW_MEASURE would overwrite them.
    fftw_plan plan = fftw_plan_dft_1d(int(kFftSize), in.data(), out.data(), FFTW_FORWARD, FFTW_ESTIMATE);
    fftw_execute(plan);
    fftw_destroy_plan(plan);
    for (std::size_t k = 0; k < kFftSize; ++k) {
        EXPECT_NEAR(ours[k].real(), out[k][0], 2e-5) << k;
        EXPECT_NEAR(ours[k].imag(), out[k][1], 2e-5) << k;
    }
}

TEST(MelFeatures, FeaturesAgreeWithAFloat64Reference) {
    // Noise plus a tone, and a length that is not a multiple of the hop.
    auto x = noise(16000 + 77, 3);
    const auto t = tone(x.size(), 1234.0);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] += t[i];
    const auto ours = kit::diar::streaming_features(x);
    const auto ref = reference_features(x);
    ASSERT_EQ(ours.values.size(), ref.size());
    double worst = 0.0;
    for (std::size_t i = 0; i < ref.size(); ++i) worst = std::max(worst, std::abs(double(ours.values[i]) - ref[i]));
    // The values are natural logarithms, so 1e-3 allows a relative error of about 0.1 % in band
    // energy.
    EXPECT_LT(worst, 1e-3);
}

TEST(MelFeatures, ToneLightsItsOwnBand) {
    const auto hz = kit::diar::slaney_mel_points_hz();
    for (std::size_t band : {5u, 40u, 90u}) {
        const auto x = tone(8000, hz[band + 1]);
        const auto features = kit::diar::streaming_features(x);
        // The middle frame keeps the window clear of the padding: 8000 samples give 51 frames, and
        // frame 25 reads samples 3800 to 4199.
        const std::size_t mid = features.frames / 2;
        const float* row = features.values.data() + mid * kMelBands;
        const auto best = std::max_element(row, row + kMelBands) - row;
        // One band of slack is needed because low bands lie closer together than the FFT bins.
        EXPECT_NEAR(double(best), double(band), 1.0) << band;
    }
}

// A frame must depend only on the signal and its absolute index, not on where a batch starts. The
// 203 frames are taken as five batches of 37 and a last one of 18, and the floats must be
// identical, not just close.
TEST(MelFeatures, PiecewiseFramesEqualTheWholeExactly) {
    const auto x = noise(16000 * 2 + 333, 11);
    const auto whole = kit::diar::streaming_features(x);
    const MelFrontEnd front;
    std::vector<float> pieces(whole.values.size());
    for (std::size_t first = 0; first < whole.frames; first += 37) {
        const std::size_t count = std::min<std::size_t>(37, whole.frames - first);
        front.frames(x, first, count, std::span<float>(pieces).subspan(first * kMelBands, count * kMelBands));
    }
    EXPECT_EQ(pieces, whole.values);
}
