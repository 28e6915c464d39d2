#pragma once
// Diagnostics of the programs: whether this run is a test run, whose usage
// events and crash reports must be told apart from real use.

#include <span>
#include <string>
#include <string_view>

namespace vobi {

// True when VOBI_HOME is set and not empty, or when any argument equals one
// of the flag words (compared exactly).
bool diagnostics_test_mode(std::span<const std::string> arguments, std::span<const std::string_view> flags);

}  // namespace vobi
