// Take blobs: never crashes, and every take it accepts is written in a
// layout that reads back to the same take and the same text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vobi-core/sync/sync_take.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto take = vobi::sync::parse_take_json(text);
    if (!take) return 0;
    const std::string written = vobi::sync::take_to_json_text(*take);
    auto back = vobi::sync::parse_take_json(written);
    if (!back || *back != *take) std::abort();
    if (vobi::sync::take_to_json_text(*back) != written) std::abort();
    return 0;
}
