/*
 * Builds `Error` values with a common message prefix; `os_error` also appends the system's text
 * for the given errno value.
 */
#include "vobi-core/records/error.hpp"

#include <cerrno>

namespace vobi {

Error os_error(int err, std::string what) {
    const std::error_code code(err, std::generic_category());
    return Error{code, "vobi-core: " + what + ": " + code.message()};
}

Error invalid_input(std::string message) {
    return Error{std::make_error_code(std::errc::invalid_argument), "vobi-core: " + message};
}

}  // namespace vobi
