#pragma once
// Self-update from the maker's feed, a small JSON document fetched with curl.
//
//   parse_version, is_newer_version   "0.10.0" > "0.9.9"; "0.2.5.0" == "0.2.5"
//   parse_update_feed                 strict reading of the feed; the offered update
//   check_update_feed                 fetch (https only) and read the feed
//   download_update                   fetch the file; its SHA-256 and Ed25519 signature checked
//   detect_install_kind               how this program was installed
//   install_update                    replace the AppImage and start it, or open the page
//
// Nothing downloaded is trusted for its digest alone, which comes from the
// same feed as the file: the file must also carry a valid Ed25519 signature
// by the key compiled into the program (`UpdateConfig::public_key`). curl is
// held to https on every hop, redirects included, with certificate checks.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace vobi::app {

inline constexpr std::string_view update_platform = "linux-x86_64";

struct UpdateConfig {
    std::string app_name = "Vobi";
    std::string feed_url;       // https, path "/linux/latest.json"
    std::string changelog_url;  // https
    std::string public_key;     // 64 hexadecimal digits of the Ed25519 key; empty: nothing verifies
};

// The Ed25519 key updates must be signed with, as 64 hexadecimal digits.
// Each program defines it at build time and hands it to the command line:
// vobi-app the maker's key (VOBI_UPDATE_PUBLIC_KEY), the test program a
// test key. The library itself never names it.
extern const std::string_view update_public_key_hex;

// The maker's addresses with the given key.
UpdateConfig default_update_config(std::string_view public_key);

struct AvailableUpdate {
    std::string version;
    std::string url;
    std::string sha256;     // may be empty (then no download passes)
    std::string signature;  // base64 of the 64-byte signature of the file
    bool operator==(const AvailableUpdate&) const = default;
};

// An error text, or none (nothing newer, or nothing for this platform), or
// the update offered.
using UpdateCheck = std::expected<std::optional<AvailableUpdate>, std::string>;

std::optional<std::vector<std::uint64_t>> parse_version(std::string_view text);
bool is_newer_version(std::string_view offered, std::string_view running);

// Errors are "invalid feed: " and the reader's message ending in " at line L
// column C"; a repeated key at any level, a missing required key or a wrong
// type in any asset is an error.
UpdateCheck parse_update_feed(std::string_view text, std::string_view running, std::string_view platform);

// A stop ends curl at once (killed and reaped); the check then fails.
UpdateCheck check_update_feed(const UpdateConfig& config, std::string_view running, std::stop_token stop = {});

// Downloads `update.url` to `destination`; removes it and fails unless its
// SHA-256 equals `update.sha256` (case and surrounding white space aside)
// and `update.signature` is a valid signature of it under `public_key`.
// A stop ends curl at once; what it wrote is removed.
std::optional<std::string> download_update(const AvailableUpdate& update, std::string_view public_key,
                                           const std::filesystem::path& destination, std::stop_token stop = {});

enum class InstallKind : std::uint8_t {
    app_image,
    windows_per_user,
    windows_apps,
    mac_bundle,
    app_prefix,
    pacman_package,
    system_package,
    other_install,
};

InstallKind detect_install_kind(std::string_view executable, const std::optional<std::string>& appimage);

// The AppImage that may be replaced: `APPIMAGE` when it names a regular file
// (not a link) owned by this user, and the running executable lies inside
// the image's mount (the folder in `APPDIR`, or /tmp/.mount_*, whose
// executable is this process); else none.
std::optional<std::filesystem::path> own_appimage(const std::optional<std::string>& appimage,
                                                  const std::filesystem::path& executable);

struct InstallOutcome {
    enum class Kind : std::uint8_t { installed, page_opened, failed };
    Kind kind = Kind::failed;
    std::string text;  // why it failed
};

struct InstallSteps {
    // Runs after the new file is in place and before it is started: the
    // running instance gives up its control socket here, so the new one
    // does not find it and exit as a second start.
    std::function<void()> before_start;
    // Opens the changelog page (xdg-open by default).
    std::function<void(const std::string&)> open_page;
};

// A stop ends the download (or, once the file is fetched, keeps the
// installed program as it is): the outcome is then a failure.
InstallOutcome install_update(const UpdateConfig& config, const AvailableUpdate& update, const InstallSteps& steps,
                              std::stop_token stop = {});

// xdg-open with the address, not waited for; failures ignored.
void open_url(const std::string& address);

}  // namespace vobi::app
