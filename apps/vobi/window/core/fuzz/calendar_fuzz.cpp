// The calendar feed reader: never crashes on any text, and every event it
// gives has a title, an end not before its start, and comes in start order.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vobi-window/calendar.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto events = vobi::window::parse_ics_events(text);
    for (std::size_t k = 0; k < events.size(); ++k) {
        if (events[k].title.empty() || events[k].id.empty() || events[k].end < events[k].start) std::abort();
        if (k > 0 && events[k - 1].start > events[k].start) std::abort();
    }
    (void)vobi::window::parse_ics_time(text, text.substr(0, size / 2));
    (void)vobi::window::unescape_ics_text(text);
    return 0;
}
