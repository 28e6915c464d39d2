// The command-line driver runs one command as a page of a window would.
#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

#include <nlohmann/json.hpp>

#include "people_fixture.hpp"

namespace {

// Runs the driver as its own process and hands back its exit code, stdout and stderr. The
// arguments are taken by value, so putting the program's path in front leaves the caller's list
// alone. VOBI_HOME points the run at the test's temporary folder, and LANGUAGE is fixed because
// the tests compare English text.
testkit::RunResult cmd(std::vector<std::string> args, const testkit::TempDir& home) {
    args.insert(args.begin(), VOBI_WINDOW_CMD);
    testkit::RunOptions options;
    options.env = {{"VOBI_HOME", home.path().string()}, {"LANGUAGE", "en"}};
    return testkit::run(args, options);
}

TEST(WindowCmd, RepliesFailuresAndUnknownNames) {
    testkit::TempDir home;
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string out;
        std::string err;
    };
    // The three exit codes: 0 with the reply's JSON on stdout, 1 for a command that failed, 2 for
    // a name that is no command. The second case has both streams filled, since the reply is null
    // while the host tells of the fit on stderr. The last case shows that names are matched by
    // case: "fit" is known, "Fit" is not.
    const Case cases[] = {
        {{"open_mic_settings", "{}"}, 0, "false\n", ""},
        {{"fit", R"({"height":1000})", "--label", "welcome"}, 0, "null\n", "host: fit welcome 1000\n"},
        {{"fit", R"({"height":true})"},
         1,
         "",
         "vobi-window: invalid argument \"height\" of command \"fit\": invalid type: boolean true, expected a "
         "number\n"},
        {{"call_audio", R"({"id":"../a"})"},
         1,
         "",
         "vobi-window: command \"call_audio\": the id is not a meeting id\n"},
        {{"Fit", "{}"}, 2, "", "vobi-window: command \"Fit\" not found\n"},
    };
    for (const Case& c : cases) {
        const auto r = cmd(c.args, home);
        // EXPECT lets the remaining cases run after a mismatch, and the command's name tells which
        // one failed.
        EXPECT_EQ(r.exit_code, c.code) << c.args[0];
        EXPECT_EQ(r.out, c.out) << c.args[0];
        EXPECT_EQ(r.err, c.err) << c.args[0];
    }
}

// One search and no more: a call copied in by hand is found at once, the
// index brought up to date before the search.
TEST(WindowCmd, ASearchSyncsTheIndexFirst) {
    testkit::TempDir home;
    std::filesystem::create_directories(home.path() / "Meetings" / "m1");
    const nlohmann::json turn = {{"start", 1.0}, {"end", 3.0}, {"speaker", "Speaker 1"}, {"text", "The budget."}};
    testkit::write_file(home.path() / "Meetings" / "m1" / "meeting.json",
                        people_fixture::meeting_value("m1", "2024-06-03T14:05:00Z", {{"turns", {turn}}}).dump());
    // Two separate processes over the same folder: the first starts with no index there, the
    // second comes after a search has already run. Exactly one hit both times means that syncing
    // again neither loses the call nor lists it twice.
    for (int k = 0; k < 2; ++k) {
        const auto r = cmd({"search", R"({"text":"budget"})"}, home);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        const auto view = nlohmann::json::parse(r.out);
        ASSERT_EQ(view["found"].size(), 1U) << r.out;
        EXPECT_EQ(view["found"][0]["id"], "m1");
    }
}

TEST(WindowCmd, AcknowledgementsReadTheNoticesBesideTheProgram) {
    testkit::TempDir home;
    const auto r = cmd({"acknowledgements", "{}"}, home);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Only the two ends of the reply are compared, so the notices between them may change freely.
    // This also pins the order of the keys: title, text, done.
    EXPECT_TRUE(r.out.starts_with(R"({"title":"Acknowledgements","text":")")) << r.out;
    EXPECT_TRUE(r.out.ends_with("\",\"done\":\"Done\"}\n"));
}

// The test run's catalogue is the engine's: generated models laid out as it
// lists them count as ready, exactly as `vobi-app --status` of the same run
// says; a file the engine would refuse stops the window as well.
TEST(WindowCmd, ReadsTheTestCatalogueTheEngineReads) {
    testkit::TempDir home;
    // A SHA-256 digest is written as 64 hex digits.
    const std::string digest(64, '0');
    const auto catalogue = home.path() / "catalogue.json";
    // The sizes add up to 4 + 3 + 2 = 9 bytes, the total behind the percentages below.
    testkit::write_file(catalogue,
                        R"({"parakeet-ultra-onnx": [{"name": "encoder.onnx", "size": 4, "sha256": ")" + digest +
                            R"("}], "vobi-voices-onnx": [{"name": "seg.onnx", "size": 3, "sha256": ")" + digest +
                            R"("}], "gemma-4-e4b-it-gguf": [{"name": "tiny.gguf", "size": 2, "sha256": ")" + digest +
                            R"("}]})");
    for (const char* bundle : {"parakeet-ultra-onnx", "vobi-voices-onnx", "gemma-4-e4b-it-gguf"}) {
        std::filesystem::create_directories(home.path() / "Models" / bundle);
    }
    testkit::write_file(home.path() / "Models" / "parakeet-ultra-onnx" / "encoder.onnx", "abcd");
    testkit::write_file(home.path() / "Models" / "vobi-voices-onnx" / "seg.onnx", "abc");
    // Unlike cmd, this also sets VOBI_TEST_CATALOGUE; nullopt stands for a run without it.
    const auto welcome = [&](std::optional<std::string> file) {
        std::vector<std::string> args{VOBI_WINDOW_CMD, "welcome_status", "{}", "--label", "welcome"};
        testkit::RunOptions options;
        options.env = {{"VOBI_HOME", home.path().string()}, {"LANGUAGE", "en"}, {"VOBI_TEST_CATALOGUE", file}};
        return testkit::run(args, options);
    };
    const auto models_of = [](const testkit::RunResult& r) {
        const auto status = nlohmann::json::parse(r.out);
        return std::pair(status["models_ready"].get<bool>(), status["models_percent"].get<int>());
    };

    auto partial = welcome(catalogue.string());
    ASSERT_EQ(partial.exit_code, 0) << partial.err;
    // 7 * 100 / 9 is 77.7, so the percentage is rounded down.
    EXPECT_EQ(models_of(partial), std::pair(false, 77));  // 7 of 9 bytes
    // The last 2 bytes make it 9 of 9. The next run is a new process and looks at the folder
    // afresh.
    testkit::write_file(home.path() / "Models" / "gemma-4-e4b-it-gguf" / "tiny.gguf", "ab");
    auto ready = welcome(catalogue.string());
    ASSERT_EQ(ready.exit_code, 0) << ready.err;
    EXPECT_EQ(models_of(ready), std::pair(true, 100));
    // Without the variable, the built-in catalogue: gigabytes still missing.
    auto built_in = welcome(std::nullopt);
    ASSERT_EQ(built_in.exit_code, 0) << built_in.err;
    EXPECT_EQ(models_of(built_in), std::pair(false, 0));

    // Overwrites the catalogue in place, so the path in the expected message stays the same.
    testkit::write_file(catalogue, R"({"no-such-model": []})");
    auto refused = welcome(catalogue.string());
    EXPECT_EQ(refused.exit_code, 1);
    // The catalogue is checked before the command is dispatched, so no reply is printed.
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "vobi-window: vobi-core: test catalogue " + catalogue.string() +
                               ": unknown catalogue id \"no-such-model\"\n");
}

}  // namespace
