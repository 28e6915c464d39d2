/*
 * Treats a run as a test when VOBI_HOME is set and not empty, or when an argument equals one of
 * the given flags exactly.
 */
#include "vobi-diagnostics/diagnostics.hpp"

#include <algorithm>
#include <cstdlib>

namespace vobi {

bool diagnostics_test_mode(std::span<const std::string> arguments, std::span<const std::string_view> flags) {
    if (const char* home = std::getenv("VOBI_HOME"); home != nullptr && *home != '\0') return true;
    return std::any_of(arguments.begin(), arguments.end(), [&](const std::string& argument) {
        return std::find(flags.begin(), flags.end(), argument) != flags.end();
    });
}

}  // namespace vobi
