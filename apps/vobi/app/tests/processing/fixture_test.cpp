// The test installation itself: its bundles count as complete only by the
// test catalogue's sizes, and its recordings are heard as scripted by the
// real recogniser and both diarizers over the installed models.
#include "processing_fixture.hpp"

#include <kit-asr/asr.hpp>
#include <kit-fetch/store.hpp>
#include <vobi-cli/runner.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using namespace proctest;

kit::fetch::CatalogueModel listed_model(const Installation& inst, const std::string& id) {
    const auto doc = nlohmann::json::parse(testkit::read_file(inst.catalogue_file()));
    kit::fetch::CatalogueModel model{id, "", {}, std::nullopt};
    for (const auto& f : doc.at(id))
        model.files.push_back(
            {f.at("name").get<std::string>(), f.at("sha256").get<std::string>(), f.at("size").get<std::uint64_t>()});
    return model;
}

std::vector<std::string> texts(const std::vector<kit::asr::Word>& words) {
    std::vector<std::string> out;
    for (const auto& w : words) out.push_back(w.text);
    return out;
}

std::vector<std::string> texts(const std::vector<SpokenWord>& words) {
    std::vector<std::string> out;
    for (const auto& w : words) out.push_back(w.word);
    return out;
}

TEST(ProcessingFixture, BundlesAreCompleteByTheTestCatalogue) {
    Installation inst;
    for (const char* id : {"parakeet-ultra-onnx", "vobi-voices-onnx", "gemma-4-e4b-it-gguf"}) {
        const auto model = listed_model(inst, id);
        EXPECT_EQ(model.files.size(), inst.listed(id).size()) << id;
        EXPECT_TRUE(kit::fetch::bundle_complete(model, inst.bundle_dir(id))) << id;
        for (const auto& f : model.files) {
            auto hex = kit::fetch::file_sha256_hex(inst.bundle_dir(id) / f.name);
            ASSERT_TRUE(hex) << f.name;
            EXPECT_EQ(*hex, f.sha256) << f.name;
        }
    }
    EXPECT_EQ(listed_model(inst, "parakeet-ultra-onnx").files.size(), 5u);
    EXPECT_EQ(listed_model(inst, "vobi-voices-onnx").files.size(), 8u);

    // A shortened file listed with its full size leaves the bundle
    // incomplete; listed with its new size, complete again. The generated
    // model it was linked to is untouched.
    const auto size = std::filesystem::file_size(generated("asr-encoder.onnx"));
    inst.truncate_model("parakeet-ultra-onnx", "encoder-model.int8.onnx", 100, false);
    EXPECT_FALSE(
        kit::fetch::bundle_complete(listed_model(inst, "parakeet-ultra-onnx"), inst.bundle_dir("parakeet-ultra-onnx")));
    inst.truncate_model("parakeet-ultra-onnx", "encoder-model.int8.onnx", 50, true);
    EXPECT_TRUE(
        kit::fetch::bundle_complete(listed_model(inst, "parakeet-ultra-onnx"), inst.bundle_dir("parakeet-ultra-onnx")));
    EXPECT_EQ(std::filesystem::file_size(generated("asr-encoder.onnx")), size);

    // No notes model on disk: the catalogue does not list one either.
    Installation bare({.notes_model = ""});
    EXPECT_FALSE(std::filesystem::exists(bare.notes_model_file()));
    EXPECT_FALSE(nlohmann::json::parse(testkit::read_file(bare.catalogue_file())).contains("gemma-4-e4b-it-gguf"));
}

TEST(ProcessingFixture, TheCallIsHeardAsScripted) {
    Installation inst({.notes_model = ""});
    const auto& call = two_speaker_call();
    ASSERT_EQ(call.others.size(), 20u * 16000u);
    ASSERT_EQ(call.mic.size(), 20u * 16000u);

    auto model = kit::asr::asr_load_model(inst.bundle_dir("parakeet-ultra-onnx"), {});
    ASSERT_TRUE(model) << model.error();
    const std::vector<std::string> codes{"en"};
    auto others = vobi::transcribe_track(*model, call.others, std::nullopt, codes, {});
    ASSERT_TRUE(others) << others.error();
    auto expected = texts(call.first_words);
    for (const auto& w : texts(call.second_words)) expected.push_back(w);
    EXPECT_EQ(texts(*others), expected);
    ASSERT_FALSE(others->empty());
    EXPECT_NEAR(others->front().start, 1.0, 0.1);
    auto mic = vobi::transcribe_track(*model, call.mic, std::nullopt, codes, {});
    ASSERT_TRUE(mic) << mic.error();
    EXPECT_EQ(texts(*mic), texts(call.mic_words));

    vobi::Metrics metrics;
    auto runs = vobi::run_nemotron_diarizer(inst.bundle_dir("vobi-voices-onnx"), call.others,
                                            {.intra_op_threads = 1u, .expected_speakers = 2}, metrics);
    ASSERT_TRUE(runs) << runs.error();
    ASSERT_TRUE(runs->clustering);
    std::set<std::string> labels;
    for (const auto& s : runs->clustering->segments) labels.insert(s.label);
    EXPECT_EQ(labels.size(), 2u);
    ASSERT_FALSE(runs->clustering->segments.empty());
    // One voice until 7.5 s, the other from 8.5 s.
    const auto& segments = runs->clustering->segments;
    EXPECT_NEAR(segments.front().start, 0.5, 0.3);
    EXPECT_NEAR(segments.back().start, 8.5, 0.3);
    EXPECT_NE(segments.front().label, segments.back().label);
    // The streaming diarizer hears the same two spans.
    ASSERT_TRUE(metrics.contains("nemotron"));
    ASSERT_EQ(runs->streaming_segments.size(), 2u);
    EXPECT_NEAR(runs->streaming_segments[0].end, 7.5, 0.3);
    EXPECT_NEAR(runs->streaming_segments[1].start, 8.5, 0.3);
    EXPECT_NE(runs->streaming_segments[0].label, runs->streaming_segments[1].label);
}

// The real program takes the installed models as the catalogue's bundles
// (through the test catalogue, honoured because VOBI_HOME is set).
TEST(ProcessingFixture, TheProgramSeesTheModelsReady) {
    const auto ready = [](const Installation& inst) {
        const AppRun run = inst.run({"--status"});
        EXPECT_EQ(run.status, 0) << run.err;
        return nlohmann::json::parse(run.out).at("models").at("ready").get<bool>();
    };
    Installation inst;
    EXPECT_TRUE(ready(inst));
    inst.truncate_model("vobi-voices-onnx", "FBank.onnx", 10, false);
    EXPECT_FALSE(ready(inst));
    InstallOptions no_notes;
    no_notes.notes_model = "";
    EXPECT_FALSE(ready(Installation(no_notes)));
}

}  // namespace
