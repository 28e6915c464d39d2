// The command-line driver runs one command as a page of a window would.
#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

namespace {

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
    const Case cases[] = {
        {{"open_mic_settings", "{}"}, 0, "false\n", ""},
        {{"fit", R"({"height":1000})", "--label", "welcome"}, 0, "null\n", "host: fit welcome 1000\n"},
        {{"fit", R"({"height":true})"},
         1,
         "",
         "vobi-window: invalid argument \"height\" of command \"fit\": invalid type: boolean true, expected a "
         "number\n"},
        {{"call_audio", R"({"id":"a"})"},
         1,
         "",
         "vobi-window: command \"call_audio\" is not implemented in this build\n"},
        {{"Fit", "{}"}, 2, "", "vobi-window: command \"Fit\" not found\n"},
    };
    for (const Case& c : cases) {
        const auto r = cmd(c.args, home);
        EXPECT_EQ(r.exit_code, c.code) << c.args[0];
        EXPECT_EQ(r.out, c.out) << c.args[0];
        EXPECT_EQ(r.err, c.err) << c.args[0];
    }
}

TEST(WindowCmd, AcknowledgementsReadTheNoticesBesideTheProgram) {
    testkit::TempDir home;
    const auto r = cmd({"acknowledgements", "{}"}, home);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with(R"({"title":"Acknowledgements","text":")")) << r.out;
    EXPECT_TRUE(r.out.ends_with("\",\"done\":\"Done\"}\n"));
}

}  // namespace
