/*
 * Maps each page to its window, its URL and its size limits, and lists the settings tabs. Notes
 * and people share one window and one HTML file and differ in the query. The label given by
 * window_geometry is also what fit_size looks up when a height is asked for. Tabs are shown by
 * translated title but stored and matched by their untranslated key.
 */
#include "vobi-window/pages.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include <vobi-core/records/meeting_store.hpp>

namespace vobi::window {
namespace {

constexpr int notes_width = 1100;
constexpr int notes_height = 720;

// The width is fixed; the height may move from least to greatest, both included.
struct FitRule {
    std::string_view label;
    int width;
    int least;
    int greatest;
};
// The widths repeat those in window_geometry and must change with them, or fitting the height
// would also change the width. A label without a row here, such as that of the notes window, gets
// no size from fit_size.
constexpr std::array<FitRule, 2> fit_rules = {{
    {label_welcome, 500, 460, 680},
    {label_settings, 560, 220, 820},
}};

struct TabEntry {
    std::string_view key;
    std::string_view english;
};
constexpr std::array<TabEntry, 6> tab_entries = {{
    {"calls", "Calls"},
    {"notes", "Notes"},
    {"memory", "Memory"},
    {"agents", "Agents"},
    {"devices", "Devices"},
    {"general", "General"},
}};

}  // namespace

WindowGeometry window_geometry(const WindowPage& page) {
    switch (page.kind) {
        case WindowPage::Kind::welcome:
            return {label_welcome, 500, 560, {}, {}, false};
        case WindowPage::Kind::settings:
            return {label_settings, 560, 420, {}, {}, false};
        case WindowPage::Kind::notes:
        case WindowPage::Kind::people:
            return {label_notes, notes_width, notes_height, 760, 480, true};
    }
    return {};
}

std::string_view window_label(const WindowPage& page) { return window_geometry(page).label; }

std::string page_url_path(const WindowPage& page, WindowTheme theme) {
    std::string url;
    switch (page.kind) {
        case WindowPage::Kind::welcome:
            url = "welcome.html?";
            break;
        case WindowPage::Kind::settings:
            url = "settings.html?";
            break;
        case WindowPage::Kind::notes:
            url = "notes.html?";
            // Ids go in without percent-encoding, so only a valid meeting id
            // (letters, digits, "-") may enter the URL at all.
            if (page.call && valid_meeting_id(*page.call)) url += "call=" + *page.call + "&";
            break;
        case WindowPage::Kind::people:
            url = "notes.html?tab=people&";
            break;
    }
    // Each URL above ends in "?" or "&", so the theme can be appended as it is: the people page in
    // dark gives "notes.html?tab=people&theme=dark".
    if (theme == WindowTheme::dark) url += "theme=dark";
    if (theme == WindowTheme::light) url += "theme=light";
    return url;
}

std::optional<FitSize> fit_size(std::string_view label, double height) {
    for (const FitRule& rule : fit_rules) {
        if (rule.label != label) continue;
        // A height that is no number counts as the least height.
        const double h =
            std::isnan(height) ? rule.least : std::clamp(height, double(rule.least), double(rule.greatest));
        // For the settings window a height of 1000 gives 820, 300.6 gives 301 and NaN gives 220.
        return FitSize{rule.width, static_cast<int>(std::lround(h)), rule.least, rule.greatest};
    }
    return std::nullopt;
}

std::optional<std::string_view> settings_tab_from_key(std::string_view key) {
    for (const TabEntry& tab : tab_entries) {
        // Returns the table's own text, not the argument, so the result stays valid after the
        // caller's string is gone.
        if (tab.key == key) return tab.key;
    }
    return std::nullopt;
}

SettingsTabs settings_tab_list(const kit::words::Words& words, const Prefs& prefs) {
    SettingsTabs list;
    for (const TabEntry& tab : tab_entries) {
        list.tabs.push_back({std::string(tab.key), kit::words::translate(words, tab.english)});
    }
    // A stored key that is not in the table is treated like no stored key: both open "calls",
    // which must therefore stay in tab_entries.
    const auto opening = prefs.settings_tab ? settings_tab_from_key(*prefs.settings_tab) : std::nullopt;
    list.opening = std::string(opening.value_or("calls"));
    return list;
}

}  // namespace vobi::window
