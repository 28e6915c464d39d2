/*
 * Turns audio samples into rows of log mel band energies. For each frame it pre-emphasises and
 * windows the samples, takes a 512-point FFT, and sums the power spectrum under triangular band
 * weights. The constructor builds the window, bit-reversal, twiddle and filter tables once, and
 * the const methods only read them, keeping their working buffers on the stack. The FFT depends on
 * the exact order in which the constructor stores the twiddles.
 */
#include "kit-diar/mel_features.hpp"

#include <array>
#include <cmath>
#include <numbers>

namespace kit::diar {
namespace {

constexpr float kPreEmphasis = 0.97f;
// Half an FFT of zeros in front centres frame t on sample kMelHop * t, so frame 0 also covers
// positions before the recording starts.
constexpr std::size_t kPad = 256;
constexpr std::size_t kWindowOffset = (kFftSize - kMelWindow) / 2;  // 56
// Keeps the logarithm finite: a silent band yields about -16.64 rather than minus infinity.
constexpr float kLogGuard = 5.9604644775390625e-8f;                 // 2^-24
constexpr std::size_t kMelPoints = kMelBands + 2;

float mel_to_hz(float mel) {
    // The scale is linear up to 15 mel, which is 1000 Hz, and exponential above; both branches
    // meet there. The top point, 45.245644 mel, comes out at about 8000 Hz.
    if (mel < 15.0f) return 66.666664f * mel;
    return 1000.0f * std::exp(0.06875177f * (mel - 15.0f));
}

// Pre-emphasised sample i of the recording (y[0] = x[0]).
float emphasised(std::span<const float> x, std::size_t i) {
    if (i == 0) return x[0];
    // The predecessor comes from the recording, not the frame, so a sample has the same value in
    // each overlapping frame. A constant 1 becomes about 0.03.
    return x[i] - kPreEmphasis * x[i - 1];
}

}  // namespace

std::size_t streaming_frame_count(std::size_t samples) {
    if (samples == 0) return 0;
    // The + 1 gives even the shortest non-empty recording a frame.
    return (samples + 112) / kMelHop + 1;
}

std::vector<float> slaney_mel_points_hz() {
    std::vector<float> hz(kMelPoints);
    for (std::size_t i = 0; i < kMelPoints; ++i) {
        // Spaces the points evenly in mel. Band m later uses points m, m + 1 and m + 2 as its
        // lower edge, peak and upper edge, hence two more points than bands.
        const float mel = static_cast<float>(i) * 45.245644f / 129.0f;
        hz[i] = mel_to_hz(mel);
    }
    return hz;
}

MelFrontEnd::MelFrontEnd()
    : window_(kMelWindow),
      bit_reverse_(kFftSize),
      bank_(kMelBands * kFftBins, 0.0f),
      band_first_(kMelBands, 0),
      band_end_(kMelBands, 0) {
    for (std::size_t j = 0; j < kMelWindow; ++j) {
        // Dividing by 399, the last index, makes the window symmetric, with zero at both ends.
        const double angle = 2.0 * std::numbers::pi * static_cast<double>(j) / 399.0;
        window_[j] = static_cast<float>(0.5 * (1.0 - std::cos(angle)));
    }

    unsigned bits = 0;
    while ((std::size_t{1} << bits) < kFftSize) ++bits;
    for (unsigned i = 0; i < kFftSize; ++i) {
        unsigned r = 0;
        // Mirrors the index bits; with 9 bits, 1 becomes 256 and 3 becomes 384.
        for (unsigned b = 0; b < bits; ++b) r |= ((i >> b) & 1u) << (bits - 1 - b);
        bit_reverse_[i] = r;
    }

    // Twiddles e^(-2 pi i k / L) for k < L/2 of every stage L = 2, 4, ..., 512,
    // computed in float64 and rounded once.
    for (std::size_t len = 2; len <= kFftSize; len *= 2) {
        // Stages are stored back to back, so the stage of length len starts at offset len / 2 - 1.
        // fft_split walks the same layout.
        for (std::size_t k = 0; k < len / 2; ++k) {
            const double angle = -2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(len);
            twiddle_re_.push_back(static_cast<float>(std::cos(angle)));
            twiddle_im_.push_back(static_cast<float>(std::sin(angle)));
        }
    }

    const std::vector<float> hz = slaney_mel_points_hz();
    for (std::size_t m = 0; m < kMelBands; ++m) {
        const float lo = hz[m];
        const float c = hz[m + 1];
        const float hi = hz[m + 2];
        // Gives each triangle unit area in Hz, so wide bands do not gain energy from their width
        // alone.
        const float scale = 2.0f / (hi - lo);
        std::size_t first = kFftBins;
        std::size_t end = 0;
        for (std::size_t k = 0; k < kFftBins; ++k) {
            // Bins lie 31.25 Hz apart. Band 0 spans about 0 to 46.8 Hz, so only bin 1 has weight,
            // about 0.028, and its range is 1 to 2.
            const float f = static_cast<float>(k) * 16000.0f / 512.0f;
            float weight = 0.0f;
            if (lo <= f && f < c) {
                weight = scale * (f - lo) / (c - lo);
            } else if (c <= f && f <= hi) {
                weight = scale * (hi - f) / (hi - c);
            }
            bank_[m * kFftBins + k] = weight;
            if (weight != 0.0f) {
                if (first == kFftBins) first = k;
                end = k + 1;
            }
        }
        // A band that touches no bin gets the empty range 0 to 0.
        band_first_[m] = first == kFftBins ? 0 : first;
        band_end_[m] = end;
    }
}

std::span<const float> MelFrontEnd::filter(std::size_t band) const {
    return std::span<const float>(bank_).subspan(band * kFftBins, kFftBins);
}

void MelFrontEnd::fft(std::span<std::complex<float>, kFftSize> data) const {
    std::array<float, kFftSize> re{}, im{};
    for (std::size_t i = 0; i < kFftSize; ++i) {
        re[i] = data[i].real();
        im[i] = data[i].imag();
    }
    fft_split(re, im);
    for (std::size_t i = 0; i < kFftSize; ++i) data[i] = {re[i], im[i]};
}

// In-place forward transform without scaling. Inputs are first put in bit-reversed order, then
// blocks of 2, 4 and so on up to 512 are merged.
void MelFrontEnd::fft_split(std::span<float, kFftSize> re, std::span<float, kFftSize> im) const {
    for (std::size_t i = 0; i < kFftSize; ++i) {
        const std::size_t r = bit_reverse_[i];
        // Swapping only when r > i handles each pair once; a second swap would undo the first.
        if (r > i) {
            std::swap(re[i], re[r]);
            std::swap(im[i], im[r]);
        }
    }
    std::size_t twiddle_base = 0;
    for (std::size_t len = 2; len <= kFftSize; len *= 2) {
        const std::size_t half = len / 2;
        const float* wr = twiddle_re_.data() + twiddle_base;
        const float* wi = twiddle_im_.data() + twiddle_base;
        for (std::size_t start = 0; start < kFftSize; start += len) {
            float* er = re.data() + start;
            float* ei = im.data() + start;
            float* orr = er + half;
            float* oi = ei + half;
            for (std::size_t k = 0; k < half; ++k) {
                // Written out so that the float32 rounding is exactly this.
                const float tr = wr[k] * orr[k] - wi[k] * oi[k];
                const float ti = wr[k] * oi[k] + wi[k] * orr[k];
                const float xr = er[k];
                const float xi = ei[k];
                orr[k] = xr - tr;
                oi[k] = xi - ti;
                er[k] = xr + tr;
                ei[k] = xi + ti;
            }
        }
        twiddle_base += half;
    }
}

// The out span must hold count * kMelBands values, one row per frame. Frame numbers count from the
// start of samples, and positions past its end read as zero.
void MelFrontEnd::frames(std::span<const float> samples, std::size_t first, std::size_t count,
                         std::span<float> out) const {
    const std::size_t n = samples.size();
    std::array<float, kFftSize> re{}, im{};
    std::array<float, kFftBins> power{};
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t t = first + i;
        // Both arrays still hold the previous frame's spectrum, so they must be cleared; the
        // samples fill only the middle of re.
        re.fill(0.0f);
        im.fill(0.0f);
        for (std::size_t j = 0; j < kMelWindow; ++j) {
            // Index into the padded signal: 256 zeros, the emphasised samples, 256 zeros.
            const std::size_t q = kMelHop * t + kWindowOffset + j;
            float value = 0.0f;
            // The first test must precede the subtraction, which would wrap around for positions
            // in the leading padding. In frame 0, j = 200 is the first to reach sample 0.
            if (q >= kPad && q - kPad < n) value = emphasised(samples, q - kPad);
            re[kWindowOffset + j] = value * window_[j];
        }
        fft_split(re, im);
        // Real input has a mirrored spectrum, so the upper bins add nothing new.
        for (std::size_t k = 0; k < kFftBins; ++k) power[k] = re[k] * re[k] + im[k] * im[k];
        float* row = out.data() + i * kMelBands;
        for (std::size_t m = 0; m < kMelBands; ++m) {
            // Bins outside a band's range carry weight zero; skipping them
            // leaves every finite sum unchanged.
            float energy = 0.0f;
            const float* weights = bank_.data() + m * kFftBins;
            for (std::size_t k = band_first_[m]; k < band_end_[m]; ++k) energy += weights[k] * power[k];
            row[m] = std::log(energy + kLogGuard);
        }
    }
}

MelFeatures streaming_features(std::span<const float> samples) {
    MelFeatures features;
    features.frames = streaming_frame_count(samples.size());
    if (features.frames == 0) return features;
    features.values.resize(features.frames * kMelBands);
    // The tables are rebuilt on each call; a caller with many recordings can keep one MelFrontEnd
    // and call frames itself.
    const MelFrontEnd front_end;
    front_end.frames(samples, 0, features.frames, features.values);
    return features;
}

}  // namespace kit::diar
