#include "vobi-app/command_line.hpp"

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

#include <sstream>
#include <string>
#include <vector>

namespace {

struct Outcome {
    int status;
    std::string out;
    std::string err;
};

Outcome run(std::vector<std::string> args) {
    std::ostringstream out, err;
    int status = vobi::app::run_command_line(args, {out, err});
    return {status, out.str(), err.str()};
}

const std::string usage_line = std::string("vobi: ") + std::string(vobi::app::usage_text) + "\n";

}  // namespace

TEST(CommandLine, VersionPrintsTheProductVersion) {
    auto r = run({"--version", "ignored"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "vobi 0.2.5\n");
    EXPECT_EQ(r.err, "");
}

TEST(CommandLine, UnknownFirstArgumentsPrintTheUsageAndFail) {
    // Flags that only switch modes are not commands, and matching is exact.
    for (const char* first : {"--bogus", "--language", "--lab-precise", "--VERSION", "version", "-v", ""}) {
        auto r = run({first, "--version"});
        EXPECT_EQ(r.status, 1) << first;
        EXPECT_EQ(r.out, "") << first;
        EXPECT_EQ(r.err, usage_line) << first;
    }
}

TEST(CommandLine, TheBuiltProgramAnswersLikeTheLibrary) {
    auto version = testkit::run({VOBI_APP_PATH, "--version"});
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_EQ(version.out, "vobi 0.2.5\n");

    auto bogus = testkit::run({VOBI_APP_PATH, "--bogus"});
    EXPECT_EQ(bogus.exit_code, 1);
    EXPECT_EQ(bogus.out, "");
    EXPECT_EQ(bogus.err, usage_line);

    auto not_text = testkit::run({VOBI_APP_PATH, "--version", "\xff\xfe"});
    EXPECT_EQ(not_text.exit_code, 1);
    EXPECT_EQ(not_text.out, "");
    EXPECT_EQ(not_text.err, "vobi: arguments must be valid UTF-8\n");
}
