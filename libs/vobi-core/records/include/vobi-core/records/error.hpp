#pragma once
// The error value of vobi-core's operations: the operating-system error code
// where there is one, and a message with the component's prefix.

#include <string>
#include <system_error>

namespace vobi {

struct Error {
    std::error_code code;
    std::string message;
};

// "vobi-core: <what>: <system text>" for the errno value `err`.
Error os_error(int err, std::string what);
// An error without an operating-system cause (code `invalid_argument`).
Error invalid_input(std::string message);

}  // namespace vobi
