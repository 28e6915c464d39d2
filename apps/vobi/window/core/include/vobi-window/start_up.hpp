#pragma once
// What the command line of vobi-window asks for, and the start-up steps that
// need no window: the page to open first, the language, theme and clock
// options, and the clean-up of the share folder.

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vobi-window/pages.hpp"

namespace vobi::window {

// The argument that directly follows the first argument equal to `name`,
// copied whole (also when it looks like another option); none when `name`
// is absent or the last argument.
std::optional<std::string> cli_option_value(std::span<const std::string> args, std::string_view name);

struct StartOptions {
    bool smoke = false;
    WindowPage page = WindowPage::settings();
    std::optional<std::string> language;  // "--language", handed to the loader
    WindowTheme theme = WindowTheme::none;
    std::optional<bool> hour24;  // "--clock": none means the system convention
    bool test_mode = false;      // VOBI_HOME set, or a test option given
};

// Reads every argument, the program path included; positions do not matter
// and unknown arguments are ignored. A "--call" value that is not a meeting
// id is dropped here, before it could reach a page URL.
StartOptions read_start_options(std::span<const std::string> args);

// In a test run, the catalogue the engine of that run reads as well (the
// file VOBI_TEST_CATALOGUE names), so that both programs agree on which
// models are there; nothing outside a test run. The error names the fault of
// the file.
std::expected<void, std::string> use_test_catalogue(const StartOptions& options);

// True when a C library time format ("%H:%M", "%I:%M:%S %p") has no 12-hour
// directive (I, l, p, P or r after "%" and any flags "#-0EO^_").
bool time_format_is_24_hour(std::string_view format);
// True when the time format of the user's locale (LC_TIME) is a 24-hour
// one; also true when the locale cannot be loaded.
bool system_uses_24_hour_clock();

// The temporary folder: TMPDIR when set and not empty, else "/tmp".
std::filesystem::path temp_folder();

// The folder the share commands hand documents out of.
inline constexpr std::string_view share_folder_name = "Vobi Share";

// Removes `<temp>/Vobi Share` and everything in it without following any
// symbolic link: a link of that name, or one inside it, is removed as a link.
// Every error is ignored.
void remove_share_folder(const std::filesystem::path& temp);

}  // namespace vobi::window
