// The engine bridge on real files and a stand-in engine: readiness of the
// catalogue models, samples read back, and the five engine runs.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

#include "stand_ins.hpp"
#include "vobi-window/engine_bridge.hpp"
#include "vobi-window/engine_runs.hpp"

namespace fs = std::filesystem;
using namespace vobi;
using namespace vobi::window;

namespace {

// A file of `size` bytes that takes no room (only sizes are ever read).
void sized_file(const fs::path& path, std::uint64_t size) {
    fs::create_directories(path.parent_path());
    // Truncating on open lets a test call this again for the same path with another size.
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    // A fatal check in a helper leaves only the helper; the test that called it goes on, already
    // marked as failed.
    ASSERT_GE(fd, 0);
    // Growing an empty file this way leaves a hole, so its size is right without a byte being
    // written.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
}

// Every catalogue file complete except those `skip` says otherwise.
void lay_models(const fs::path& support, const std::function<bool(const CatalogueFile&)>& complete) {
    for (const CatalogueModel* row : core_bundles()) {
        for (const CatalogueFile& file : row->files) {
            // The predicate returns true for a file that is to be there, laid with exactly its
            // catalogue size, as any other size is no complete file.
            if (complete(file)) sized_file(support / "Models" / row->id / file.name, file.size);
        }
    }
}

TEST(Readiness, CompleteFilesPartsAndWrongSizes) {
    testkit::TempDir support;
    EXPECT_EQ(model_store_root(support.path()), support / "Tarnwick");
    // With nothing laid yet the models are not ready, at 0 percent.
    EXPECT_EQ(catalogue_models_readiness(support.path()), (ModelReadiness{false, 0}));

    const CatalogueFile& gguf = catalogue_model(NotesTier::fast).files.front();
    // Leaves out one file by name, the first of the fast notes model; the test then brings it in
    // step by step.
    lay_models(support.path(), [&](const CatalogueFile& f) { return f.name != gguf.name; });
    // The speech and speaker bytes over the bytes of all three rows.
    EXPECT_EQ(catalogue_models_readiness(support.path()), (ModelReadiness{false, 16}));

    const fs::path gguf_path = support / "Models" / catalogue_model(NotesTier::fast).id / gguf.name;
    fs::path part = gguf_path;
    part += ".part";
    // The part is given twice the file's size. Held to that size it makes up all the missing
    // bytes, yet the answer is 99: 100 is kept for models that are ready.
    sized_file(part, gguf.size * 2);  // a part never counts past its file's size
    EXPECT_EQ(catalogue_models_readiness(support.path()), (ModelReadiness{false, 99}));
    sized_file(gguf_path, gguf.size - 1);  // the wrong size is no progress; the part still counts
    EXPECT_EQ(catalogue_models_readiness(support.path()), (ModelReadiness{false, 99}));
    // Taking the part away shows what the file one byte short was worth: back at 16, it added
    // nothing.
    fs::remove(part);
    EXPECT_EQ(catalogue_models_readiness(support.path()), (ModelReadiness{false, 16}));
    // The last fetch stopped and said why: failed, while not ready only.
    testkit::write_file(support / "voice-models-failed", "fast.gguf: the model host could not be reached (curl-6)\n");
    EXPECT_EQ(catalogue_models_readiness(support.path()), (ModelReadiness{false, 16, true}));
    // The right size makes the model ready even with the failure note still on disk, and then
    // failed is no longer reported. The 10 bytes of the part beside it must not push the progress
    // past 100.
    sized_file(gguf_path, gguf.size);
    sized_file(part, 10);  // a complete file with its part still beside it
    EXPECT_EQ(catalogue_models_readiness(support.path()), (ModelReadiness{true, 100}));
}

TEST(Samples, SixteenBitLittleEndianAnOddByteIgnored) {
    testkit::TempDir dir;
    // The length is given because the text begins with a zero byte, where a plain C string would
    // end. The pairs are 0x8000, or -32768, then 0x7fff, or 32767, and 0x0001, each divided by
    // 32768. The seventh byte has no partner and is dropped.
    testkit::write_file(dir / "a.pcm", std::string("\x00\x80\xff\x7f\x01\x00\x07", 7));
    EXPECT_EQ(read_pcm_samples(dir / "a.pcm"), (std::vector<float>{-1.0f, 32767.0f / 32768.0f, 1.0f / 32768.0f}));
    // 0x4000 is 16384, half of 32768; the third byte is dropped.
    testkit::write_file(dir / "b.pcm", std::string("\x00\x40\x09", 3));
    EXPECT_EQ(read_pcm_samples(dir / "b.pcm"), (std::vector<float>{0.5f}));
    // A missing file gives no samples and no error.
    EXPECT_TRUE(read_pcm_samples(dir / "missing.pcm").empty());
}

TEST(UpdateCheck, TheEnginesReportRead) {
    struct Case {
        std::string out;
        // Empty means that the text must be refused, with an error ending in the words below.
        std::optional<UpdateCheck> want;
        std::string error;
    };
    // JSON that parses is never refused here: where current is missing or is no string it becomes
    // 0.2.5, and an available that is no string counts as none. Only text that is not one whole
    // JSON value fails, such as a second line after the object.
    const Case cases[] = {
        {R"({"current":"0.3.0"})", UpdateCheck{"0.3.0", std::nullopt}, ""},
        {" {\"current\":\"0.3.0\",\"available\":\"0.4.1\"}\n", UpdateCheck{"0.3.0", "0.4.1"}, ""},
        {R"({"current":"0.3.0","available":null})", UpdateCheck{"0.3.0", std::nullopt}, ""},
        {"[]", UpdateCheck{"0.2.5", std::nullopt}, ""},
        {R"({"current":3,"available":4})", UpdateCheck{"0.2.5", std::nullopt}, ""},
        {"{\"current\":\"0.3.0\"}\nthen more", std::nullopt, "at line 2 column 1"},
        {"", std::nullopt, "at line 1 column 1"},
    };
    for (const Case& c : cases) {
        const auto got = read_update_check(c.out);
        if (c.want) {
            // Stops before the report is read from a result that holds an error.
            ASSERT_TRUE(got) << c.out << ": " << got.error();
            EXPECT_EQ(*got, *c.want) << c.out;
        } else {
            ASSERT_FALSE(got) << c.out;
            // Only the position at the end is compared, which leaves the parser free in how it
            // words the rest.
            EXPECT_TRUE(got.error().ends_with(c.error)) << got.error();
        }
    }
}

TEST(ChildErrors, TrimmedLossyOrTheFallback) {
    // The blank lines around a child's error go, and one of nothing but whitespace gives way to
    // the fallback. Each byte that is not UTF-8 turns into U+FFFD, written ef bf bd, so two bad
    // bytes give two of them.
    EXPECT_EQ(child_error_text("vobi-app: no such meeting\n", "ask failed"), "vobi-app: no such meeting");
    EXPECT_EQ(child_error_text(" \n\t \n", "rewrite failed"), "rewrite failed");
    EXPECT_EQ(child_error_text("bad \xff\xfe bytes", "x"), "bad \xef\xbf\xbd\xef\xbf\xbd bytes");
}

struct EngineRuns : testing::Test {
    stand_in::Tools tools;
    testkit::TempDir support;
    testkit::ScopedEnv env;
    void SetUp() override {
        env.set("PATH", tools.path());
        env.set("VOBI_HOME", std::nullopt);
    }
};

TEST_F(EngineRuns, ArgumentsEnvironmentAndWhatTheChildLeaves) {
    // The whitespace around the answer is to be trimmed.
    tools.answer("vobi-app", "\n  The answer.  \n\n");
    auto answer = run_ask("2024-05-01-a", "custom", "", support.path());
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, "The answer.");
    // The record puts each argument in brackets. The empty question shows as an empty pair, so it
    // is passed on as an argument and not left out.
    EXPECT_EQ(tools.runs("vobi-app").back(),
              "vobi-app [--ask] [2024-05-01-a] [custom] [] VOBI_HOME=" + support.path().string());
    EXPECT_EQ(tools.stdin_of("vobi-app"), "") << "stdin is the null device";

    tools.answer("vobi-app", "\n\n");
    // Blank output from a run that succeeded is an empty answer, not a failure.
    EXPECT_EQ(run_ask("a", "summary", "", support.path()), "");

    // A non-zero exit makes the run an error: the text on stdout is dropped and the trimmed stderr
    // becomes the message. If that is blank, as in the next answer, each run has its own fallback.
    tools.answer("vobi-app", "ignored", 2, "vobi-app: rewrite: no notes model\n");
    EXPECT_EQ(run_rewrite("a", "concise", support.path()),
              std::unexpected(std::string("vobi-app: rewrite: no notes model")));
    EXPECT_EQ(tools.runs("vobi-app").back(), "vobi-app [--rewrite] [a] [concise] VOBI_HOME=" + support.path().string());
    tools.answer("vobi-app", "", 2, "  \n ");
    EXPECT_EQ(run_rewrite("a", "concise", support.path()), std::unexpected(std::string("rewrite failed")));
    EXPECT_EQ(run_ask("a", "x", "q", support.path()), std::unexpected(std::string("ask failed")));
    tools.answer("vobi-app", "whatever");
    // The output of a rewrite is not looked at; a zero exit is enough.
    EXPECT_TRUE(run_rewrite("a", "auto", support.path()));

    // The exit code is judged before the output, so a well-formed report from a failed check still
    // gives an error.
    tools.answer("vobi-app", R"({"current":"0.2.6","available":"0.3.0"})", 1);
    EXPECT_EQ(run_check_update(support.path()), std::unexpected(std::string("check failed")));
    tools.answer("vobi-app", R"({"current":"0.2.6","available":"0.3.0"})");
    EXPECT_EQ(run_check_update(support.path()), (UpdateCheck{"0.2.6", "0.3.0"}));

    // Exit code 3 is an answer and not a failure here: the run succeeds with false, where 0 gives
    // true.
    tools.answer("vobi-app", "", 3);
    EXPECT_EQ(run_apply_update(support.path()), false);
    tools.answer("vobi-app", "");
    EXPECT_EQ(run_apply_update(support.path()), true);
    EXPECT_EQ(tools.runs("vobi-app").back(), "vobi-app [--apply-update] VOBI_HOME=" + support.path().string());
}

TEST_F(EngineRuns, NoEngineAnywhere) {
    fs::remove(tools.bin() / "vobi-app");
    run_models(support.path());  // ignored
    // The four runs that report back all give the system's text for a missing file, not their own
    // fallbacks, which are for a child that ran and failed.
    for (const auto& failure :
         {run_ask("a", "r", "q", support.path()).error(), run_rewrite("a", "t", support.path()).error(),
          run_check_update(support.path()).error(), run_apply_update(support.path()).error()}) {
        EXPECT_EQ(failure, "No such file or directory");
    }
}

TEST_F(EngineRuns, ModelsStartedAndLetGo) {
    tools.install("vobi-app");
    // The pipe must exist before the child starts, as that is where the child looks for it.
    ASSERT_EQ(::mkfifo((tools.bin() / "vobi-app.fifo").c_str(), 0600), 0);
    // This has to return without waiting for the child. Opening a pipe for writing blocks until
    // someone opens it for reading, which happens only in the next statement, so waiting here
    // would hang the test.
    run_models(support.path());
    // The child says it ran through the pipe; opening it waits for the child.
    EXPECT_EQ(testkit::read_file(tools.bin() / "vobi-app.fifo"),
              "vobi-app [--models] VOBI_HOME=" + support.path().string() + "\n");
}

}  // namespace
