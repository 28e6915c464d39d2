#include "printable.hpp"

#include <fmt/format.h>

namespace vobi::app {

std::string printable(std::string_view text) {
    std::string out;
    for (const char c : text.substr(0, 80)) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f)
            out += fmt::format("\\x{:02x}", byte);
        else
            out += c;
    }
    if (text.size() > 80) out += "...";
    return out;
}

}  // namespace vobi::app
