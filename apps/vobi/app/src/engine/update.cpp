/*
 * Finds a newer release and puts it in place of the running one. A check fetches the feed with
 * curl, reads its assets by platform and offers this platform's asset if the feed's version is
 * higher than the running one. An install downloads that asset beside the running AppImage, checks
 * its SHA-256 and signature, renames it over the image and starts it; an installation of another
 * kind only gets the changelog page opened. Nothing is kept between the two: the caller carries
 * the found update from check to install. Failures travel back as text.
 */
#include "vobi-app/engine/update.hpp"

#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include <kit-fetch/store.hpp>
#include <kit-process/process.hpp>
#include <kit-text/text.hpp>
#include <vobi-core/records/atomic_file.hpp>
#include <vobi-core/records/json_table.hpp>

namespace vobi::app {

namespace fs = std::filesystem;
using json::Node;
using json::Read;

namespace {

// curl may never leave https, whatever the feed or a redirect says.
const std::vector<std::string> https_only = {"--proto", "=https", "--proto-redir", "=https"};

// Code 0 means there is no errno to describe, so the fallback text is used. Code 2 gives "No such
// file or directory (os error 2)".
std::string io_description(int code, std::string_view fallback) {
    if (code == 0) return std::string(fallback);
    return fmt::format("{} (os error {})", std::strerror(code), code);
}

// A negative code prints as None, any other as Some(n): curl ending with 22 on an HTTP error makes
// the check report "update check failed (exit Some(22))".
std::string exit_part(const kit::process::ExitStatus& status) {
    if (status.code < 0) return "None";
    return fmt::format("Some({})", status.code);
}

// --- Feed reading ---------------------------------------------------------------

struct Feed {
    std::string version;
    std::string notes;
    std::string pub_date;
    // A list of pairs rather than a map, which keeps the feed's order; the reader below makes sure
    // that no key appears twice.
    std::vector<std::pair<std::string, AvailableUpdate>> platforms;
};

using json::AsText;
using json::field;
using json::optional;
using json::required;

// clang-format off
constexpr auto asset_table = json::table<AvailableUpdate>("struct Asset", {
    field<&AvailableUpdate::url, AsText>("url", required),
    field<&AvailableUpdate::signature, AsText>("signature", required),
    field<&AvailableUpdate::sha256, AsText>("sha256", optional),
});
// clang-format on

// The assets by platform key, in the feed's order. A key given twice is
// refused, and every asset must be well formed, not only this platform's.
struct AsPlatforms {
    static Read<std::vector<std::pair<std::string, AvailableUpdate>>> read(const Node& node, json::Path path) {
        if (node.kind != json::Kind::object) return std::unexpected(json::type_error(node, "a map"));
        std::vector<std::pair<std::string, AvailableUpdate>> out;
        for (const json::Member& m : node.members) {
            // A linear search through what was read so far; the error points at the value of the
            // second occurrence.
            const bool repeated = std::any_of(out.begin(), out.end(), [&](const auto& p) { return p.first == m.key; });
            if (repeated) {
                return std::unexpected(json::custom_error(m.value, fmt::format("duplicate field `{}`", m.key)));
            }
            auto asset = json::read_table(m.value, path, asset_table);
            if (!asset) return std::unexpected(std::move(asset.error()));
            out.emplace_back(m.key, std::move(*asset));
        }
        return out;
    }
};

// clang-format off
constexpr auto feed_table = json::table<Feed>("struct Feed", {
    field<&Feed::version, AsText>("version", required),
    field<&Feed::notes, AsText>("notes", optional),
    field<&Feed::pub_date, AsText>("pub_date", required),
    field<&Feed::platforms, AsPlatforms>("platforms", required),
});
// clang-format on

Read<Feed> read_feed(const Node& node, json::Path path) { return json::read_table(node, path, feed_table); }

// --- Signatures -----------------------------------------------------------------

std::optional<std::string> verify_signature(const fs::path& file, std::string_view signature,
                                            std::string_view public_key_hex) {
    // Returns nothing when the signature fits and the reason otherwise, so callers treat a value
    // as failure. sodium_init may be called again on each check: it returns 1 when already set up,
    // and only a negative result is an error.
    if (sodium_init() < 0) return "signature check unavailable";
    unsigned char key[crypto_sign_PUBLICKEYBYTES];
    std::size_t key_size = 0;
    // The length is compared first, so the key must be exactly 64 hex digits for its 32 bytes. An
    // empty or shortened key ends here and fails the check instead of skipping it.
    if (public_key_hex.size() != 2 * sizeof(key) ||
        sodium_hex2bin(key, sizeof(key), public_key_hex.data(), public_key_hex.size(), nullptr, &key_size, nullptr) !=
            0 ||
        key_size != sizeof(key)) {
        return "downloaded update failed signature check";
    }
    // The decoder gets no characters to ignore, so a line break left at the end of the signature
    // would make it fail without this trim.
    const std::string_view sig_text = kit::text::trim_white_space(signature);
    unsigned char sig[crypto_sign_BYTES];
    std::size_t sig_size = 0;
    // A detached Ed25519 signature is 64 bytes, which is 88 characters of padded base64. Text that
    // decodes to fewer bytes is caught by the size comparison.
    if (sig_text.empty() ||
        sodium_base642bin(sig, sizeof(sig), sig_text.data(), sig_text.size(), nullptr, &sig_size, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        sig_size != sizeof(sig)) {
        return "downloaded update failed signature check";
    }
    // The detached check takes the message in one piece, so the whole download is held in memory
    // here.
    const auto bytes = read_whole_file(file);
    if (!bytes) return "downloaded update failed signature check";
    if (crypto_sign_verify_detached(sig, reinterpret_cast<const unsigned char*>(bytes->data()), bytes->size(), key) !=
        0) {
        return "downloaded update failed signature check";
    }
    return std::nullopt;
}

// Changes only A to Z and leaves other bytes alone, so the result doesn't depend on the locale and
// UTF-8 sequences stay whole.
std::string lowercase_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool is_https(std::string_view url) { return lowercase_ascii(url.substr(0, 8)) == "https://"; }

// Where a text stops being UTF-8, for the error.
std::string utf8_fault(std::string_view bytes) {
    // Steps one decoded character at a time and stops at the first that isn't valid, so the index
    // counts bytes: for 'a', 'b', 0xFF it is 2.
    std::size_t at = 0;
    while (at < bytes.size()) {
        const std::size_t length = kit::text::decode_at(bytes, at).length;
        if (!kit::text::valid_utf8(bytes.substr(at, length))) break;
        at += length;
    }
    return fmt::format("invalid utf-8 sequence from index {}", at);
}

std::optional<std::string> env_text(const char* name) {
    const char* value = std::getenv(name);
    // A variable set to an empty string counts as not set.
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

}  // namespace

UpdateConfig default_update_config(std::string_view public_key) {
    return UpdateConfig{.app_name = "Vobi",
                        .feed_url = "https://updates.vobi.app/linux/latest.json",
                        .changelog_url = "https://vobi.app/changelog",
                        .public_key = std::string(public_key)};
}

// Reads one to four dot-separated decimal numbers. "1.10.2" gives {1, 10, 2}; "v1.2", "1..2",
// "1.2." and an empty text give nothing.
std::optional<std::vector<std::uint64_t>> parse_version(std::string_view text) {
    std::vector<std::uint64_t> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = text.find('.', start);
        const std::string_view part = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
        // Four parts already stored means that this would be the fifth. The empty check also
        // catches a dot at either end.
        if (part.empty() || parts.size() == 4) return std::nullopt;
        if (!std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
        std::uint64_t value = 0;
        const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
        // The digits are known to be good by now, so an error here means a number too large for 64
        // bits; it is refused rather than wrapped.
        if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
        parts.push_back(value);
        if (dot == std::string_view::npos) return parts;
        start = dot + 1;
    }
}

// Compares number by number, not as text, so "1.10" is newer than "1.9". If either version can't
// be read the answer is false, and no update is offered.
bool is_newer_version(std::string_view offered, std::string_view running) {
    const auto a = parse_version(offered);
    const auto b = parse_version(running);
    if (!a || !b) return false;
    for (std::size_t i = 0; i < std::max(a->size(), b->size()); ++i) {
        const std::uint64_t x = i < a->size() ? (*a)[i] : 0;
        const std::uint64_t y = i < b->size() ? (*b)[i] : 0;
        if (x != y) return x > y;
    }
    return false;
}

// Three results: an error for a feed that can't be read, an empty optional when there is nothing
// newer or no asset for this platform, and otherwise the asset to install.
UpdateCheck parse_update_feed(std::string_view text, std::string_view running, std::string_view platform) {
    auto feed = json::read_document<Feed>(text, read_feed);
    if (!feed) return std::unexpected("invalid feed: " + feed.error().message);
    if (!is_newer_version(feed->version, running)) return std::optional<AvailableUpdate>{};
    for (auto& [key, asset] : feed->platforms) {
        if (key != platform) continue;
        // The version stands once at the top of the feed and the asset table has no field for it,
        // so it is copied into the asset that leaves here.
        asset.version = feed->version;
        return std::optional<AvailableUpdate>{std::move(asset)};
    }
    return std::optional<AvailableUpdate>{};
}

UpdateCheck check_update_feed(const UpdateConfig& config, std::string_view running, std::stop_token stop) {
    if (!is_https(config.feed_url)) return std::unexpected(std::string("update feed must be an https address"));
    kit::process::Command cmd{.program = "curl"};
    // With -f an HTTP error becomes a failing exit status instead of an error page that would be
    // parsed as the feed; -L follows redirects, which the protocol options below hold to https.
    // The whole transfer gets ten seconds.
    cmd.args = {"-fsSL", "--max-time", "10"};
    cmd.args.insert(cmd.args.end(), https_only.begin(), https_only.end());
    cmd.args.push_back(config.feed_url);
    cmd.stdout_mode = kit::process::Stdio::pipe;
    cmd.stderr_mode = kit::process::Stdio::pipe;
    kit::process::RunOptions options;
    options.stop = std::move(stop);
    auto out = kit::process::run(cmd, options);
    if (!out) return std::unexpected("curl failed: " + io_description(out.error().code, out.error().message));
    if (!out->status.success()) {
        return std::unexpected(fmt::format("update check failed (exit {})", exit_part(out->status)));
    }
    // Checked before parsing, so that bad bytes are reported with their position.
    if (!kit::text::valid_utf8(out->out)) return std::unexpected("invalid utf-8: " + utf8_fault(out->out));
    return parse_update_feed(out->out, running, update_platform);
}

// Returns nothing once the file at the destination has passed both the hash and the signature
// check; any text is a failure. The caller must not use the file before that.
std::optional<std::string> download_update(const AvailableUpdate& update, std::string_view public_key,
                                           const fs::path& destination, std::stop_token stop) {
    if (!is_https(update.url)) return "update download must be an https address";
    kit::process::Command cmd{.program = "curl"};
    // Unlike the feed request this sets no time limit, since a large file may take long; the stop
    // token can end it early.
    cmd.args = {"-fsSL", "--retry", "3"};
    cmd.args.insert(cmd.args.end(), https_only.begin(), https_only.end());
    cmd.args.insert(cmd.args.end(), {"-o", destination.string(), update.url});
    kit::process::RunOptions options;
    options.stop = std::move(stop);
    auto out = kit::process::run(cmd, options);
    std::error_code ec;
    if (!out) {
        // A curl ended under way leaves part of the file.
        fs::remove(destination, ec);
        return "curl download failed: " + io_description(out.error().code, out.error().message);
    }
    if (!out->status.success()) {
        fs::remove(destination, ec);
        return fmt::format("download failed (exit {})", exit_part(out->status));
    }
    auto digest = kit::fetch::file_sha256_hex(destination);
    if (!digest) return "sha256 failed: " + io_description(digest.error().value(), digest.error().message());
    const std::string expected = lowercase_ascii(kit::text::trim_white_space(update.sha256));
    // The hash is optional when the feed is read but required here: an asset without one is
    // refused. Both sides are lowercased, so a feed may write its hex digits in capitals.
    if (expected.empty() || expected != lowercase_ascii(*digest)) {
        fs::remove(destination, ec);
        return "downloaded update failed sha256 check";
    }
    if (auto bad = verify_signature(destination, update.signature, public_key)) {
        fs::remove(destination, ec);
        return bad;
    }
    return std::nullopt;
}

// The order decides: a set APPIMAGE wins over every path rule. The path is lowercased and its
// backslashes turned, so one set of patterns serves all platforms: "C:\Program
// Files\WindowsApps\x" is matched by "/windowsapps/".
InstallKind detect_install_kind(std::string_view executable, const std::optional<std::string>& appimage) {
    if (appimage && !appimage->empty()) return InstallKind::app_image;
    std::string path = lowercase_ascii(lossy_utf8(executable));
    std::replace(path.begin(), path.end(), '\\', '/');
    if (path.find("/windowsapps/") != std::string::npos) return InstallKind::windows_apps;
    if (path.find("/appdata/local/programs/") != std::string::npos) return InstallKind::windows_per_user;
    if (path.find(".app/contents/macos/") != std::string::npos) return InstallKind::mac_bundle;
    if (path.starts_with("/app/")) return InstallKind::app_prefix;
    if (path.starts_with("/usr/bin/") || path.starts_with("/usr/lib/")) {
        struct stat info {};
        // Both kinds live under the same /usr folders, so the presence of pacman's state folder
        // tells them apart.
        return lstat("/var/lib/pacman", &info) == 0 ? InstallKind::pacman_package : InstallKind::system_package;
    }
    return InstallKind::other_install;
}

std::optional<fs::path> own_appimage(const std::optional<std::string>& appimage, const fs::path& executable) {
    if (!appimage || appimage->empty()) return std::nullopt;
    struct stat info {};
    // lstat doesn't follow links, so an APPIMAGE that is a symbolic link is refused, as is a file
    // owned by a user other than the effective one.
    if (lstat(appimage->c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != geteuid()) {
        return std::nullopt;
    }
    // The image's runtime mounts it and names the mount in APPDIR; the
    // running program must come from there, so that an APPIMAGE pointed at
    // some other file never makes us overwrite it.
    const auto appdir = env_text("APPDIR");
    if (!appdir) return std::nullopt;
    std::error_code ec;
    // Links are resolved in both paths, so that two spellings of the same folder still compare
    // equal.
    const fs::path mount = fs::weakly_canonical(*appdir, ec);
    if (ec) return std::nullopt;
    const fs::path exe = fs::weakly_canonical(executable, ec);
    if (ec) return std::nullopt;
    // Compares whole path components, and the mount must be used up: /tmp/a/usr/bin/x lies in
    // /tmp/a, but /tmp/ab/x doesn't, though its text starts the same.
    const auto [m, e] = std::mismatch(mount.begin(), mount.end(), exe.begin(), exe.end());
    if (m != mount.end()) return std::nullopt;
    return fs::path(*appimage);
}

void open_url(const std::string& address) {
    kit::process::Command cmd{.program = "xdg-open", .args = {address}};
    cmd.stdin_mode = kit::process::Stdio::inherit;
    cmd.stdout_mode = kit::process::Stdio::inherit;
    cmd.stderr_mode = kit::process::Stdio::inherit;
    // The browser may outlive this call, so the child is reaped in the background and nobody waits
    // for it here.
    cmd.on_drop = kit::process::OnDrop::reap_in_background;
    (void)kit::process::spawn(cmd);
}

InstallOutcome install_update(const UpdateConfig& config, const AvailableUpdate& update, const InstallSteps& steps,
                              std::stop_token stop) {
    using Kind = InstallOutcome::Kind;
    std::error_code ec;
    // The kernel's link names the program really running, whatever name it was started by.
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return {Kind::failed, "current_exe: " + io_description(ec.value(), ec.message())};
    const auto appimage = env_text("APPIMAGE");
    const InstallKind kind = detect_install_kind(exe.native(), appimage);
    if (kind != InstallKind::app_image) {
        // Windows kinds cannot occur in this Linux program: every other
        // installation is updated by its own means, so show what is new.
        if (steps.open_page)
            steps.open_page(config.changelog_url);
        else
            open_url(config.changelog_url);
        return {Kind::page_opened, {}};
    }
    const auto image = own_appimage(appimage, exe);
    if (!image) return {Kind::failed, "APPIMAGE is not the running program's own image"};
    // The download goes into the image's own folder, because a rename can't cross file systems.
    // "Vobi.AppImage" becomes "Vobi.AppImage.update", and a plain "vobi" becomes
    // "vobi.AppImage.update".
    fs::path temp = *image;
    temp.replace_extension(image->has_extension() ? "AppImage.update" : "");
    if (!image->has_extension()) temp += ".AppImage.update";
    if (auto failed = download_update(update, config.public_key, temp, stop)) return {Kind::failed, *failed};
    // Asked to stop while the file came: the running program stays.
    if (stop.stop_requested()) {
        fs::remove(temp, ec);
        return {Kind::failed, "stopped"};
    }
    // curl creates the file without execute permission, and the image must have it before it takes
    // the final name.
    chmod(temp.c_str(), 0755);
    // The rename swaps the name in one step, so the path holds either the old image or the new
    // one, never part of a file. The running program keeps the old file open.
    fs::rename(temp, *image, ec);
    if (ec) {
        fs::remove(temp, ec);
        return {Kind::failed, "replace AppImage: " + io_description(ec.value(), ec.message())};
    }
    // Runs only when the new image is in place and before it starts, so the caller can let go of
    // what the new program will need.
    if (steps.before_start) steps.before_start();
    kit::process::Command cmd{.program = fs::absolute(*image, ec).string()};
    cmd.on_drop = kit::process::OnDrop::reap_in_background;
    (void)kit::process::spawn(cmd);
    return {Kind::installed, {}};
}

}  // namespace vobi::app
