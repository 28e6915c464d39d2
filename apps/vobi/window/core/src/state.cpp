/*
 * Assembles the state the window works with: the support folder, the words, the clock and the
 * shared caches. Values in StartOptions come before what the system says, for the language as for
 * the hour format.
 */
#include "vobi-window/state.hpp"

#include "vobi-window/calls_list.hpp"
#include "vobi-window/memory_search.hpp"

#include <kit-words/locale.hpp>
#include <vobi-core/records/folders.hpp>

namespace vobi::window {

kit::words::Words load_ui_words(const std::optional<std::string>& language) {
    const std::string_view chosen = language ? std::string_view(*language) : kit::words::current_ui_language();
    return kit::words::load_words(kit::words::kProductSet, chosen);
}

double wall_now(const Vobi& state) {
    // A state without a clock still gets the real time, from a temporary SystemClock.
    if (state.clock) return state.clock->clock_wall_now();
    return SystemClock().clock_wall_now();
}

Vobi make_state(const StartOptions& options) {
    Vobi state;
    state.support = support_folder();
    state.words = load_ui_words(options.language);
    state.clock = std::make_shared<SystemClock>();
    // Needs `support` to be set already, as does the diagnostics context below.
    state.meetings = std::make_shared<MeetingSummaryCache>(state.support);
    state.calls_list = std::make_shared<CallsListCache>();
    state.search_sync = std::make_shared<SearchSync>();
    state.hour24 = options.hour24.value_or(system_uses_24_hour_clock());
    state.theme = options.theme;
    state.test_mode = options.test_mode;
    state.diagnostics.context = window_diagnostics_context(state.support, options.test_mode);
    return state;
}

}  // namespace vobi::window
