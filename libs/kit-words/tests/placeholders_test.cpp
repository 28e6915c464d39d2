/*
 * Checks how printf-like specifiers in a template are replaced by arguments, and how a percentage
 * is written per language. The template cases run through one loop. A plain specifier takes the
 * next argument by a counter, while a positional one such as "%2$@" picks by number and leaves the
 * counter alone. A specifier that cannot be filled stays in the text as written.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "kit-words/placeholders.hpp"

namespace {

using kit::words::format_percent;
using kit::words::format_placeholders;
using kit::words::PlaceholderArg;

struct Case {
    std::string tpl;
    std::vector<PlaceholderArg> args;
    std::string expected;
};

TEST(FormatPlaceholders, FillsSpecifiersAsDescribed) {
    // The smallest value has no positive counterpart in 64 bits, so a formatter that negates
    // before printing digits would overflow here.
    const std::int64_t min64 = std::numeric_limits<std::int64_t>::min();
    // Position 0 and a position too large for 64 bits act like a plain specifier: "%0$@ %@" with a
    // and b gives "a b". The largest 64-bit position still fits but has no argument, so it stays
    // and "%@" after it takes the first argument.
    const std::vector<Case> cases = {
        {"", {"a"}, ""},
        {"%@ of %@", {"3", "10"}, "3 of 10"},
        {"%2$@ %1$@", {"a", "b"}, "b a"},
        {"%2$@ %@", {"a", "b"}, "b a"},
        {"%@ and %@", {"a"}, "a and %@"},
        {"%@ %@ %1$@", {"a"}, "a %@ a"},
        {"%0$@ %@", {"a", "b"}, "a b"},
        {"%3$@|%@", {"a", "b"}, "%3$@|a"},
        {"100%%", {"x"}, "100%"},
        {"%% %@", {"x"}, "% x"},
        {"%5d", {std::int64_t{42}}, "42"},
        {"%-08.3lld", {std::int64_t{42}}, "42"},
        {"%@", {std::int64_t{-7}}, "-7"},
        {"%d", {min64}, "-9223372036854775808"},
        {"%d", {"abc"}, "abc"},
        {"%x", {std::int64_t{255}}, "255"},
        {"%s %S %i %u %U %X %D", {"1", "2", "3", "4", "5", "6", "7"}, "1 2 3 4 5 6 7"},
        {"%.2f %@", {"a"}, "%.2f a"},
        {"%y %é %$ %@", {"a"}, "%y %é %$ a"},
        {"%", {"a"}, "%"},
        {"abc%", {"a"}, "abc%"},
        {"%1$", {"a"}, "%1$"},
        {"%5", {"a"}, "%5"},
        {"%1$5", {"a"}, "%1$5"},
        {"%99999999999999999999$@", {"a"}, "a"},
        {"%18446744073709551615$@ %@", {"a", "b"}, "%18446744073709551615$@ a"},
        {"no specifiers at all", {"a", std::int64_t{1}}, "no specifiers at all"},
        {"Ünïcödé %@ ✓", {"ß"}, "Ünïcödé ß ✓"},
        {"%2$d단계 중 %1$d단계", {std::int64_t{2}, std::int64_t{5}}, "5단계 중 2단계"},
        {"%@", {}, "%@"},
        {"%1$@ %1$@ %@", {"a", "b"}, "a a a"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_placeholders(c.tpl, c.args), c.expected) << "template: " << c.tpl;
    }
}

TEST(FormatPlaceholders, MissingArgumentStillAdvancesCounter) {
    // The first specifier has no argument and stays; the counter still moves,
    // so a later positional one finds its argument.
    const std::vector<PlaceholderArg> args = {"a"};
    EXPECT_EQ(format_placeholders("%@ %@ %1$d", args), "a %@ a");
}

TEST(FormatPercent, SpacingPerLanguage) {
    EXPECT_EQ(format_percent("en", 42), "42%");
    EXPECT_EQ(format_percent("ja", 42), "42%");
    EXPECT_EQ(format_percent("de", 42), "42\u00A0%");
    EXPECT_EQ(format_percent("es", 42), "42\u00A0%");
    EXPECT_EQ(format_percent("fr", 42), "42\u202F%");
    // The code is matched whole: "de-DE" does not fall back to "de", so it gets no space.
    EXPECT_EQ(format_percent("de-DE", 42), "42%");
    EXPECT_EQ(format_percent("zh-Hans", 42), "42%");
    EXPECT_EQ(format_percent("en", -5), "-5%");
    EXPECT_EQ(format_percent("de", std::numeric_limits<std::int64_t>::min()), "-9223372036854775808\u00A0%");
}

}  // namespace
