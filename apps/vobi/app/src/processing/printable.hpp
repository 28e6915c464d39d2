#pragma once
// A command-line argument as an error line shows it: control bytes written as
// "\xNN" and at most 80 bytes of it, so that the error stays one line on
// standard error, where the engine reads what a child said last.

#include <string>
#include <string_view>

namespace vobi::app {

std::string printable(std::string_view text);

// The whole text with its control bytes written as "\xNN", uncut.
std::string one_line(std::string_view text);

}  // namespace vobi::app
