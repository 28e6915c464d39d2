// Time-stamp texts: never crashes, and an accepted instant in the writable
// range reads back from its own text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vobi-core/records/time_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto t = vobi::parse_time_text(text);
    if (!t) return 0;
    const std::string written = vobi::format_time_text(*t);
    if (!vobi::readable_time(*t)) return 0;
    auto back = vobi::parse_time_text(written);
    if (!back || *back != *t) std::abort();
    return 0;
}
