#pragma once
// A tiny speech bundle made of the generated stand-in models, and PCM that
// scripts which token each encoder frame emits (see
// scripts/testmodels/recipes/asr_decoder_joint.py).

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

#include "kit-asr/asr.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace asrtest {

// Token ids of the test vocabulary; the blank is 39.
enum Tok : uint32_t {
    kUnk = 0,
    kHel = 1,
    kLo = 2,
    kWorld = 3,
    kThe = 4,
    kCat = 5,
    kS = 6,
    kBonjour = 7,
    kLe = 8,
    kChat = 9,
    kMir = 10,
    kKosmos = 11,
    kEte = 12,
    k42 = 13,
    kDot = 14,
    kDon = 15,
    kApos = 16,
    kT = 17,
    kZorblax = 18,
    kMarker = 19,
    kA = 20,
    kEst = 21,
    kIs = 22,
    kIci = 23,
    kHere = 24,
    kBlank = 39,
};

inline std::string vocab_text() {
    return "<unk> 0\n\xE2\x96\x81hel 1\nlo 2\n\xE2\x96\x81world 3\n\xE2\x96\x81the 4\n\xE2\x96\x81"
           "cat 5\ns 6\n"
           "\xE2\x96\x81"
           "bonjour 7\n\xE2\x96\x81le 8\n\xE2\x96\x81"
           "chat 9\n\xE2\x96\x81\xD0\xBC\xD0\xB8\xD1\x80 10\n"
           "\xE2\x96\x81\xCE\xBA\xCF\x8C\xCF\x83\xCE\xBC\xCE\xBF\xCF\x82 11\n\xE2\x96\x81\xC3\xA9t\xC3\xA9 12\n"
           "\xE2\x96\x81"
           "42 13\n. 14\n\xE2\x96\x81"
           "don 15\n' 16\nt 17\n\xE2\x96\x81zorblax 18\n\xE2\x96\x81 19\n"
           "\xE2\x96\x81"
           "a 20\n\xE2\x96\x81"
           "est 21\n\xE2\x96\x81is 22\n\xE2\x96\x81ici 23\n\xE2\x96\x81here 24\n"
           "<blk> 39\n";
}

inline std::filesystem::path model(const char* name) { return testkit::test_models_dir() / name; }

// Writes a bundle: vocab.txt, nemo128.onnx and the chosen encoder and
// decoder-joint files under the names given.
struct Bundle {
    testkit::TempDir dir;
    explicit Bundle(bool int8_joint_shifted = false) {
        testkit::write_file(dir / "vocab.txt", vocab_text());
        copy("asr-nemo128.onnx", "nemo128.onnx");
        copy("asr-encoder.onnx", "encoder-model.onnx");
        copy("asr-decoder-joint.onnx", "decoder_joint-model.onnx");
        if (int8_joint_shifted) copy("asr-decoder-joint-shift.onnx", "decoder_joint-model.int8.onnx");
    }
    void copy(const char* from, const char* to) {
        std::filesystem::copy_file(model(from), dir / to, std::filesystem::copy_options::overwrite_existing);
    }
    kit::asr::SpeechModel load(kit::asr::SpeechModelOptions options = {}) const {
        auto m = kit::asr::asr_load_model(dir.path(), options);
        EXPECT_TRUE(m) << m.error();
        return std::move(*m);
    }
};

// PCM whose encoder frame f emits token k with duration d.
struct Script {
    std::vector<float> pcm;
    explicit Script(size_t samples) : pcm(samples, 0.0f) {}
    Script& token(int64_t frame, uint32_t k, int d, float loud = 2.0f) {
        pcm.at(static_cast<size_t>(frame) * 1280 + k) = loud;
        pcm.at(static_cast<size_t>(frame) * 1280 + 120 + static_cast<size_t>(d)) = 1.0f;
        return *this;
    }
};

inline std::vector<std::string> texts(const std::vector<kit::asr::Word>& words) {
    std::vector<std::string> out;
    for (const auto& w : words) out.push_back(w.text);
    return out;
}

}  // namespace asrtest
