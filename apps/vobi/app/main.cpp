// Entry point of vobi-app.
#include <vobi-app/command_line.hpp>

#include <csignal>
#include <iostream>
#include <string>
#include <vector>

namespace {

// Arguments are text: anything that is not UTF-8 is refused before dispatch.
bool valid_utf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
        if (len == 0 || i + len > s.size()) return false;
        char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1f) : len == 3 ? (c & 0x0f) : (c & 0x07);
        for (size_t k = 1; k < len; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3f);
        }
        const char32_t min[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < min[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
        i += len;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // A write to a pipe or socket whose reader is gone must fail, not kill us.
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        if (!valid_utf8(argv[i])) {
            vobi::app::print_error(std::cerr, "arguments must be valid UTF-8");
            return 1;
        }
        args.emplace_back(argv[i]);
    }
    return vobi::app::run_command_line(args, {std::cout, std::cerr});
}
