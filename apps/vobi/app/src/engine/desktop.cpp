/*
 * Registers the program with the user's desktop and takes the registration back. Installing
 * settles the program path and target folders first, then writes an icon built in memory, an
 * autostart entry and a launcher entry, and last a link in the user's bin folder. Uninstalling
 * asks a running engine to quit and then removes those same paths, which both sides get from one
 * helper so that they agree. Steps that can fail return their message as the error.
 */
#include "vobi-app/engine/desktop.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include <vobi-core/records/atomic_file.hpp>
#include <vobi-core/records/desktop_entry.hpp>
#include <vobi-core/records/product.hpp>

#include "vobi-app/engine/control_socket.hpp"

namespace vobi::app {

namespace fs = std::filesystem;

namespace {

// An empty variable counts as unset, so callers fall back to their defaults instead of building
// paths from an empty string.
std::optional<std::string> env_text(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

// APPIMAGE when the program runs from an image, else the running executable.
std::optional<fs::path> program_path() {
    // The image path is taken only if the UTF-8 conversion leaves it unchanged, since it goes into
    // a desktop entry as text; otherwise the executable's own path is used.
    if (auto image = env_text("APPIMAGE"); image && lossy_utf8(*image) == *image) return fs::path(*image);
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return std::nullopt;
    return exe;
}

struct Places {
    fs::path autostart;
    fs::path applications;
    fs::path icons;
    fs::path bin;
    fs::path autostart_entry() const { return autostart / entry_name(); }
    fs::path launcher_entry() const { return applications / entry_name(); }
    fs::path icon() const { return icons / fmt::format("{}.png", vobi_application_id); }
    fs::path link() const { return bin / "vobi-app"; }
    static std::string entry_name() { return fmt::format("{}.desktop", vobi_application_id); }
};

// HOME is needed even when both XDG variables are set, because the bin folder has no variable of
// its own.
std::optional<Places> places() {
    const auto home = env_text("HOME");
    if (!home) return std::nullopt;
    const fs::path config = env_text("XDG_CONFIG_HOME").value_or(*home + "/.config");
    const fs::path data = env_text("XDG_DATA_HOME").value_or(*home + "/.local/share");
    return Places{.autostart = config / "autostart",
                  .applications = data / "applications",
                  .icons = data / "icons/hicolor/256x256/apps",
                  .bin = fs::path(*home) / ".local/bin"};
}

// New files get 0666 less the creation mask, as a plain create would give;
// the atomic writer's temporary file starts private.
std::expected<void, std::string> write_shared_file(const fs::path& path, std::string_view bytes) {
    if (auto written = write_file_atomically(path, bytes); !written) return std::unexpected(written.error().message);
    // umask can only be read by setting it, so it is put back at once. With a mask of 022 the file
    // ends up as 0644. If chmod fails, the new contents are already in place although an error is
    // returned.
    const mode_t mask = umask(0);
    umask(mask);
    if (chmod(path.c_str(), 0666 & ~mask) != 0) return std::unexpected(std::strerror(errno));
    return {};
}

// --- The icon -----------------------------------------------------------------

constexpr int icon_size = 48;

// Bitwise CRC-32 in the reflected form that PNG chunks use. The subtraction turns the low bit into
// a mask of all ones or all zeros, so the polynomial is applied without a branch.
std::uint32_t crc32(std::string_view bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (const char c : bytes) {
        crc ^= static_cast<std::uint8_t>(c);
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return crc ^ 0xFFFFFFFFu;
}

// The checksum that ends a zlib stream. Reducing at each step keeps both sums below 65521, so each
// fits its 16-bit half: the single byte 97 gives a = 98 and b = 98, hence 0x00620062.
std::uint32_t adler32(std::string_view bytes) {
    std::uint32_t a = 1, b = 0;
    for (const char c : bytes) {
        a = (a + static_cast<std::uint8_t>(c)) % 65521u;
        b = (b + a) % 65521u;
    }
    return (b << 16) | a;
}

// Most significant byte first, as PNG and the zlib checksum need: 48 becomes 00 00 00 30.
void put_u32(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

// The length counts the data alone, while the CRC covers the kind and the data, so an empty chunk
// still carries a CRC of its four kind letters.
void put_chunk(std::string& out, std::string_view kind, std::string_view data) {
    put_u32(out, static_cast<std::uint32_t>(data.size()));
    const std::string body = std::string(kind) + std::string(data);
    out += body;
    put_u32(out, crc32(body));
}

// A pixel-art face on a rounded blue tile, in 4 x 4 blocks.
std::array<std::uint8_t, 4> icon_pixel(int x, int y) {
    constexpr int radius = 10;
    // Clamping gives the nearest centre from which the corners are rounded. Pixel (0, 0) maps to
    // (10, 10), squared distance 200 against 100, and is transparent; (0, 24) maps to (10, 24),
    // exactly 100, and stays blue.
    const int cx = std::clamp(x, radius, icon_size - 1 - radius);
    const int cy = std::clamp(y, radius, icon_size - 1 - radius);
    if ((x - cx) * (x - cx) + (y - cy) * (y - cy) > radius * radius) return {0, 0, 0, 0};
    const int bx = x / 4, by = y / 4;
    // Block columns run from 0 to 11, so 3 to 8 are centred. The mouth's ends sit one row above
    // its middle, which makes the smile.
    const bool eye = by >= 4 && by <= 5 && (bx == 3 || bx == 4 || bx == 7 || bx == 8);
    const bool mouth = (by == 8 && (bx == 3 || bx == 8)) || (by == 9 && bx >= 4 && bx <= 7);
    if (eye || mouth) return {255, 255, 255, 255};
    return {47, 111, 223, 255};
}

}  // namespace

std::string app_icon_png() {
    // Rows of filter byte 0 and RGBA pixels, kept in one stored deflate block
    // (9,264 bytes fit one block's 65,535).
    std::string raw;
    for (int y = 0; y < icon_size; ++y) {
        raw.push_back('\0');
        for (int x = 0; x < icon_size; ++x) {
            for (const std::uint8_t v : icon_pixel(x, y)) raw.push_back(static_cast<char>(v));
        }
    }
    std::string zlib = {'\x78', '\x01', '\x01'};  // zlib header, final stored block
    // A stored block gives its length low byte first and then the complement: 9,264 is 0x2430,
    // written as 30 24 CF DB. The size must stay within 16 bits, so a larger icon would need more
    // than one block.
    const auto len = static_cast<std::uint16_t>(raw.size());
    zlib.push_back(static_cast<char>(len & 0xFF));
    zlib.push_back(static_cast<char>(len >> 8));
    zlib.push_back(static_cast<char>(~len & 0xFF));
    zlib.push_back(static_cast<char>((~len >> 8) & 0xFF));
    zlib += raw;
    // The checksum covers the uncompressed rows only, not the block header before them.
    put_u32(zlib, adler32(raw));

    std::string png = "\x89PNG\r\n\x1a\n";
    std::string header;
    put_u32(header, icon_size);
    put_u32(header, icon_size);
    // The explicit length is needed because the zero bytes would otherwise end the string early.
    header += std::string("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA, deflate, no filter set, no interlace
    put_chunk(png, "IHDR", header);
    put_chunk(png, "IDAT", zlib);
    put_chunk(png, "IEND", "");
    return png;
}

// The program path, HOME and the Exec text are checked before anything is written. After that the
// first failure returns and leaves the earlier files in place; running it again replaces them.
std::expected<void, std::string> install_desktop_entry() {
    const auto program = program_path();
    if (!program) return std::unexpected(std::string("cannot resolve vobi binary path"));
    const auto place = places();
    if (!place) return std::unexpected(std::string("HOME not set"));
    const auto exec = desktop_exec_program(lossy_utf8(program->native()));
    if (!exec)
        return std::unexpected(
            fmt::format("program path {} cannot stand in a desktop entry", lossy_utf8(program->native())));
    for (const fs::path& folder : {place->autostart, place->applications, place->icons, place->bin}) {
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec) return std::unexpected(fmt::format("mkdir {}: {}", folder.string(), ec.message()));
    }
    if (auto w = write_shared_file(place->icon(), app_icon_png()); !w) {
        return std::unexpected("write icon: " + w.error());
    }
    if (auto w = write_shared_file(place->autostart_entry(), autostart_entry_text(*exec)); !w) {
        return std::unexpected("write autostart: " + w.error());
    }
    if (auto w = write_shared_file(place->launcher_entry(), launcher_entry_text(*exec)); !w) {
        return std::unexpected("write launcher: " + w.error());
    }
    // symlink does not replace an existing name, so an earlier link has to go first. Its failure
    // is ignored, since usually there is just nothing there, and a name that remains makes symlink
    // report the error.
    unlink(place->link().c_str());
    if (symlink(program->c_str(), place->link().c_str()) != 0) {
        return std::unexpected(fmt::format("symlink {}: {}", place->link().string(), std::strerror(errno)));
    }
    return {};
}

// The quit comes first and its result is not checked, so removal goes on even if the engine does
// not stop. Missing files are no error either, which lets this run twice; the folders stay.
std::expected<void, std::string> uninstall_desktop_entry() {
    send_quit();
    const auto place = places();
    if (!place) return std::unexpected(std::string("HOME not set"));
    for (const fs::path& file : {place->autostart_entry(), place->launcher_entry(), place->icon()}) {
        unlink(file.c_str());
    }
    struct stat info {};
    if (lstat(place->link().c_str(), &info) == 0) unlink(place->link().c_str());
    return {};
}

// Only the marker's existence counts, not its contents; if stat fails for whatever reason, the
// welcome counts as not seen.
bool welcome_seen(const fs::path& support) {
    struct stat info {};
    return stat((support / ".welcome-seen").c_str(), &info) == 0;
}

}  // namespace vobi::app
