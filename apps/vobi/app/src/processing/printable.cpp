/*
 * Rewrites text byte by byte for one-line output; bytes from 0x80 up pass unchanged.
 */
#include "printable.hpp"

#include <fmt/format.h>

namespace vobi::app {

std::string one_line(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f)
            out += fmt::format("\\x{:02x}", byte);
        else
            out += c;
    }
    return out;
}

std::string printable(std::string_view text) {
    // The cut comes before the escaping: 80 line feeds give 320 characters, then the dots.
    std::string out = one_line(text.substr(0, 80));
    if (text.size() > 80) out += "...";
    return out;
}

}  // namespace vobi::app
