/*
 * Checks that diagnostics_test_mode answers true for a non-empty VOBI_HOME or for an argument
 * equal to one of the given flags, by changing the real environment for each row.
 */
#include "vobi-diagnostics/diagnostics.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr std::array<std::string_view, 2> engine_flags = {"--language", "--lab-precise"};

}  // namespace

TEST(Diagnostics, TestModeFromHomeOrFlags) {
    const char* old = std::getenv("VOBI_HOME");
    // Copied because setenv and unsetenv may invalidate the pointer getenv gave; nullopt keeps
    // unset apart from empty.
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    struct Case {
        std::optional<std::string> home;
        std::vector<std::string> args;
        bool test_mode;
    };
    // An empty VOBI_HOME counts as unset. Flags match whole and by case, so "--language=en" and
    // "--LANGUAGE" do not count.
    const std::vector<Case> cases = {
        {std::nullopt, {}, false},
        {std::nullopt, {"--status"}, false},
        {"", {"--status"}, false},
        {"/tmp/x", {}, true},
        {"", {"--status", "--language"}, true},
        {std::nullopt, {"--lab-precise"}, true},
        {std::nullopt, {"--language=en", "--LANGUAGE", "language", "--lab"}, false},
    };
    for (const auto& c : cases) {
        c.home ? ::setenv("VOBI_HOME", c.home->c_str(), 1) : ::unsetenv("VOBI_HOME");
        EXPECT_EQ(vobi::diagnostics_test_mode(c.args, engine_flags), c.test_mode)
            << (c.home ? *c.home : "(unset)") << " " << c.args.size();
    }
    const std::vector<std::string> window_args = {"--theme"};
    ::unsetenv("VOBI_HOME");
    EXPECT_FALSE(vobi::diagnostics_test_mode(window_args, engine_flags));
    EXPECT_FALSE(vobi::diagnostics_test_mode(window_args, {}));
    // The environment belongs to the whole process, so later tests would otherwise see the last
    // value set here.
    saved ? ::setenv("VOBI_HOME", saved->c_str(), 1) : ::unsetenv("VOBI_HOME");
}
