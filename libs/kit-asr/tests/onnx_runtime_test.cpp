// The ONNX Runtime that the build links runs graphs that our generator writes:
// names, metadata and numbers come through as written.
#include <gtest/gtest.h>
#include <onnxruntime_cxx_api.h>
#include <testkit/testkit.hpp>

#include "kit-asr/onnx.hpp"

#include <array>
#include <string>

namespace {

// One environment serves all tests in this file and is created on first use.
// keep_runtime_offline() has to run before the Ort::Env is constructed, which is why both sit in
// the initialiser.
Ort::Env& env() {
    static Ort::Env instance = [] {
        kit::asr::onnx::keep_runtime_offline();
        return Ort::Env(ORT_LOGGING_LEVEL_ERROR, "kit-asr-test");
    }();
    return instance;
}

}  // namespace

TEST(OnnxRuntime, RunsAGeneratedGraphWithItsNamesAndMetadata) {
    testkit::TempDir dir;
    const auto model = dir / "affine.onnx";
    auto gen =
        testkit::run_python({(testkit::source_dir() / "scripts/testmodels/make_onnx.py").string(), "affine",
                             model.string(), "width=3", "scale=0.5", "bias=-2", "input=samples", "output=scaled"});
    // Without the generated file every later step would fail with a less telling error, so the
    // test stops here and shows the script's error output.
    ASSERT_EQ(gen.exit_code, 0) << gen.err;

    Ort::SessionOptions options;
    options.SetIntraOpNumThreads(1);
    Ort::Session session(env(), model.c_str(), options);

    Ort::AllocatorWithDefaultOptions allocator;
    ASSERT_EQ(session.GetInputCount(), 1u);
    ASSERT_EQ(session.GetOutputCount(), 2u);
    // The runtime hands back an owning pointer that is freed at the end of the statement; the
    // std::string copies the name before that.
    EXPECT_EQ(std::string(session.GetInputNameAllocated(0, allocator).get()), "samples");
    EXPECT_EQ(std::string(session.GetOutputNameAllocated(0, allocator).get()), "scaled");
    auto meta = session.GetModelMetadata();
    EXPECT_EQ(std::string(meta.LookupCustomMetadataMapAllocated("width", allocator).get()), "3");

    // Two rows of three. CreateTensor wraps this array without copying it, so it must stay alive
    // until Run has returned.
    std::array<float, 6> input{1.0f, 2.0f, 3.0f, -4.0f, 0.0f, 10.0f};
    std::array<int64_t, 2> shape{2, 3};
    auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    Ort::Value tensor = Ort::Value::CreateTensor<float>(memory, input.data(), input.size(), shape.data(), shape.size());
    const char* in_names[] = {"samples"};
    const char* out_names[] = {"scaled", "row_sum"};
    // Outputs come back in the order of out_names, not in the order of the graph.
    auto outputs = session.Run(Ort::RunOptions{nullptr}, in_names, &tensor, 1, out_names, 2);

    const float* scaled = outputs[0].GetTensorData<float>();
    // Each value is x * 0.5 - 2, so 1 gives -1.5 and 10 gives 3. Both rows add up to -3: -1.5 - 1
    // - 0.5 and -4 - 2 + 3.
    const std::array<float, 6> want{-1.5f, -1.0f, -0.5f, -4.0f, -2.0f, 3.0f};
    for (size_t i = 0; i < want.size(); ++i) EXPECT_FLOAT_EQ(scaled[i], want[i]) << i;
    const float* sums = outputs[1].GetTensorData<float>();
    EXPECT_FLOAT_EQ(sums[0], -3.0f);
    EXPECT_FLOAT_EQ(sums[1], -3.0f);
    // There is one sum per row, and the summed dimension is gone: the shape is {2}, not {2, 1}.
    EXPECT_EQ(outputs[1].GetTensorTypeAndShapeInfo().GetShape(), std::vector<int64_t>{2});
}

TEST(OnnxRuntime, BuildTimeModelIsPresent) {
    // The build writes affine.onnx with width 4, scale 2 and bias 1.
    Ort::Session session(env(), (testkit::test_models_dir() / "affine.onnx").c_str(), Ort::SessionOptions{});
    std::array<float, 4> input{0.0f, 1.0f, 2.0f, 3.0f};
    std::array<int64_t, 2> shape{1, 4};
    auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    Ort::Value tensor = Ort::Value::CreateTensor<float>(memory, input.data(), input.size(), shape.data(), shape.size());
    const char* in_names[] = {"x"};
    // Only the sum is requested, so it is outputs[0] here.
    const char* out_names[] = {"row_sum"};
    auto outputs = session.Run(Ort::RunOptions{nullptr}, in_names, &tensor, 1, out_names, 1);
    // 2x + 1 turns the inputs into 1, 3, 5 and 7, which add up to 16.
    EXPECT_FLOAT_EQ(outputs[0].GetTensorData<float>()[0], 16.0f);
}

TEST(OnnxRuntime, MissingOrCorruptModelIsAnError) {
    testkit::TempDir dir;
    testkit::write_file(dir / "junk.onnx", "not a model");
    // The C++ API reports failure by throwing from the constructor, both for a file that is no
    // model and for a path that does not exist.
    EXPECT_THROW(Ort::Session(env(), (dir / "junk.onnx").c_str(), Ort::SessionOptions{}), Ort::Exception);
    EXPECT_THROW(Ort::Session(env(), (dir / "none.onnx").c_str(), Ort::SessionOptions{}), Ort::Exception);
}
