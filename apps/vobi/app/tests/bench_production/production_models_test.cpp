// The generators of the production-size models (`make bench-production`),
// run at tiny widths: the same code writes every bundle, llama-quantize
// makes the notes model, and the real vobi-app processes a call with them,
// so the large run cannot rot unseen.
#include "../processing/processing_fixture.hpp"

#include <vobi-core/records/meeting_utils.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <set>
#include <string>

namespace {

using namespace proctest;
namespace fs = std::filesystem;

// The generator's output for the whole binary: writing it takes seconds.
const fs::path& tiny_models() {
    static testkit::TempDir dir;
    static const fs::path out = [] {
        const fs::path folder = dir / "models";
        const auto run = testkit::run_python(
            {(testkit::source_dir() / "scripts/testmodels/make_production_models.py").string(), "--out",
             folder.string(), "--llama", testkit::llama_source_dir().parent_path().string(), "--scale", "tiny",
             "--threads", "2"});
        if (run.exit_code != 0) throw std::runtime_error("make_production_models.py failed: " + run.err);
        return folder;
    }();
    return out;
}

// Every file of the catalogue's three bundles, under its catalogue name.
TEST(ProductionModels, WriteEveryCatalogueFile) {
    const auto listing = nlohmann::json::parse(testkit::read_file(tiny_models() / "models.json"));
    EXPECT_EQ(listing.at("scale"), "tiny");
    const std::set<std::string> wanted{"parakeet-ultra-onnx/config.json",
                                       "parakeet-ultra-onnx/nemo128.onnx",
                                       "parakeet-ultra-onnx/encoder-model.int8.onnx",
                                       "parakeet-ultra-onnx/decoder_joint-model.int8.onnx",
                                       "parakeet-ultra-onnx/vocab.txt",
                                       "vobi-voices-onnx/Segmentation.onnx",
                                       "vobi-voices-onnx/FBank.onnx",
                                       "vobi-voices-onnx/Embedding.onnx",
                                       "vobi-voices-onnx/EmbeddingTrunk.int8.onnx",
                                       "vobi-voices-onnx/PldaRho.onnx",
                                       "vobi-voices-onnx/plda-parameters.json",
                                       "vobi-voices-onnx/Nemotron3Diarizer_fast128.int8.onnx",
                                       "vobi-voices-onnx/learnable_sil_emb.bin",
                                       "gemma-4-e4b-it-gguf/gemma-4-E4B-it-Q4_K_M.gguf"};
    std::set<std::string> listed;
    for (const auto& [name, file] : listing.at("files").items()) {
        listed.insert(name);
        EXPECT_EQ(file.at("bytes").get<std::uintmax_t>(), fs::file_size(tiny_models() / name)) << name;
    }
    EXPECT_EQ(listed, wanted);
    EXPECT_EQ(fs::file_size(tiny_models() / "vobi-voices-onnx/learnable_sil_emb.bin"), 2048u);
}

// The real processing child over a call with every generated model: the
// sessions open and run, the diarizers hear the two voices, words appear
// only where someone speaks, and the gemma4 notes model writes notes.
TEST(ProductionModels, ProcessACallEndToEnd) {
    InstallOptions setup;
    setup.bundles = tiny_models();
    Installation inst(setup);
    const auto& call = two_speaker_call();
    MeetingFiles files;
    files.mic = call.mic;
    files.others = call.others;
    files.context = two_speaker_context();
    const std::string id = inst.add_meeting(files);

    const AppRun run = inst.process(id);
    ASSERT_EQ(run.status, 0) << run.err;
    const auto m = inst.meeting(id);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->status, vobi::MeetingStatus::ready);
    ASSERT_TRUE(m->timings);
    for (const char* stage : {"words", "nemotron", "vbx", "notes", "total"})
        EXPECT_TRUE(m->timings->contains(stage)) << stage;
    ASSERT_TRUE(m->notes);

    const auto turns = m->turns.value_or(std::vector<vobi::Turn>{});
    ASSERT_FALSE(turns.empty());
    std::set<std::string> others;
    for (const auto& turn : turns) {
        // Sound: the others from 0.5 to 15.5 s, the microphone from 16.5 s.
        if (turn.speaker == "Me") {
            EXPECT_GE(turn.start, 16.0) << turn.text;
        } else {
            EXPECT_LE(turn.end, 16.0) << turn.text;
            others.insert(turn.speaker);
        }
    }
    EXPECT_EQ(others.size(), 2u);
}

}  // namespace
