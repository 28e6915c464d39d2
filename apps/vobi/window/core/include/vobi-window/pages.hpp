#pragma once
// The three windows and the pages they show: labels, URLs, sizes, the size
// rule of `fit`, and the tab list of the settings page.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <kit-words/words.hpp>
#include <vobi-core/records/prefs.hpp>

namespace vobi::window {

enum class WindowTheme { none, light, dark };

// The page a window opens on.
struct WindowPage {
    enum class Kind { welcome, settings, notes, people };
    Kind kind = Kind::settings;
    std::optional<std::string> call;  // notes only: a valid meeting id

    static WindowPage welcome() { return {Kind::welcome, {}}; }
    static WindowPage settings() { return {Kind::settings, {}}; }
    static WindowPage notes(std::optional<std::string> call = {}) { return {Kind::notes, std::move(call)}; }
    static WindowPage people() { return {Kind::people, {}}; }
    bool operator==(const WindowPage&) const = default;
};

inline constexpr std::string_view label_welcome = "welcome";
inline constexpr std::string_view label_settings = "main";
inline constexpr std::string_view label_notes = "notes";

inline constexpr std::string_view window_title = "Vobi";

// Size and behaviour of one window, in logical pixels.
struct WindowGeometry {
    std::string_view label;
    int width = 0;
    int height = 0;
    std::optional<int> min_width;
    std::optional<int> min_height;
    bool maximisable = false;
};

WindowGeometry window_geometry(const WindowPage& page);
std::string_view window_label(const WindowPage& page);

// The page path and query inside the scheme ("notes.html?call=<id>&"), with
// the theme query appended ("theme=dark"). A call id that is not a meeting id
// is left out, so the notes page opens without a call.
std::string page_url_path(const WindowPage& page, WindowTheme theme);

// Size `fit` gives a window: width fixed and the height clamped for the
// welcome and settings windows; none (not resized) for the notes window and
// any other label.
struct FitSize {
    int width = 0;
    int height = 0;
    int min_height = 0;
    int max_height = 0;
};
std::optional<FitSize> fit_size(std::string_view label, double height);

// The settings tabs in their fixed order, with the key of the tab to open.
struct SettingsTab {
    std::string key;
    std::string title;
};
struct SettingsTabs {
    std::vector<SettingsTab> tabs;
    std::string opening;
};
SettingsTabs settings_tab_list(const kit::words::Words& words, const Prefs& prefs);

// The tab of a settings key: one of the six keys exactly, else none.
std::optional<std::string_view> settings_tab_from_key(std::string_view key);

}  // namespace vobi::window
