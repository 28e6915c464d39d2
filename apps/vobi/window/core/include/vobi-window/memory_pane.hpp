#pragma once
// The settings window's Memory tab: whether Vobi remembers across calls,
// its pause, rebuilding the index, forgetting everything, the voices it
// knows and the calendar feed of the briefs.
//
//   memory_pane_view      the pane from what it reads (pure)
//   build_memory_pane     the pane of the window state; writes nothing
//   apply_memory_change   one edit of the pane on the support folder

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include <kit-words/words.hpp>
#include <nlohmann/json.hpp>
#include <vobi-core/records/prefs.hpp>

#include "vobi-window/settings_changes.hpp"

namespace vobi::window {

struct Vobi;

nlohmann::ordered_json memory_pane_view(const kit::words::Words& words, const Prefs& prefs, std::size_t people,
                                        double now, bool hour24);
nlohmann::ordered_json build_memory_pane(const Vobi& state);

// Applies `change` at `now`: the settings saved (a settings.json that does
// not read is not saved over), the agents' memory flag kept in step, the
// index deleted or refreshed. `refresh` is asked to bring the index up to
// date in the background. Steps done before a failure stay done; the
// failure text is the first error.
std::expected<void, std::string> apply_memory_change(const std::filesystem::path& support,
                                                     const MemoryChange& change, double now,
                                                     const std::function<void()>& refresh);

}  // namespace vobi::window
