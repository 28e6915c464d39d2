#pragma once
// vobi-window-cmd run as a page runs it: a support folder of the test's own,
// a home with its runtime folder, English words, UTC and the stand-in tools
// first on PATH. A test names the page the commands come from and any words
// after it (a fake clock); `Args` is how it writes a command's arguments, as
// JSON or as the text the page sends.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <testkit/testkit.hpp>

#include "people_fixture.hpp"
#include "stand_ins.hpp"

namespace command_fixture {

template <class Args = nlohmann::json>
struct Commands : testing::Test {
    people_fixture::Folder folder;
    testkit::TempDir home;
    stand_in::Tools tools;
    std::map<std::string, std::optional<std::string>> env;
    std::string label;
    std::vector<std::string> more;  // words after the label
    std::optional<std::filesystem::path> cwd;  // the command's working folder; the test's when none

    explicit Commands(std::string page, std::vector<std::string> after_label = {})
        : label(std::move(page)), more(std::move(after_label)) {
        std::filesystem::create_directories(home / "run");
        env = {{"VOBI_HOME", folder.support().string()},
               {"LANGUAGE", "en"},
               {"TZ", "UTC"},
               {"PATH", tools.path()},
               {"HOME", home.path().string()},
               {"XDG_RUNTIME_DIR", (home / "run").string()},
               {"KIT_SILENT", "1"}};
    }

    testkit::RunResult cmd(const std::string& name, const Args& args) { return cmd(name, args, label); }
    testkit::RunResult cmd(const std::string& name, const Args& args, const std::string& from) {
        std::vector<std::string> words{VOBI_WINDOW_CMD, name, text_of(args), "--label", from};
        words.insert(words.end(), more.begin(), more.end());
        testkit::RunOptions options;
        options.env = env;
        options.cwd = cwd;
        return testkit::run(words, options);
    }
    // The reply of a command that must succeed, as JSON.
    nlohmann::json ok(const std::string& name, const Args& args = empty()) { return ok(name, args, label); }
    nlohmann::json ok(const std::string& name, const Args& args, const std::string& from) {
        const auto r = cmd(name, args, from);
        EXPECT_EQ(r.exit_code, 0) << name << " " << text_of(args) << ": " << r.err;
        return r.exit_code == 0 ? nlohmann::json::parse(r.out) : nlohmann::json();
    }
    // The failure text of a command that must fail, without its line end.
    std::string fails(const std::string& name, const Args& args) {
        const auto r = cmd(name, args);
        EXPECT_EQ(r.exit_code, 1) << name << " " << text_of(args) << ": " << r.out;
        return r.err.empty() ? r.err : r.err.substr(0, r.err.size() - 1);
    }

private:
    static std::string text_of(const Args& args) {
        if constexpr (std::is_same_v<Args, std::string>)
            return args;
        else
            return args.dump();
    }
    static Args empty() {
        if constexpr (std::is_same_v<Args, std::string>)
            return "{}";
        else
            return nlohmann::json::object();
    }
};

}  // namespace command_fixture
