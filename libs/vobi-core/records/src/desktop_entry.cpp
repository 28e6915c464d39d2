/*
 * Builds the texts of a launcher entry and an autostart entry. Both insert the program into the
 * Exec line as given, so it has to go through `desktop_exec_program` first.
 */
#include "vobi-core/records/desktop_entry.hpp"

#include <fmt/format.h>

#include "vobi-core/records/product.hpp"

namespace vobi {

std::optional<std::string> desktop_exec_program(std::string_view program) {
    std::string quoted = "\"";
    for (const char c : program) {
        // Without the cast, bytes of multi-byte characters could be negative where `char` is
        // signed and be refused as control characters.
        const auto byte = static_cast<unsigned char>(c);
        // A line break would end the Exec line early, so control characters give no result.
        if (byte < 0x20 || byte == 0x7F) return std::nullopt;
        switch (c) {
            // Escaped inside the quotes, then the backslash again for the
            // string value: \" becomes \\" and \ becomes \\\\.
            case '"':
            case '`':
            case '$':
                quoted += "\\\\";
                quoted += c;
                break;
            case '\\':
                quoted += "\\\\\\\\";
                break;
            // A single percent sign starts a field code in an Exec line; doubled, it stands for
            // itself.
            case '%':
                quoted += "%%";
                break;
            default:
                quoted += c;
        }
    }
    quoted += '"';
    return quoted;
}

std::string launcher_entry_text(std::string_view exec_program) {
    return fmt::format(
        "[Desktop Entry]\nType=Application\nName=Vobi\nComment=Offline meeting notes for your calls\n"
        "Exec={}\nIcon={}\nTerminal=false\nCategories=AudioVideo;Utility;\nStartupWMClass=vobi-window\n",
        exec_program, vobi_application_id);
}

// The option follows the closing quote of the program, so it is an argument of its own.
std::string autostart_entry_text(std::string_view exec_program) {
    return fmt::format(
        "[Desktop Entry]\nType=Application\nName=Vobi\nComment=Offline meeting notes for your calls\n"
        "Exec={} --background\nIcon={}\nTerminal=false\nCategories=AudioVideo;Utility;\n"
        "X-GNOME-Autostart-enabled=true\n",
        exec_program, vobi_application_id);
}

}  // namespace vobi
