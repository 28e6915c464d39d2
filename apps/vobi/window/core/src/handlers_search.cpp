// Searching every call and the briefs of upcoming calendar events.

#include <algorithm>
#include <cstdint>

#include "vobi-window/briefs.hpp"
#include "vobi-window/handlers.hpp"
#include "vobi-window/memory_search.hpp"
#include "vobi-window/state.hpp"

namespace vobi::window {

HandlerResult handle_search(const CallContext& call, const Args& args) {
    auto view = build_search_view(*call.state, args.text("text"));
    if (!view) return std::unexpected(view.error());
    return std::move(*view);
}

HandlerResult handle_upcoming_briefs(const CallContext& call, const Args& args) {
    std::optional<std::int64_t> minutes;
    // Capped while still unsigned, so a huge value cannot turn negative in the cast: 5,000,000
    // becomes 1,000,000, and 90 stays 90. Without the argument the optional stays empty and is
    // passed on that way, distinct from a horizon of 0.
    if (const auto given = args.optional_whole("horizonMinutes"))
        minutes = static_cast<std::int64_t>(std::min<std::uint64_t>(*given, 1'000'000));
    return build_upcoming_briefs(*call.state, minutes);
}

}  // namespace vobi::window
