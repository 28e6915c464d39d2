#pragma once
// How the window changes settings.json: read it afresh, change one thing,
// save the whole record (the last writer wins, as everywhere). A file that is
// there but does not read is never saved over: the change fails instead, so
// the user's other settings are not replaced by defaults.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <vobi-core/records/prefs.hpp>
#include <vobi-core/records/secret_store.hpp>

namespace vobi::window {

// The failure of a change over a settings.json that does not read.
std::string unreadable_settings_text(const std::filesystem::path& support);

// Reads the settings (without asking the secret store, so the key is left
// alone unless `edit` sets or clears it), applies `edit` and saves. The
// saved settings, or the failure text.
std::expected<Prefs, std::string> edit_prefs(const std::filesystem::path& support,
                                             const std::function<void(Prefs&)>& edit, SecretStore& secrets);
std::expected<Prefs, std::string> edit_prefs(const std::filesystem::path& support,
                                             const std::function<void(Prefs&)>& edit);

// Stores a tab key (one of `settings_tab_from_key`'s) as `settingsTab`.
std::expected<Prefs, std::string> remember_settings_tab(const std::filesystem::path& support, std::string_view tab);

}  // namespace vobi::window
