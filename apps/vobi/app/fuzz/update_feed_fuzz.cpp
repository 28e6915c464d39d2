// The update feed reader: never crashes, and an offer it makes is one the
// feed really holds for the platform and newer than the running version.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vobi-app/engine/update.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto checked = vobi::app::parse_update_feed(text, "0.2.5", vobi::app::update_platform);
    if (!checked) {
        if (!checked.error().starts_with("invalid feed: ")) std::abort();
        return 0;
    }
    if (*checked) {
        if (!vobi::app::is_newer_version((*checked)->version, "0.2.5")) std::abort();
        if (text.find((*checked)->version) == std::string_view::npos) std::abort();
    }
    return 0;
}
