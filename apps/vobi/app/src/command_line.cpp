/*
 * Answers `--version` on the output stream with status 0; anything else, an empty argument list
 * included, puts the usage text on the error stream and returns 1.
 */
#include "vobi-app/command_line.hpp"

#include <vobi-core/product.hpp>

namespace vobi::app {

void print_error(std::ostream& err, std::string_view message) {
    err << "vobi: " << message << '\n';
    err.flush();
}

int run_command_line(std::span<const std::string> args, CommandStreams streams) {
    const std::string_view command = args.empty() ? std::string_view() : std::string_view(args.front());
    if (command == "--version") {
        streams.out << "vobi " << vobi::product_version << '\n';
        streams.out.flush();
        return 0;
    }
    print_error(streams.err, usage_text);
    return 1;
}

}  // namespace vobi::app
