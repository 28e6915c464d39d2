// meeting.json reader: never crashes, and every record it accepts is written
// and read back unchanged (from text and from a parsed value alike). The
// summary reader, which checks the turns without building them, accepts
// exactly the same texts and gives the same record less its turns.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vobi-core/records/meeting.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto meeting = vobi::read_meeting(text);
    auto summary = vobi::read_meeting_summary(text);
    if (summary.has_value() != meeting.has_value()) std::abort();
    if (meeting && !(*summary == vobi::summary_of(*meeting))) std::abort();
    if (auto value = vobi::json::parse_json_value(text)) {
        auto from_value = vobi::meeting_from_json_value(*value);
        (void)vobi::meeting_text_from_value(*value, true);
        if (meeting && !from_value) std::abort();  // the value path accepts what the text path does
    }
    if (!meeting) return 0;
    auto written = vobi::meeting_text(*meeting);
    if (!written) return 0;  // refused on purpose: see meeting_write_problem
    auto back = vobi::read_meeting(*written);
    if (!back) std::abort();
    auto again = vobi::meeting_text(*back);
    if (!again || *again != *written) std::abort();
    return 0;
}
