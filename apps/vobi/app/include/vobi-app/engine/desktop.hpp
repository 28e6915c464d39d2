#pragma once
// Desktop integration for the current user: the launcher entry, the
// autostart entry (tray in background mode at login), the icon and the link
// ~/.local/bin/vobi-app; and whether the welcome pages were finished.
//
//   install_desktop_entry    writes the entries, the icon and the link
//   uninstall_desktop_entry  quits a running instance, then removes them
//   welcome_seen             <support>/.welcome-seen exists
//   desktop_exec_program     the program as one quoted, escaped Exec argument
//   launcher_entry_text, autostart_entry_text, app_icon_png  the file bodies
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

// The program text as the first argument of an Exec value: in double quotes,
// with '"', '`', '$' and '\' escaped for the quoting and then every '\'
// escaped again for the string value, and '%' doubled, so that any path
// reads back as itself and never as more arguments or a field code. None
// for a text with control characters, which no entry line can hold.
std::optional<std::string> desktop_exec_program(std::string_view program);

std::string launcher_entry_text(std::string_view exec_program);
std::string autostart_entry_text(std::string_view exec_program);

// The 48 x 48 RGBA icon as a PNG file.
std::string app_icon_png();

}  // namespace vobi::app
