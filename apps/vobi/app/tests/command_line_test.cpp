// The command line as users and the window program meet it: the built
// vobi-app run as a child with a throw-away support folder.
#include "vobi-app/engine/command_line.hpp"

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const std::string usage_line = std::string("vobi: ") + std::string(vobi::app::usage_text) + "\n";

using Env = std::map<std::string, std::optional<std::string>>;

// A support folder of its own, and a store root inside the scratch folder
// whatever the support folder is.
struct Home {
    testkit::TempDir dir;
    fs::path home = dir / "home";

    Env env(Env extra = {}) const {
        Env e = {{"VOBI_HOME", home.string()},
                 {"XDG_DATA_HOME", (dir / "xdg").string()},
                 {"TARNWICK_HOME", (dir / "store").string()},
                 {"VOBI_TEST_CATALOGUE", std::nullopt}};
        for (auto& [k, v] : extra) e[k] = v;
        return e;
    }
    testkit::RunResult run(std::vector<std::string> args, Env extra = {}) const {
        args.insert(args.begin(), VOBI_APP_PATH);
        testkit::RunOptions options;
        options.env = env(std::move(extra));
        return testkit::run(args, options);
    }
};

std::string status_json(std::uint64_t have, bool ready, std::uint64_t total, const fs::path& root) {
    return R"({"models":{"have":)" + std::to_string(have) + R"(,"ready":)" + (ready ? "true" : "false") +
           R"(,"total":)" + std::to_string(total) + R"(},"root":")" + root.string() + "\"}\n";
}

void write_text(const fs::path& path, std::string_view body) {
    fs::create_directories(path.parent_path());
    testkit::write_file(path, body);
}

}  // namespace

TEST(CommandLine, VersionIsExact) {
    Home h;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--version"}, {"--version", "--background", "extra"}}) {
        auto r = h.run(args);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, "vobi 0.2.5\n");
        EXPECT_EQ(r.err, "");
    }
}

TEST(CommandLine, AResultThatCannotBeWrittenIsAFailure) {
    Home h;
    testkit::RunOptions options;
    options.env = h.env();
    for (const char* command : {"--version", "--status"}) {
        auto r = testkit::run({"/bin/sh", "-c", "exec \"$0\" \"$1\" >/dev/full", VOBI_APP_PATH, command}, options);
        EXPECT_EQ(r.exit_code, 1) << command;
        EXPECT_EQ(r.err, "vobi: cannot write to standard output\n") << command;
    }
}

TEST(CommandLine, UsageErrors) {
    Home h;
    const std::string process = "vobi: --process <id>\n";
    const std::string ask = "vobi: --ask <id> <recipe> [question]\n";
    const std::string rewrite = "vobi: --rewrite <id> <template>\n";
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--process"}, process},
        {{"--ask"}, ask},
        {{"--ask", "20260101-0900"}, ask},
        {{"--rewrite"}, rewrite},
        {{"--rewrite", "20260101-0900"}, rewrite},
        // Flags that only switch test mode are not commands; matching is exact.
        {{"--language", "--version"}, usage_line},
        {{"--lab-precise"}, usage_line},
        {{"--bogus"}, usage_line},
        {{"--VERSION"}, usage_line},
        {{"version"}, usage_line},
        {{"-v"}, usage_line},
        {{""}, usage_line},
        {{"--status=1"}, usage_line},
        {{"--ask --process", "x"}, usage_line},
    };
    for (const auto& [args, err] : cases) {
        auto r = h.run(args);
        EXPECT_EQ(r.exit_code, 1) << args[0];
        EXPECT_EQ(r.out, "") << args[0];
        EXPECT_EQ(r.err, err) << args[0];
    }
}

TEST(CommandLine, CommandsWithTheirOperandsRunAndReportOneErrorLine) {
    // No meeting exists in the fresh support folder: each command fails with
    // its own error line, never the usage line.
    Home h;
    const std::vector<std::vector<std::string>> cases = {
        {"--process", "20260101-0900"},
        {"--ask", "20260101-0900", "executive_brief"},
        {"--ask", "20260101-0900", "What was decided?", "ignored"},
        {"--rewrite", "20260101-0900", "no-such-template"},
    };
    for (const auto& args : cases) {
        auto r = h.run(args);
        EXPECT_EQ(r.exit_code, 1) << args[0];
        EXPECT_EQ(r.out, "") << args[0];
        ASSERT_TRUE(r.err.starts_with("vobi: ")) << r.err;
        EXPECT_TRUE(r.err.ends_with("\n")) << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
        EXPECT_EQ(r.err.find("usage"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find(" <"), std::string::npos) << r.err;
    }
}

// The engine reads a child's last line of standard error: an id holding a
// line feed must not split the error line and lose its "vobi: " prefix.
TEST(CommandLine, AnIdWithControlBytesStaysOnOneErrorLine) {
    Home h;
    const std::string long_id = std::string(79, 'a') + "\n" + std::string(20, 'b');
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--process", "2026\n0101"}, "vobi: 2026\\x0a0101: not a meeting id\n"},
        {{"--ask", "2026\n0101", "executive_brief"}, "vobi: 2026\\x0a0101: no meeting.json\n"},
        {{"--ask", "x\r\n\x1b[31m\x7f", "question", "Who?"}, "vobi: x\\x0d\\x0a\\x1b[31m\\x7f: no meeting.json\n"},
        {{"--rewrite", "2026\n0101", "concise"}, "vobi: 2026\\x0a0101: no meeting.json\n"},
        {{"--rewrite", long_id, "concise"}, "vobi: " + std::string(79, 'a') + "\\x0a...: no meeting.json\n"},
    };
    for (const auto& [args, err] : cases) {
        auto r = h.run(args);
        EXPECT_EQ(r.exit_code, 1) << args[0];
        EXPECT_EQ(r.out, "") << args[0];
        EXPECT_EQ(r.err, err) << args[0];
    }
}

TEST(CommandLine, OutputRoutines) {
    const struct {
        std::string_view message;
        std::string line;
    } errors[] = {
        {"no transcript", "vobi: no transcript\n"},
        {"", "vobi: \n"},
    };
    for (const auto& e : errors) EXPECT_EQ(vobi::app::error_text(e.message), e.line);

    const struct {
        std::optional<std::string> text;
        std::string json;
    } texts[] = {
        {std::nullopt, "null"},
        {"", R"("")"},
        {"0.2.6", R"("0.2.6")"},
        {"null", R"("null")"},
        {"a \"b\"\n\\", R"("a \"b\"\n\\")"},
    };
    for (const auto& t : texts) EXPECT_EQ(vobi::app::json_optional_text(t.text).dump(), t.json);
}

TEST(CommandLine, StatusWithoutModels) {
    Home h;
    auto r = h.run({"--status"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, status_json(0, false, 6389434448, h.home));
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(fs::exists(h.home / "Tarnwick"));  // asking creates no store
}

TEST(CommandLine, HomeThatIsNotTextIsStillTheSupportFolder) {
    // VOBI_HOME makes this a test run, so it must never fall back to the
    // per-user folder: the folder is taken as given, and --status, which
    // cannot write its name as JSON, refuses instead of naming another one.
    Home h;
    const std::string home = (h.dir / "home").string() + "\xff";
    fs::create_directories(home);
    auto r = h.run({"--status"}, {{"VOBI_HOME", home}});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "vobi: path contains invalid UTF-8 characters\n");
}

TEST(CommandLine, ArgumentsMustBeText) {
    Home h;
    auto r = h.run({"--version", "\xff\xfe"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "vobi: arguments must be valid UTF-8\n");
}

TEST(CommandLine, TestCatalogueOnlyInTestMode) {
    // Every core bundle shrunk to one small file, present on disk both in the
    // throw-away home and in the per-user data folder.
    Home h;
    const std::string digest(64, '0');
    const fs::path catalogue = h.dir / "catalogue.json";
    testkit::write_file(catalogue,
                        R"({"parakeet-ultra-onnx": [{"name": "encoder.onnx", "size": 4, "sha256": ")" + digest +
                            R"("}], "vobi-voices-onnx": [{"name": "seg.onnx", "size": 3, "sha256": ")" + digest +
                            R"("}], "gemma-4-e4b-it-gguf": [{"name": "tiny.gguf", "size": 2, "sha256": ")" + digest +
                            R"("}]})");
    const fs::path user_data = h.dir / "xdg" / "Vobi";
    for (const fs::path& support : {h.home, user_data}) {
        write_text(support / "Models" / "parakeet-ultra-onnx" / "encoder.onnx", "abcd");
        write_text(support / "Models" / "vobi-voices-onnx" / "seg.onnx", "abc");
        write_text(support / "Models" / "gemma-4-e4b-it-gguf" / "tiny.gguf", "ab");
    }
    const Env with_catalogue = {{"VOBI_TEST_CATALOGUE", catalogue.string()}};

    auto in_test_mode = h.run({"--status"}, with_catalogue);
    EXPECT_EQ(in_test_mode.exit_code, 0) << in_test_mode.err;
    EXPECT_EQ(in_test_mode.out, status_json(9, true, 9, h.home));

    // VOBI_HOME empty: the per-user data folder, not a test run.
    Env outside = with_catalogue;
    outside["VOBI_HOME"] = "";
    auto real = h.run({"--status"}, outside);
    EXPECT_EQ(real.exit_code, 0) << real.err;
    EXPECT_EQ(real.out, status_json(0, false, 6389434448, user_data));

    // A test flag anywhere on the line makes it a test run again.
    auto flagged = h.run({"--status", "--lab-precise"}, outside);
    EXPECT_EQ(flagged.exit_code, 0) << flagged.err;
    EXPECT_EQ(flagged.out, status_json(9, true, 9, user_data));

    // An empty variable names no file.
    auto empty = h.run({"--status"}, {{"VOBI_TEST_CATALOGUE", ""}});
    EXPECT_EQ(empty.out, status_json(0, false, 6389434448, h.home));

    // A refused catalogue stops a test run before any command.
    testkit::write_file(catalogue, R"({"no-such-model": []})");
    auto refused = h.run({"--version"}, with_catalogue);
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err,
              "vobi: vobi-core: test catalogue " + catalogue.string() + ": unknown catalogue id \"no-such-model\"\n");
    EXPECT_EQ(h.run({"--version"}, outside).exit_code, 0);  // ignored outside test mode
}
