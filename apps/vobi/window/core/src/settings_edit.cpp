/*
 * Changes saved preferences as one load, edit and save, and hands back the preferences as they
 * stand afterwards. A settings file that loads as damaged stops the change before the edit runs,
 * so nothing is written over it.
 */
#include "vobi-window/settings_edit.hpp"

#include <fmt/format.h>

namespace vobi::window {

std::string unreadable_settings_text(const std::filesystem::path& support) {
    return fmt::format("vobi-window: {} does not read; it is left as it is", (support / "settings.json").string());
}

std::expected<Prefs, std::string> edit_prefs(const std::filesystem::path& support,
                                             const std::function<void(Prefs&)>& edit, SecretStore& secrets) {
    PrefsLoad load = load_prefs_checked(support);
    if (load.state == PrefsFileState::damaged) return std::unexpected(unreadable_settings_text(support));
    edit(load.prefs);
    // A failed save drops the edited copy and returns only the message, so a caller that gets
    // Prefs knows the save reported success.
    if (auto saved = save_prefs(support, load.prefs, secrets); !saved) {
        return std::unexpected(std::move(saved.error().message));
    }
    return std::move(load.prefs);
}

std::expected<Prefs, std::string> edit_prefs(const std::filesystem::path& support,
                                             const std::function<void(Prefs&)>& edit) {
    DesktopSecretStore secrets;
    return edit_prefs(support, edit, secrets);
}

std::expected<Prefs, std::string> remember_settings_tab(const std::filesystem::path& support, std::string_view tab) {
    return edit_prefs(support, [&](Prefs& p) { p.settings_tab = std::string(tab); });
}

}  // namespace vobi::window
