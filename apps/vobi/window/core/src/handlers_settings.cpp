// The settings window's frame (its tab list and the tab it remembers) and
// the Calls tab. Synchronous: each reads settings.json afresh.
#include "vobi-window/engine_runs.hpp"
#include "vobi-window/handlers.hpp"
#include "vobi-window/pages.hpp"
#include "vobi-window/settings_changes.hpp"
#include "vobi-window/settings_edit.hpp"
#include "vobi-window/state.hpp"
#include "vobi-window/views.hpp"

namespace vobi::window {

HandlerResult handle_tabs(const CallContext& call, const Args&) {
    return tabs_view(call.state->words, load_prefs_without_key(call.state->support));
}

HandlerResult handle_pick_tab(const CallContext& call, const Args& args) {
    // The tab only tells where the window opens next time: a save that
    // fails is not worth a failure.
    if (const auto tab = settings_tab_from_key(args.text("key")))
        (void)remember_settings_tab(call.state->support, *tab);
    return nullptr;
}

HandlerResult handle_calls_pane(const CallContext& call, const Args&) { return build_calls_pane(*call.state); }

HandlerResult handle_calls_change(const CallContext& call, const Args& args) {
    const ChangeRecord& record = args.change("change");
    const auto change = read_calls_change(*record.value, record.repeated);
    if (!change) return std::unexpected(argument_failure_text("calls_change", "change", change.error()));
    bool consent = false;
    auto saved = edit_prefs(call.state->support, [&](Prefs& p) { consent = apply_calls_change(p, *change); });
    if (!saved) return std::unexpected(std::move(saved.error()));
    return nlohmann::ordered_json::array({build_calls_pane(*call.state), consent});
}

HandlerResult handle_retry_voice_models(const CallContext& call, const Args&) {
    // Starting the child is one posix_spawn, which returns at once; nothing
    // waits for the download (the child outlives the window), so no thread
    // of the window's is needed, nor left behind. A child that cannot start
    // is a pane in which nothing moves.
    run_models(call.state->support);
    return build_calls_pane(*call.state);
}

}  // namespace vobi::window
