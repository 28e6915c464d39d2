// Loading the diarization model set from a folder of generated models.
#include "kit-diar/models.hpp"

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

#include <filesystem>

using namespace kit::diar;

namespace {

// Base64 of the float32 values 1.0, -2.5 and 0.125.
constexpr const char* kPsiBase64 = "AACAPwAAIMAAAAA+";

// data is pasted in as raw JSON, so callers bring their own quotes and can also pass a number. The
// shape stays [3] whatever the data holds, and the table below still expects two values to be
// accepted, so the count comes from the bytes and not from the shape.
std::string plda_json(const std::string& data) {
    return R"({"version": 1, "tensors": {"psi": {"shape": [3], "data_base64": )" + data + "}}}";
}

// A complete set without the optional streaming model. Each test builds its own and then removes
// or replaces single files, so one fault is seen at a time.
struct SetFolder {
    testkit::TempDir dir;
    SetFolder() {
        // One small graph stands in for three models, since these tests need files that load and
        // run, not real diarization output.
        const auto models = testkit::test_models_dir();
        for (const char* name : {"Segmentation.onnx", "FBank.onnx", "PldaRho.onnx"})
            std::filesystem::copy_file(models / "affine.onnx", dir / name);
        std::filesystem::copy_file(models / "diar-embedding.onnx", dir / "Embedding.onnx");
        testkit::write_file(dir / "plda-parameters.json", plda_json(std::string("\"") + kPsiBase64 + "\""));
    }
    std::string path(const char* name) const { return (dir / name).string(); }
};

// Success becomes the word "loaded", so a load that should have failed shows up as a plain text
// mismatch and error() is not read from a result that holds a value.
std::string load_error(const std::filesystem::path& folder) {
    auto models = load_diarization_models(folder, 1u);
    return models ? std::string("loaded") : diarization_error_text(models.error());
}

}  // namespace

TEST(ModelSet, LoadsWithoutStreamingModelAndCutsTheEmbedding) {
    SetFolder folder;
    auto models = load_diarization_models(folder.dir.path(), 1u);
    ASSERT_TRUE(models) << diarization_error_text(models.error());
    // The embedding graph is split at this tensor: the trunk ends in it and the head takes it as
    // input next to the weights, so the three expectations on the name must agree.
    EXPECT_EQ(models->cut_tensor, "trunk_features");
    EXPECT_EQ(models->psi, (std::vector<double>{1.0, -2.5, 0.125}));
    EXPECT_FALSE(models->streaming.has_value());
    EXPECT_EQ(models->trunk.output_names(), std::vector<std::string>{"trunk_features"});
    EXPECT_EQ(models->head.input_names(), (std::vector<std::string>{"trunk_features", "weights"}));

    // A run through the lock returns shape and data.
    const std::vector<float> x{0.0f, 1.0f, 2.0f, 3.0f};
    // The input holds a span over x, not a copy made here, so x has to outlive the runs below.
    const std::vector<TensorInput> inputs{{"x", {1, 4}, std::span<const float>(x)}};
    auto out = run_model_session(models->rho, inputs, "row_sum");
    ASSERT_TRUE(out);
    EXPECT_EQ(out->shape, std::vector<std::int64_t>{1});
    EXPECT_EQ(out->data, std::vector<float>{16.0f});
    // An unknown output name comes back as a runtime error, and the session can be used again
    // afterwards.
    auto missing = run_model_session(models->rho, inputs, "no_such_output");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, DiarizationError::Kind::runtime);
    // A buffer that does not fit its shape names the input; the session stays usable.
    const std::vector<TensorInput> unfit{{"x", {2, 4}, std::span<const float>(x)}};
    // Shape {2, 4} asks for 8 values while the buffer has 4.
    auto refused = run_model_session(models->rho, unfit, "row_sum");
    ASSERT_FALSE(refused);
    EXPECT_EQ(diarization_error_text(refused.error()), "ONNX Runtime: input x: tensor shape holds 8 values, buffer 4");
    EXPECT_FALSE(models->rho.broken());
    // Once marked, the session refuses even the inputs that gave 16 above. The mark belongs to one
    // session: fbank, loaded from a copy of the same graph, still runs.
    models->rho.mark_broken();
    EXPECT_EQ(diarization_error_text(run_model_session(models->rho, inputs, "row_sum").error()),
              "a model session panicked");
    // Other sessions are unaffected.
    EXPECT_TRUE(run_model_session(models->fbank, inputs, "row_sum"));
}

// The streaming model is optional, but once its file is present the silence embedding is required
// too. The first load therefore fails on the missing .bin file, and the second succeeds when it
// has been written.
TEST(ModelSet, StreamingModelLoadsWhenPresentAndItsFailureFailsTheSet) {
    SetFolder folder;
    std::filesystem::copy_file(testkit::test_models_dir() / "diar-streaming.onnx",
                               folder.dir / "Nemotron3Diarizer_fast128.onnx");
    // The expected text is built from the same error code, so the test does not depend on the
    // platform's wording.
    EXPECT_EQ(load_error(folder.dir.path()),
              diarization_error_text(DiarizationError::file(
                  folder.path("learnable_sil_emb.bin"), std::make_error_code(std::errc::no_such_file_or_directory))));
    // 2048 bytes are 512 float32 values, and zero bytes read as 0.0.
    testkit::write_file(folder.dir / "learnable_sil_emb.bin", std::string(2048, '\0'));
    auto models = load_diarization_models(folder.dir.path(), 1u);
    ASSERT_TRUE(models) << diarization_error_text(models.error());
    ASSERT_TRUE(models->streaming.has_value());
    EXPECT_EQ(models->streaming->silence_embedding, std::vector<float>(512, 0.0f));
}

TEST(ModelSet, MissingAndBrokenFilesNameTheirPaths) {
    {
        SetFolder folder;
        std::filesystem::remove(folder.dir / "Segmentation.onnx");
        // A directory under the model's name exists but is not a file, and it must be reported as
        // missing just like an absent path.
        std::filesystem::create_directory(folder.dir / "Segmentation.onnx");
        EXPECT_EQ(load_error(folder.dir.path()), "model file missing: " + folder.path("Segmentation.onnx"));
    }
    for (const char* name : {"Embedding.onnx", "FBank.onnx", "PldaRho.onnx"}) {
        SetFolder folder;
        std::filesystem::remove(folder.dir / name);
        EXPECT_EQ(load_error(folder.dir.path()), "model file missing: " + folder.path(name)) << name;
    }
    {
        SetFolder folder;
        // copy_file without options fails when the target exists, so the old model has to go
        // first.
        std::filesystem::remove(folder.dir / "Embedding.onnx");
        std::filesystem::copy_file(testkit::test_models_dir() / "diar-embedding-two_boundaries.onnx",
                                   folder.dir / "Embedding.onnx");
        EXPECT_EQ(load_error(folder.dir.path()),
                  folder.path("Embedding.onnx") + ": not the graph kit-diar cuts in two");
    }
    {
        // A trunk replacement that is present but unreadable fails; no fallback to the cut trunk.
        SetFolder folder;
        // The valid Embedding.onnx is still in the folder, so a silent fallback would make this
        // load succeed.
        testkit::write_file(folder.dir / "EmbeddingTrunk.int8.onnx", "garbage");
        auto models = load_diarization_models(folder.dir.path(), 1u);
        ASSERT_FALSE(models);
        EXPECT_EQ(models.error().kind, DiarizationError::Kind::runtime);
        // The runtime's own message, without the speech recogniser's "<path>: ".
        EXPECT_NE(models.error().detail.rfind(folder.path("EmbeddingTrunk.int8.onnx") + ": ", 0), 0u)
            << models.error().detail;
        // The check above is a starts-with test: rfind from position 0 can only match at the
        // start. An empty detail would pass it, so that case is ruled out separately.
        EXPECT_FALSE(models.error().detail.empty());
    }
    {
        SetFolder folder;
        // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is not a continuation byte. The rest is
        // well-formed JSON, so only the encoding can be at fault.
        testkit::write_file(folder.dir / "plda-parameters.json", "{\"x\": \"\xC3\x28\"}");
        EXPECT_EQ(load_error(folder.dir.path()),
                  folder.path("plda-parameters.json") + ": stream did not contain valid UTF-8");
    }
    {
        SetFolder folder;
        // Unlike the model files, a missing parameter file is reported as a file error with the
        // system's reason.
        std::filesystem::remove(folder.dir / "plda-parameters.json");
        EXPECT_EQ(load_error(folder.dir.path()), diarization_error_text(DiarizationError::file(
                                                     folder.path("plda-parameters.json"),
                                                     std::make_error_code(std::errc::no_such_file_or_directory))));
    }
}

TEST(PldaPsi, TableOfParameterFiles) {
    struct Case {
        std::string json;
        std::string result;  // error text, or "ok:<count>"
    };
    // Line feeds, carriage returns and spaces inside the text are skipped, while a tab or the
    // URL-safe "-" is refused. Surplus padding is ignored. The decoded length must be a non-zero
    // multiple of 4: 10 characters give 6 + 1 = 7 bytes and fail, 11 give 6 + 2 = 8 and make two
    // floats. A value of the wrong JSON type is reported the same way as an absent one.
    const std::vector<Case> cases{
        {plda_json(std::string("\"") + kPsiBase64 + "\""), "ok:3"},
        {plda_json("\"AACA\\nPwAA\\r\\nIMAA AAA+==\""), "ok:3"},
        {plda_json("\"AACAPwAAIMAAAAA+==\""), "ok:3"},
        {plda_json("12"), "PLDA parameters: no tensors.psi.data_base64"},
        {R"({"tensors": {"psi": 5}})", "PLDA parameters: no tensors.psi.data_base64"},
        {R"({"tensors": []})", "PLDA parameters: no tensors.psi.data_base64"},
        {R"([1, 2])", "PLDA parameters: no tensors.psi.data_base64"},
        {plda_json("\"AAAA\""), "PLDA parameters: psi has 3 bytes"},
        {plda_json("\"\""), "PLDA parameters: psi has 0 bytes"},
        {plda_json("\"AACAPwAA\\tIMAAAAA+\""), "PLDA parameters: psi is not base64"},
        {plda_json("\"AACAP-AA\""), "PLDA parameters: psi is not base64"},
        // A short last group keeps its whole bytes: 2 characters give 1, 3 give 2,
        // so two floats (8 bytes) in padded base64 decode, and 1 leftover
        // character adds nothing.
        {plda_json("\"AACAPwAAIM\""), "PLDA parameters: psi has 7 bytes"},
        {plda_json("\"AACAPwAAIMA=\""), "ok:2"},
        {plda_json("\"AACAPwAAIMA\""), "ok:2"},
        {plda_json("\"AACAPwAAIMAAAAA+A\""), "ok:3"},
        {plda_json("\"AACAPwAAIMAAAAA+AA\""), "PLDA parameters: psi has 13 bytes"},
    };
    for (const auto& c : cases) {
        const auto psi = parse_plda_psi(c.json);
        // The count alone is compared here; the decoded values are checked at the end of the test.
        const std::string got = psi ? "ok:" + std::to_string(psi->size()) : diarization_error_text(psi.error());
        EXPECT_EQ(got, c.result) << c.json;
    }
    const auto broken = parse_plda_psi("{not json");
    ASSERT_FALSE(broken);
    // Text that is not JSON is a parameter error; only its kind is fixed here, not its wording.
    EXPECT_EQ(broken.error().kind, DiarizationError::Kind::parameter);
    // The line feed comes after 8 characters, which is 6 bytes and so the middle of the second
    // float. Skipping it must not disturb the byte position, or the values would shift.
    EXPECT_EQ(*parse_plda_psi(plda_json("\"AACAPwAA\\nIMAAAAA+\"")), (std::vector<double>{1.0, -2.5, 0.125}));
}
