#pragma once
// Desktop integration for the current user: the launcher entry, the
// autostart entry (tray in background mode at login), the icon and the link
// ~/.local/bin/vobi-app; and whether the welcome pages were finished.
//
//   install_desktop_entry    writes the entries, the icon and the link
//   uninstall_desktop_entry  quits a running instance, then removes them
//   welcome_seen             <support>/.welcome-seen exists
//   app_icon_png             the icon's file body (the entries' texts are
//                            vobi-core's desktop_entry.hpp, shared with the window)
//
// Only per-user XDG folders are touched; entries and the icon are replaced
// atomically, so a desktop reading them never sees half a file.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vobi::app {

std::expected<void, std::string> install_desktop_entry();
std::expected<void, std::string> uninstall_desktop_entry();
bool welcome_seen(const std::filesystem::path& support);

// The 48 x 48 RGBA icon as a PNG file.
std::string app_icon_png();

}  // namespace vobi::app
