#pragma once
// Small services of the Linux desktop, each run through the desktop's own
// command-line tools; none reports an error beyond its result.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vobi::window {

// COMPUTERNAME, HOSTNAME, /etc/hostname (each trimmed, the first not empty),
// else "Linux PC".
std::string host_name();
// The same with the host-name file given.
std::string host_name_from(const std::filesystem::path& hostname_file);

// <XDG_CONFIG_HOME or $HOME/.config>/autostart/<engine id>.desktop, or none.
std::optional<std::filesystem::path> autostart_path();

// wl-copy, then xclip, then xsel: true at the first that takes the text;
// false when none did within half a second in all (a hung tool is killed).
bool copy_to_clipboard(std::string_view text);

// MemTotal of /proc/meminfo in bytes; 0 when unknown.
std::uint64_t total_ram();
// The same from a meminfo text.
std::uint64_t total_ram_from(std::string_view meminfo);

// Starts xdg-open on the target without waiting; true when it started.
bool xdg_open(std::string_view target);

// `path` unchanged when its name already ends in "." + `extension` (ASCII
// case ignored, a leading dot not counted), else with it appended.
std::filesystem::path with_extension_if_missing(const std::filesystem::path& path, std::string_view extension);

}  // namespace vobi::window
