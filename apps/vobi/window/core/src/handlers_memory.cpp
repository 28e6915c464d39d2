// The Memory tab: its pane and its edits. Synchronous: each reads
// settings.json afresh; an index refresh runs on after the reply.
#include <vobi-core/memory/person_history.hpp>
#include <vobi-core/records/small_utils.hpp>

#include "vobi-window/async_runtime.hpp"
#include "vobi-window/handlers.hpp"
#include "vobi-window/memory_pane.hpp"
#include "vobi-window/settings_changes.hpp"
#include "vobi-window/state.hpp"

namespace vobi::window {
namespace {

// The refresh reads the clock when it starts, not when it was asked for.
void start_index_refresh(const CallContext& call) {
    auto task = [support = call.state->support, clock = call.state->clock] {
        (void)memory_index_background_pass(support, clock ? clock->clock_wall_now() : SystemClock().clock_wall_now());
    };
    // Not started (the window is closing): the next reader of the index,
    // a search or the People tab, brings it up to date itself.
    if (call.background != nullptr) (void)call.background->spawn(std::move(task));
}

}  // namespace

HandlerResult handle_memory_pane(const CallContext& call, const Args&) { return build_memory_pane(*call.state); }

HandlerResult handle_memory_change(const CallContext& call, const Args& args) {
    const ChangeRecord& record = args.change("change");
    const auto change = read_memory_change(*record.value, record.repeated);
    if (!change) return std::unexpected(argument_failure_text("memory_change", "change", change.error()));
    auto applied =
        apply_memory_change(call.state->support, *change, wall_now(*call.state), [&] { start_index_refresh(call); });
    if (!applied) return std::unexpected(std::move(applied.error()));
    return build_memory_pane(*call.state);
}

}  // namespace vobi::window
