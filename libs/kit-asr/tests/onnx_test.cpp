// The ONNX Runtime layer on real sessions of generated graphs.
#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

#include "asr_fixture.hpp"
#include "kit-asr/onnx.hpp"

#include <dirent.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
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
    // The shared pool of one thread is the calling thread alone: whatever
    // else runs is the runtime's own.
    ASSERT_TRUE(onnx::set_thread_budget(1));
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

namespace {

// Runs this program's test `helper` in a child with `env` added and returns
// its standard output.
std::string child_output(const std::string& helper, const std::map<std::string, std::string>& env) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    kit::process::Command child{.program = self, .args = {"--gtest_filter=" + helper}};
    for (const auto& [key, value] : env) child.env[key] = value;
    child.stdout_mode = kit::process::Stdio::pipe;
    auto started = kit::process::spawn(child);
    if (!started) return "spawn: " + started.error().message;
    auto out = started->take_stdout()->read_to_end();
    auto status = started->wait();
    if (!out || !status || !status->success()) return "child failed: " + (out ? *out : std::string());
    return *out;
}

}  // namespace

// The speech model's three sessions and one more, each of which would start
// a pool of the machine's size of its own, recognise on the one budget. The
// pool's threads live as long as the runtime, so the count taken with the
// sessions open is the count while they run.
TEST(OnnxHelper, ChildRecognisesOnItsBudget) {
    const char* budget = std::getenv("KIT_ASR_TEST_BUDGET");
    if (budget == nullptr) GTEST_SKIP() << "helper of the thread budget test";
    ASSERT_TRUE(onnx::set_thread_budget(static_cast<unsigned>(std::atoi(budget))));
    const asrtest::Bundle bundle;
    auto model = bundle.load();
    asrtest::Script script(16000 * 4);
    script.token(3, asrtest::kHel, 1).token(4, asrtest::kLo, 1);
    auto words = kit::asr::greedy_decode(model, script.pcm);
    ASSERT_TRUE(words) << words.error();
    auto other = onnx::Session::from_file(affine());
    ASSERT_TRUE(other) << other.error();
    const std::array<float, 4> input{0, 1, 2, 3};
    const std::array<int64_t, 2> shape{1, 4};
    auto view = onnx::tensor_view<float>(input, shape);
    ASSERT_TRUE(view) << view.error();
    const char* in[] = {"x"};
    const char* out[] = {"y"};
    ASSERT_TRUE(other->run(in, std::span<const Ort::Value>(&*view, 1), out));
    // Too late now: the runtime runs on the pool it made.
    EXPECT_FALSE(onnx::set_thread_budget(64));
    std::printf("threads=%zu budget=%u\n", thread_count(), onnx::thread_budget());
}

TEST(Onnx, AllSessionsShareOneBudgetOfThreads) {
    for (const int budget : {1, 3, 6}) {
        const std::string out =
            child_output("OnnxHelper.ChildRecognisesOnItsBudget", {{"KIT_ASR_TEST_BUDGET", std::to_string(budget)}});
        unsigned threads = 0;
        unsigned reported = 0;
        const auto at = out.find("threads=");
        ASSERT_NE(at, std::string::npos) << out;
        ASSERT_EQ(std::sscanf(out.c_str() + at, "threads=%u budget=%u", &threads, &reported), 2) << out;
        EXPECT_EQ(reported, static_cast<unsigned>(budget));
        // The budget (the main thread among it) and the speech model's idle
        // thread; one more for whatever the runtime keeps for itself.
        EXPECT_LE(threads, static_cast<unsigned>(budget) + 2) << "budget " << budget;
        EXPECT_GE(threads, static_cast<unsigned>(budget)) << "budget " << budget;
    }
}
