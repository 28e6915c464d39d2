// settings.json reader: never crashes, and what it accepts round-trips.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vobi-core/records/prefs.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto prefs = vobi::read_prefs(text);
    if (!prefs) return 0;
    const std::string written = vobi::write_prefs(*prefs);
    auto back = vobi::read_prefs(written);
    if (!back) std::abort();
    // The written texts are compared, not the records, so the first write may normalise the input,
    // but a second one must reproduce it byte for byte.
    if (vobi::write_prefs(*back) != written) std::abort();
    return 0;
}
