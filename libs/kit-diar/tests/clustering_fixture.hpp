#pragma once
// A clustering model set whose speakers follow the pitch of a tone, and
// tone tracks synthesized with sox.

#include "kit-diar/models.hpp"

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace kit::diar::testing {

// Base64 of `count` little-endian float32 ones.
inline std::string ones_base64(std::size_t count) {
    std::string bytes;
    for (std::size_t i = 0; i < count; ++i) {
        const float one = 1.0f;
        char raw[4];
        std::memcpy(raw, &one, 4);
        bytes.append(raw, 4);
    }
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        const auto b = [&](std::size_t k) { return k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u; };
        const unsigned v = (b(0) << 16) | (b(1) << 8) | b(2);
        for (std::size_t c = 0; c < 4; ++c) out += c <= n ? alphabet[(v >> (18 - 6 * c)) & 63] : '=';
    }
    return out;
}

// A model folder: Segmentation, FBank, Embedding, PldaRho and psi of ones.
struct ToneModelFolder {
    testkit::TempDir dir;
    explicit ToneModelFolder(std::size_t psi_values = 128) {
        const auto models = testkit::test_models_dir();
        std::filesystem::copy_file(models / "diar-segmentation.onnx", dir / "Segmentation.onnx");
        std::filesystem::copy_file(models / "diar-fbank.onnx", dir / "FBank.onnx");
        std::filesystem::copy_file(models / "diar-tone-embedding.onnx", dir / "Embedding.onnx");
        std::filesystem::copy_file(models / "diar-plda-rho.onnx", dir / "PldaRho.onnx");
        testkit::write_file(dir / "plda-parameters.json",
                            R"({"tensors": {"psi": {"data_base64": ")" + ones_base64(psi_values) + "\"}}}");
    }
    DiarizationModels load() const {
        auto models = load_diarization_models(dir.path(), 1u);
        EXPECT_TRUE(models) << diarization_error_text(models.error());
        return std::move(*models);
    }
};

// One piece of a track: a sine of `hz` (0 for digital silence).
struct Piece {
    double seconds;
    double hz;
};

// The pieces one after another, 16 kHz float samples; tones come from sox at
// amplitude 0.5.
inline std::vector<float> tone_track(const std::vector<Piece>& pieces) {
    testkit::TempDir dir;
    std::vector<float> out;
    for (const Piece& p : pieces) {
        const auto samples = static_cast<std::size_t>(p.seconds * 16000.0 + 0.5);
        if (p.hz == 0.0) {
            out.insert(out.end(), samples, 0.0f);
            continue;
        }
        const auto file = dir / "tone.f32";
        const auto result = testkit::run({"sox", "-n", "-r", "16000", "-c", "1", "-b", "32", "-e", "floating-point",
                                          "-t", "raw", file.string(), "synth", std::to_string(p.seconds), "sine",
                                          std::to_string(p.hz), "vol", "0.5"});
        EXPECT_EQ(result.exit_code, 0) << result.err;
        const std::string bytes = testkit::read_file(file);
        std::vector<float> tone(bytes.size() / 4);
        std::memcpy(tone.data(), bytes.data(), tone.size() * 4);
        tone.resize(samples, 0.0f);
        out.insert(out.end(), tone.begin(), tone.end());
    }
    return out;
}

inline constexpr double kLowHz = 310.0;
inline constexpr double kHighHz = 1730.0;

}  // namespace kit::diar::testing
