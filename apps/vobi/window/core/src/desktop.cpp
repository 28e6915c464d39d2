/*
 * Asks the Linux desktop for the few things the window needs: the computer's name, the autostart
 * entry's path, the size of memory, the clipboard and the opening of a link. The parsing of memory
 * and host name takes its text or path as an argument, and thin wrappers supply the real system
 * files. A lookup that fails comes back as nullopt, false, 0 or a stock name, and the caller
 * decides what to show.
 */
#include "vobi-window/desktop.hpp"

#include <chrono>
#include <cstdlib>
#include <limits>

#include <kit-process/process.hpp>
#include <kit-text/text.hpp>
#include <vobi-core/records/atomic_file.hpp>
#include <vobi-core/records/product.hpp>

namespace vobi::window {
namespace {

// The clipboard tools take the text and return at once; the copy commands
// wait for them on the GUI thread, and a page told false copies by itself,
// so all of them together get no more than this.
constexpr std::chrono::milliseconds clipboard_time_limit{500};

// An unset variable and one that is not valid UTF-8 both give nullopt, while a blank one gives an
// empty string. host_name_from relies on that difference.
std::optional<std::string> trimmed_variable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || !kit::text::valid_utf8(value)) return std::nullopt;
    return std::string(kit::text::trim_white_space(value));
}

// Folds A to Z alone and ignores the locale; all other bytes, those of accented letters included,
// must match exactly.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace

std::string host_name_from(const std::filesystem::path& hostname_file) {
    // An empty COMPUTERNAME skips HOSTNAME as well: it is the variable that
    // was meant, and it says nothing.
    if (const auto computer = trimmed_variable("COMPUTERNAME")) {
        if (!computer->empty()) return *computer;
    } else if (const auto host = trimmed_variable("HOSTNAME"); host && !host->empty()) {
        return *host;
    }
    // Reached when the variables gave no name. Bytes that are not UTF-8 are replaced instead of
    // losing the whole name, and the trim takes off the newline that ends the file.
    if (const auto file = read_whole_file(hostname_file)) {
        const std::string text = kit::text::lossy_utf8(*file);
        const auto name = kit::text::trim_white_space(text);
        if (!name.empty()) return std::string(name);
    }
    return "Linux PC";
}

std::string host_name() { return host_name_from("/etc/hostname"); }

// Builds the path without touching the disk, so neither the folder nor the file need exist. An
// empty XDG_CONFIG_HOME counts as unset, as the desktop standard asks.
std::optional<std::filesystem::path> autostart_path() {
    std::filesystem::path base;
    const char* config = std::getenv("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    if (config != nullptr && *config != '\0') {
        base = config;
    } else if (home != nullptr) {
        base = std::filesystem::path(home) / ".config";
    } else {
        return std::nullopt;
    }
    return base / "autostart" / (std::string(vobi_application_id) + ".desktop");
}

bool copy_to_clipboard(std::string_view text) {
    const kit::process::Command tools[] = {
        {.program = "wl-copy"},
        {.program = "xclip", .args = {"-selection", "clipboard"}},
        {.program = "xsel", .args = {"--clipboard", "--input"}},
    };
    const auto deadline = std::chrono::steady_clock::now() + clipboard_time_limit;
    for (const kit::process::Command& command : tools) {
        // The time left is worked out anew for each tool: if wl-copy uses 200 ms, xclip gets at
        // most 300. The cast drops fractions, so less than a whole millisecond counts as none and
        // ends the loop.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        const auto output = kit::process::run(command, {.stdin_text = std::string(text), .timeout = left});
        if (output && output->status.success()) return true;
    }
    return false;
}

std::uint64_t total_ram_from(std::string_view meminfo) {
    std::size_t start = 0;
    while (start < meminfo.size()) {
        // The last line may lack a newline; find then returns npos, and min brings it back to the
        // end of the text.
        const auto end = std::min(meminfo.find('\n', start), meminfo.size());
        const std::string_view line = meminfo.substr(start, end - start);
        start = end + 1;
        if (!line.starts_with("MemTotal:")) continue;
        // 9 is the length of "MemTotal:". The line "MemTotal:  16384 kB" leaves the word "16384"
        // and gives 16777216 bytes; the unit after it is not read.
        std::string_view rest = line.substr(9);
        const auto first = rest.find_first_not_of(" \t");
        if (first == std::string_view::npos) return 0;
        rest = rest.substr(first);
        std::string_view word = rest.substr(0, rest.find_first_of(" \t"));
        if (word.starts_with('+')) word.remove_prefix(1);
        if (word.empty()) return 0;
        std::uint64_t kib = 0;
        for (const char c : word) {
            if (c < '0' || c > '9') return 0;
            // Tested before multiplying, so that kib * 10 plus a digit up to 9 still fits. A
            // larger number gives the maximum instead of wrapping round to a small one.
            if (kib > (std::numeric_limits<std::uint64_t>::max() - 9) / 10)
                return std::numeric_limits<std::uint64_t>::max();
            kib = kib * 10 + std::uint64_t(c - '0');
        }
        // 2^54 - 1 is the last count that can be multiplied by 1024 within 64 bits; 2^54 would
        // wrap to 0.
        constexpr std::uint64_t largest_kib = (std::uint64_t(1) << 54) - 1;
        if (kib > largest_kib) return std::numeric_limits<std::uint64_t>::max();
        return kib * 1024;
    }
    return 0;
}

std::uint64_t total_ram() {
    const auto text = read_whole_file("/proc/meminfo");
    return text ? total_ram_from(*text) : 0;
}

// True means that xdg-open was started, not that the target opened: nothing here waits for it or
// reads its exit status.
bool xdg_open(std::string_view target) {
    kit::process::Command command{.program = "xdg-open", .args = {std::string(target)}};
    command.on_drop = kit::process::OnDrop::reap_in_background;
    return kit::process::spawn(command).has_value();
}

std::filesystem::path with_extension_if_missing(const std::filesystem::path& path, std::string_view extension) {
    const std::string name = path.filename().string();
    const auto dot = name.rfind('.');
    // A dot in first place marks a hidden file, not an extension, so ".pdf" becomes ".pdf.pdf".
    // For "pdf", "Notes.PDF" stays as it is, and "v1.2" becomes "v1.2.pdf", since the ending is
    // added and never replaced.
    if (!name.empty() && name != "." && name != ".." && dot != std::string::npos && dot > 0 &&
        equal_ignoring_ascii_case(std::string_view(name).substr(dot + 1), extension)) {
        return path;
    }
    return std::filesystem::path(path.native() + "." + std::string(extension));
}

}  // namespace vobi::window
