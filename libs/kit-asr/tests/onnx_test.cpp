// The ONNX Runtime layer on real sessions of generated graphs.
#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

#include "kit-asr/onnx.hpp"

#include <dirent.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <kit-process/process.hpp>

namespace onnx = kit::asr::onnx;

namespace {

std::filesystem::path affine() { return testkit::test_models_dir() / "affine.onnx"; }

std::size_t thread_count() {
    std::size_t n = 0;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (const dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ++n;
        ::closedir(d);
    }
    return n;
}

}  // namespace

TEST(Onnx, FileSessionNamesMetadataAndRunOverAView) {
    auto session = onnx::Session::from_file(
        affine(),
        {.optimization_level = 3, .intra_op_threads = 1, .config_entries = {{"session.x64quantprecision", "1"}}});
    ASSERT_TRUE(session) << session.error();
    EXPECT_EQ(session->input_names(), std::vector<std::string>{"x"});
    EXPECT_EQ(session->output_names(), (std::vector<std::string>{"y", "row_sum"}));
    EXPECT_EQ(session->metadata_value("kind"), "affine");
    EXPECT_EQ(session->metadata_value("width"), "4");
    EXPECT_FALSE(session->metadata_value("absent"));

    const std::array<float, 8> input{0, 1, 2, 3, -1, -1, -1, -1};
    const std::array<int64_t, 2> shape{2, 4};
    auto view = onnx::tensor_view<float>(input, shape);
    ASSERT_TRUE(view) << view.error();
    // A view: the runtime sees the caller's buffer itself.
    EXPECT_EQ(view->GetTensorData<float>(), input.data());

    const char* in[] = {"x"};
    const char* out[] = {"row_sum", "y"};
    auto outputs = session->run(in, std::span<const Ort::Value>(&*view, 1), out);
    ASSERT_TRUE(outputs) << outputs.error();
    auto sums = onnx::read_tensor<float>((*outputs)[0]);
    ASSERT_TRUE(sums) << sums.error();
    EXPECT_EQ(sums->shape, std::vector<int64_t>{2});
    EXPECT_FLOAT_EQ(sums->data[0], 16.0f);
    EXPECT_FLOAT_EQ(sums->data[1], -4.0f);
    // The wrong element type is an error, not a misread.
    auto wrong = onnx::read_tensor<int64_t>((*outputs)[1]);
    ASSERT_FALSE(wrong);
    EXPECT_NE(wrong.error().find("element type"), std::string::npos);
}

TEST(Onnx, SessionFromMemory) {
    const std::string bytes = testkit::read_file(affine());
    auto session = onnx::Session::from_memory(std::as_bytes(std::span(bytes.data(), bytes.size())));
    ASSERT_TRUE(session) << session.error();
    EXPECT_EQ(session->output_names().size(), 2u);
    auto junk = onnx::Session::from_memory(std::as_bytes(std::span("junk", 4)));
    EXPECT_FALSE(junk);
}

TEST(Onnx, FailuresAreTheRuntimesMessageNotAnException) {
    testkit::TempDir dir;
    testkit::write_file(dir / "junk.onnx", "not a model");
    for (const auto& path : {dir / "none.onnx", dir / "junk.onnx", dir.path()}) {
        auto session = onnx::Session::from_file(path);
        ASSERT_FALSE(session) << path;
        EXPECT_FALSE(session.error().empty()) << path;
    }

    // A run with an input the model does not have is the runtime's message.
    auto session = onnx::Session::from_file(affine());
    ASSERT_TRUE(session);
    const std::array<float, 4> input{};
    const std::array<int64_t, 2> shape{1, 4};
    auto view = onnx::tensor_view<float>(input, shape);
    const char* in[] = {"nope"};
    const char* out[] = {"y"};
    auto r = session->run(in, std::span<const Ort::Value>(&*view, 1), out);
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().empty());
}

TEST(Onnx, TensorViewChecksItsShape) {
    const std::array<int64_t, 3> data{1, 2, 3};
    const std::array<int64_t, 2> bad{2, 2};
    EXPECT_FALSE(onnx::tensor_view<int64_t>(data, bad));
    const std::array<int64_t, 1> negative{-3};
    EXPECT_FALSE(onnx::tensor_view<int64_t>(data, negative));
    const std::array<int64_t, 1> good{3};
    EXPECT_TRUE(onnx::tensor_view<int64_t>(data, good));
}

// The runtime's usage telemetry uploads from a thread of its own that
// outlives every session and races the process's exit. The child opens,
// runs and closes a session with the switch turned the other way in its
// environment, then counts its threads.
TEST(OnnxHelper, ChildCountsItsThreads) {
    if (std::getenv("KIT_ASR_TEST_THREAD_CHILD") == nullptr) GTEST_SKIP() << "helper of the telemetry test";
    {
        auto session =
            onnx::Session::from_file(affine(), {.optimization_level = {}, .intra_op_threads = 2, .config_entries = {}});
        ASSERT_TRUE(session) << session.error();
    }
    std::printf("threads=%zu telemetry=%s\n", thread_count(), std::getenv("ORT_DISABLE_TELEMETRY"));
}

TEST(Onnx, NoRuntimeThreadOutlivesTheSessions) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    kit::process::Command child{.program = self, .args = {"--gtest_filter=OnnxHelper.ChildCountsItsThreads"}};
    child.env["KIT_ASR_TEST_THREAD_CHILD"] = "1";
    child.env["ORT_DISABLE_TELEMETRY"] = "0";
    child.stdout_mode = kit::process::Stdio::pipe;
    auto started = kit::process::spawn(child);
    ASSERT_TRUE(started) << started.error().message;
    auto out = started->take_stdout()->read_to_end();
    auto status = started->wait();
    ASSERT_TRUE(out && status && status->success()) << (out ? *out : "");
    EXPECT_NE(out->find("threads=1 telemetry=1\n"), std::string::npos) << *out;
}
