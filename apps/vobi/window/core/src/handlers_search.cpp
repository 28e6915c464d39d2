// Searching every call and the briefs of upcoming calendar events.

#include "vobi-window/handlers.hpp"
#include "vobi-window/memory_search.hpp"
#include "vobi-window/state.hpp"

namespace vobi::window {

HandlerResult handle_search(const CallContext& call, const Args& args) {
    auto view = build_search_view(*call.state, args.text("text"));
    if (!view) return std::unexpected(view.error());
    return std::move(*view);
}

}  // namespace vobi::window
