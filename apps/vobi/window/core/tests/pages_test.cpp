/*
 * Pins how a window page maps to its URL path, its label and starting size, and the size it may
 * take for a given content height. The label links the last two: window_geometry hands it out and
 * fit_size finds the limits by it. The settings tabs are checked as well, with titles from the
 * loaded English words and the opening tab from the preferences.
 */
#include <gtest/gtest.h>
#include <cmath>

#include <vobi-core/records/prefs.hpp>

#include "vobi-window/pages.hpp"

using namespace vobi::window;

namespace {

TEST(Pages, UrlsWithAndWithoutTheme) {
    struct Case {
        WindowPage page;
        WindowTheme theme;
        std::string_view url;
    };
    // With no theme the path still ends in ? or &, so another key=value pair can be appended
    // directly. A refused or empty id gives the plain notes page, not an error.
    const Case cases[] = {
        {WindowPage::welcome(), WindowTheme::none, "welcome.html?"},
        {WindowPage::settings(), WindowTheme::dark, "settings.html?theme=dark"},
        {WindowPage::notes(), WindowTheme::light, "notes.html?theme=light"},
        {WindowPage::notes("2024-05-01-0930-ab12"), WindowTheme::none, "notes.html?call=2024-05-01-0930-ab12&"},
        {WindowPage::notes("abc"), WindowTheme::dark, "notes.html?call=abc&theme=dark"},
        {WindowPage::people(), WindowTheme::none, "notes.html?tab=people&"},
        {WindowPage::people(), WindowTheme::dark, "notes.html?tab=people&theme=dark"},
        // Ids that could change the query or the path are left out.
        {WindowPage::notes("a&tab=people"), WindowTheme::none, "notes.html?"},
        {WindowPage::notes("a/../b"), WindowTheme::none, "notes.html?"},
        {WindowPage::notes(""), WindowTheme::none, "notes.html?"},
    };
    for (const Case& c : cases) EXPECT_EQ(page_url_path(c.page, c.theme), c.url);
}

TEST(Pages, GeometryOfTheThreeWindows) {
    const auto welcome = window_geometry(WindowPage::welcome());
    EXPECT_EQ(welcome.label, "welcome");
    EXPECT_EQ(std::pair(welcome.width, welcome.height), std::pair(500, 560));
    EXPECT_FALSE(welcome.maximisable);
    const auto settings = window_geometry(WindowPage::settings());
    // The settings window goes by the label main, and fit_size expects that same name.
    EXPECT_EQ(settings.label, "main");
    EXPECT_EQ(std::pair(settings.width, settings.height), std::pair(560, 420));
    EXPECT_FALSE(settings.min_width);
    // People is a tab of the notes page, so these three share one label and one geometry.
    for (const auto& page : {WindowPage::notes(), WindowPage::notes("a"), WindowPage::people()}) {
        const auto notes = window_geometry(page);
        EXPECT_EQ(notes.label, "notes");
        EXPECT_EQ(std::pair(notes.width, notes.height), std::pair(1100, 720));
        EXPECT_EQ(notes.min_width, 760);
        EXPECT_EQ(notes.min_height, 480);
        EXPECT_TRUE(notes.maximisable);
    }
}

TEST(Pages, FitClampsTheHeightOfWelcomeAndSettingsOnly) {
    struct Case {
        std::string_view label;
        double height;
        std::optional<std::pair<int, int>> size;
    };
    // Heights are held to 460..680 for welcome and 220..820 for main, and rounded to the nearest
    // whole number: 512.4 gives 512, 819.6 gives 820. NaN falls to the lower limit. Notes and
    // unknown labels get no size at all.
    const Case cases[] = {
        {"welcome", 0, std::pair(500, 460)},
        {"welcome", 1000, std::pair(500, 680)},
        {"welcome", 512.4, std::pair(500, 512)},
        {"main", 100, std::pair(560, 220)},
        {"main", 819.6, std::pair(560, 820)},
        {"main", 5000, std::pair(560, 820)},
        {"main", std::nan(""), std::pair(560, 220)},
        {"notes", 300, std::nullopt},
        {"other", 300, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto fit = fit_size(c.label, c.height);
        // Ends the test on a mismatch, because the comparison below dereferences c.size whenever
        // fit has a value.
        ASSERT_EQ(fit.has_value(), c.size.has_value()) << c.label;
        if (fit) {
            EXPECT_EQ(std::pair(fit->width, fit->height), *c.size) << c.label << " " << c.height;
        }
    }
    EXPECT_EQ(fit_size("welcome", 0)->max_height, 680);
    EXPECT_EQ(fit_size("main", 0)->min_height, 220);
}

TEST(Pages, SixTabsAlwaysAndTheOpeningKey) {
    const auto words = kit::words::load_words(kit::words::kProductSet, "en");
    auto prefs = vobi::default_prefs();
    // A stored tab has to match a key exactly, including case; a missing or unknown one opens
    // calls without changing the number of tabs.
    for (const auto& [stored, opening] : std::vector<std::pair<std::optional<std::string>, std::string>>{
             {std::nullopt, "calls"}, {"devices", "devices"}, {"Devices", "calls"}, {"bogus", "calls"}}) {
        prefs.settings_tab = stored;
        const auto list = settings_tab_list(words, prefs);
        ASSERT_EQ(list.tabs.size(), 6u);
        EXPECT_EQ(list.opening, opening);
    }
    const auto list = settings_tab_list(words, prefs);
    std::vector<std::string> keys, titles;
    for (const auto& tab : list.tabs) {
        keys.push_back(tab.key);
        titles.push_back(tab.title);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"calls", "notes", "memory", "agents", "devices", "general"}));
    EXPECT_EQ(titles, (std::vector<std::string>{"Calls", "Notes", "Memory", "Agents", "Devices", "General"}));
}

}  // namespace
