/*
 * Checks how the command line becomes StartOptions, how a time format is judged to be 12 or 24
 * hour, and how the "Vobi Share" folder is deleted. The option and format tests are mostly tables,
 * with one argument list or format per row and the expected result beside it. The folder tests
 * build real files and links in a temporary folder and look at what is left after
 * remove_share_folder.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

#include "vobi-window/start_up.hpp"

namespace fs = std::filesystem;
using namespace vobi::window;

namespace {

// Takes a vector by value, so a test can write the arguments in braces.
StartOptions options_of(std::vector<std::string> args) { return read_start_options(args); }

TEST(StartOptions, PageChoiceFollowsPrecedenceWhereverTheWordsStand) {
    struct Case {
        std::vector<std::string> args;
        WindowPage page;
        bool smoke;
    };
    // --welcome beats --notes even when it comes later, and without either the page is settings.
    // --call only adds an id to the notes page, so alone it changes nothing. The first --call
    // decides: "" followed by "b" gives notes without an id, not "b".
    const Case cases[] = {
        {{}, WindowPage::settings(), false},
        {{"vobi-window"}, WindowPage::settings(), false},
        {{"vobi-window", "--frobnicate", "x"}, WindowPage::settings(), false},
        {{"vobi-window", "--notes", "--welcome"}, WindowPage::welcome(), false},
        {{"vobi-window", "--notes"}, WindowPage::notes(), false},
        {{"vobi-window", "--notes", "--call"}, WindowPage::notes(), false},
        {{"vobi-window", "--call", "abc", "--notes"}, WindowPage::notes("abc"), false},
        {{"vobi-window", "--notes", "--call", "", "--call", "b"}, WindowPage::notes(), false},
        {{"vobi-window", "--call", "abc"}, WindowPage::settings(), false},
        // An id that is no meeting id never reaches the page URL.
        {{"vobi-window", "--notes", "--call", "x&theme=dark"}, WindowPage::notes(), false},
        {{"vobi-window", "--notes", "--call", "../etc"}, WindowPage::notes(), false},
        {{"vobi-window", "--notes", "--call", "-abc"}, WindowPage::notes(), false},
        {{"vobi-window", "--notes", "--smoke"}, WindowPage::notes(), true},
    };
    for (const Case& c : cases) {
        const auto options = options_of(c.args);
        EXPECT_EQ(options.page, c.page) << testing::PrintToString(c.args);
        EXPECT_EQ(options.smoke, c.smoke) << testing::PrintToString(c.args);
    }
}

TEST(StartOptions, ThemeAndClockTakeTheNextArgumentWhole) {
    struct Case {
        std::vector<std::string> args;
        WindowTheme theme;
        // Empty when no usable --clock was given, false for 12, true for 24.
        std::optional<bool> hour24;
    };
    // Values must match exactly, so "Dark" and "24h" count as not given. In "--theme --clock 24"
    // the theme takes "--clock" as its value and stays none, yet --clock is still found and gives
    // true. Of two clocks the first wins.
    const Case cases[] = {
        {{"w", "--theme", "dark"}, WindowTheme::dark, {}},
        {{"w", "--theme", "light", "--clock", "12"}, WindowTheme::light, false},
        {{"w", "--theme", "Dark"}, WindowTheme::none, {}},
        {{"w", "--theme"}, WindowTheme::none, {}},
        {{"w", "--theme", "--clock", "24"}, WindowTheme::none, true},
        {{"w", "--clock", "24h"}, WindowTheme::none, {}},
        {{"w", "--clock", "12", "--clock", "24"}, WindowTheme::none, false},
    };
    for (const Case& c : cases) {
        const auto options = options_of(c.args);
        EXPECT_EQ(options.theme, c.theme) << testing::PrintToString(c.args);
        EXPECT_EQ(options.hour24, c.hour24) << testing::PrintToString(c.args);
    }
}

TEST(StartOptions, OptionValueIsTheArgumentAfterTheFirstMatch) {
    const std::vector<std::string> args = {"w", "--language", "", "--language", "de", "--x"};
    // An empty argument is a value, distinct from nullopt, and it ends the search: "de" is not
    // reached.
    EXPECT_EQ(cli_option_value(args, "--language"), "");
    // --x is the last argument, so there is no value to return, the same answer as for the absent
    // --y.
    EXPECT_EQ(cli_option_value(args, "--x"), std::nullopt);
    EXPECT_EQ(cli_option_value(args, "--y"), std::nullopt);
}

TEST(StartOptions, TestModeFromVobiHomeOrTestOptions) {
    const char* saved = std::getenv("VOBI_HOME");
    // Copied because setenv may invalidate the text getenv pointed to; saved is later only tested
    // for null.
    const std::string keep = saved ? saved : "";
    // Set but empty, which must count the same as no test home.
    setenv("VOBI_HOME", "", 1);
    EXPECT_FALSE(options_of({"w", "--notes"}).test_mode);
    // The bare --clock has no value, so its presence alone turns test mode on.
    EXPECT_TRUE(options_of({"w", "--clock"}).test_mode);
    setenv("VOBI_HOME", "/somewhere", 1);
    EXPECT_TRUE(options_of({"w"}).test_mode);
    // Later tests share this process environment. A variable that was unset is removed again, not
    // left empty.
    if (saved)
        setenv("VOBI_HOME", keep.c_str(), 1);
    else
        unsetenv("VOBI_HOME");
}

TEST(StartOptions, TwelveHourFormatsAreToldFromTwentyFourHourOnes) {
    const std::pair<std::string_view, bool> cases[] = {
        {"%r", false},
        {"%l:%M %P", false},
        {"%-I:%M %p", false},
        {"%OI:%M:%S %p", false},  // a flag the old scan did not look past
        {"%_I.%M", false},
        {"%p %#I:%M", false},
        {"%H:%M", true},
        {"%H:%M:%S", true},
        {"%T", true},
        {"%OH:%OM", true},
        {"10h", true},       // no "%"
        {"%H:%M %", true},   // ends in "%"
        {"%H %-", true},     // ends in a flag
        {"%%I %H", true},    // a percent sign and an I
        {"", true},
    };
    for (const auto& [format, hour24] : cases) EXPECT_EQ(time_format_is_24_hour(format), hour24) << format;
}

TEST(ShareFolder, RemovedWithEverythingInIt) {
    testkit::TempDir tmp;
    const fs::path share = tmp / "Vobi Share";
    fs::create_directories(share / "ns" / "deeper");
    testkit::write_file(share / "ns" / "notes.md", "x");
    testkit::write_file(share / "ns" / "deeper" / "a.pdf", "y");
    // The argument is the parent folder; the function adds the "Vobi Share" name itself.
    remove_share_folder(tmp.path());
    EXPECT_FALSE(fs::exists(fs::symlink_status(share)));
}

TEST(ShareFolder, LinksAreRemovedAsLinksNeverFollowed) {
    testkit::TempDir tmp;
    const fs::path outside = tmp / "precious";
    fs::create_directories(outside / "inner");
    testkit::write_file(outside / "keep.txt", "keep");
    testkit::write_file(outside / "inner" / "keep2.txt", "keep");

    // The folder name itself is a link to another folder.
    fs::create_directory_symlink(outside, tmp / "Vobi Share");
    remove_share_folder(tmp.path());
    // symlink_status looks at the link itself. A plain exists follows links and would miss one
    // left dangling.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "Vobi Share")));
    EXPECT_TRUE(fs::exists(outside / "keep.txt"));

    // A link inside the folder points out of it.
    fs::create_directories(tmp / "Vobi Share" / "ns");
    // Deleting through this link would take keep.txt and inner/keep2.txt with it, which the reads
    // below would reveal.
    fs::create_directory_symlink(outside, tmp / "Vobi Share" / "ns" / "escape");
    fs::create_symlink(outside / "keep.txt", tmp / "Vobi Share" / "file-link");
    remove_share_folder(tmp.path());
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "Vobi Share")));
    EXPECT_EQ(testkit::read_file(outside / "keep.txt"), "keep");
    EXPECT_EQ(testkit::read_file(outside / "inner" / "keep2.txt"), "keep");
}

TEST(ShareFolder, NothingThereOrAPlainFileIsFine) {
    testkit::TempDir tmp;
    // Passes when the call returns without throwing: first with no share in the folder, then with
    // the parent itself missing.
    remove_share_folder(tmp.path());
    remove_share_folder(tmp / "missing");
    testkit::write_file(tmp / "Vobi Share", "a file of that name");
    remove_share_folder(tmp.path());
    EXPECT_FALSE(fs::exists(tmp / "Vobi Share"));
}

}  // namespace
