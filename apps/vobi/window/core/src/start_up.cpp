/*
 * Turns the command line and the system's time format into start settings, and clears the share
 * folder out of a temporary folder. read_start_options() collects the flags, and the test mode it
 * sets decides whether use_test_catalogue() installs anything. The removal works through open
 * folder descriptors rather than paths, one level at a time.
 */
#include "vobi-window/start_up.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include <vobi-core/models/models.hpp>
#include <vobi-core/records/meeting_store.hpp>
#include <vobi-diagnostics/diagnostics.hpp>

namespace vobi::window {
namespace {

bool has(std::span<const std::string> args, std::string_view word) {
    return std::find(args.begin(), args.end(), word) != args.end();
}

// Removes every entry of the open folder `dir` and closes it. Entries are
// opened relative to their folder with O_NOFOLLOW, so a link swapped in
// anywhere below is removed as a link and never followed.
void empty_folder(int dir) {
    // On success the listing owns `dir`, so closedir() below closes it; only the failure branch
    // has to close it by hand.
    DIR* listing = fdopendir(dir);
    if (listing == nullptr) {
        close(dir);
        return;
    }
    while (const dirent* entry = readdir(listing)) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        // Files and links go here. A folder makes this call fail, and only then is it opened,
        // emptied and removed. An entry that can be neither unlinked nor opened is skipped, and
        // the removal of its parent then fails quietly.
        if (unlinkat(dirfd(listing), name, 0) == 0) continue;
        const int sub = openat(dirfd(listing), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) continue;
        empty_folder(sub);
        unlinkat(dirfd(listing), name, AT_REMOVEDIR);
    }
    closedir(listing);
}

}  // namespace

std::optional<std::string> cli_option_value(std::span<const std::string> args, std::string_view name) {
    const auto it = std::find(args.begin(), args.end(), name);
    // A name that is the last argument has no value. Otherwise the next word is taken as it is,
    // even if it looks like a flag.
    if (it == args.end() || std::next(it) == args.end()) return std::nullopt;
    return *std::next(it);
}

StartOptions read_start_options(std::span<const std::string> args) {
    StartOptions options;
    options.smoke = has(args, "--smoke");
    // With both flags given, the welcome page wins and `--call` is not read.
    if (has(args, "--welcome")) {
        options.page = WindowPage::welcome();
    } else if (has(args, "--notes")) {
        auto call = cli_option_value(args, "--call");
        // A malformed id is dropped, and the notes page still opens, without a call.
        if (call && !valid_meeting_id(*call)) call.reset();
        options.page = WindowPage::notes(std::move(call));
    }
    options.language = cli_option_value(args, "--language");
    const auto theme = cli_option_value(args, "--theme");
    // Any other word leaves the theme as StartOptions sets it; the clock below works the same way.
    if (theme == "dark") options.theme = WindowTheme::dark;
    if (theme == "light") options.theme = WindowTheme::light;
    const auto clock = cli_option_value(args, "--clock");
    if (clock == "12") options.hour24 = false;
    if (clock == "24") options.hour24 = true;
    constexpr std::array<std::string_view, 3> test_flags = {"--language", "--theme", "--clock"};
    options.test_mode = diagnostics_test_mode(args, test_flags);
    return options;
}

std::expected<void, std::string> use_test_catalogue(const StartOptions& options) {
    if (!options.test_mode) return {};
    return install_test_catalogue_from_environment();
}

bool time_format_is_24_hour(std::string_view format) {
    // Flags may stand between "%" and the directive ("%-I", "%OI"); "%%" is
    // a percent sign, whatever follows it.
    constexpr std::string_view flags = "#-0EO^_";
    // Hours counted to twelve (I, l), the morning and afternoon marks (p, P) and the full
    // twelve-hour time (r). "%I:%M %p" gives false at its first directive; "%H:%M:%S" runs to the
    // end and gives true.
    constexpr std::string_view twelve_hour = "IlpPr";
    for (std::size_t at = 0; at < format.size(); ++at) {
        if (format[at] != '%') continue;
        ++at;
        while (at < format.size() && flags.find(format[at]) != std::string_view::npos) ++at;
        if (at == format.size()) break;
        if (twelve_hour.find(format[at]) != std::string_view::npos) return false;
    }
    return true;
}

bool system_uses_24_hour_clock() {
    // A separate locale object leaves the process-wide locale untouched. If it can't be made, the
    // answer is the 24-hour clock.
    locale_t locale = newlocale(LC_TIME_MASK, "", static_cast<locale_t>(nullptr));
    if (locale == static_cast<locale_t>(nullptr)) return true;
    const char* format = nl_langinfo_l(T_FMT, locale);
    // `format` may point into the locale's own data, so it is read before freelocale().
    const bool hour24 = format == nullptr || time_format_is_24_hour(format);
    freelocale(locale);
    return hour24;
}

std::filesystem::path temp_folder() {
    const char* tmp = std::getenv("TMPDIR");
    return (tmp != nullptr && *tmp != '\0') ? std::filesystem::path(tmp) : std::filesystem::path("/tmp");
}

void remove_share_folder(const std::filesystem::path& temp) {
    const int parent = open(temp.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0) return;
    const std::string name(share_folder_name);
    // A plain file or a link under this name is gone after this call. Only a real folder gets past
    // O_NOFOLLOW below and is emptied first, since AT_REMOVEDIR removes empty folders only.
    if (unlinkat(parent, name.c_str(), 0) != 0) {
        const int dir = openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (dir >= 0) {
            empty_folder(dir);
            unlinkat(parent, name.c_str(), AT_REMOVEDIR);
        }
    }
    close(parent);
}

}  // namespace vobi::window
