#include "vobi-window/memory_pane.hpp"

#include <chrono>
#include <variant>

#include <vobi-core/agents/grant_edits.hpp>
#include <vobi-core/lan/identity.hpp>
#include <vobi-core/memory/memory_names.hpp>
#include <vobi-core/memory/memory_people.hpp>
#include <vobi-core/memory/person_history.hpp>
#include <vobi-core/records/log.hpp>
#include <vobi-core/records/meeting_utils.hpp>
#include <vobi-core/sync/sync_recorder.hpp>
#include <vobi-core/sync/sync_store.hpp>

#include "vobi-window/pause_times.hpp"
#include "vobi-window/settings_edit.hpp"
#include "vobi-window/state.hpp"
#include "vobi-window/view_records.hpp"

namespace vobi::window {
namespace {

using kit::words::translate;
using nlohmann::ordered_json;

constexpr std::string_view remember_text =
    "Search your calls, who you met and what is still to do, and a brief before a meeting with people Vobi knows. "
    "From your notes, on this Mac.";
constexpr std::string_view footer_text =
    "Calls taken while paused stay out of memory. Leave one call out from its notes; delete a call to forget it. "
    "Copies in old backups stay until those backups go.";

std::expected<void, std::string> saved(const std::expected<Prefs, std::string>& result) {
    if (!result) return std::unexpected(result.error());
    return {};
}

std::expected<void, std::string> agents_flag(const std::filesystem::path& support, bool on) {
    if (auto synced = sync_agents_memory_flag(support, on); !synced) return std::unexpected(synced.error().message());
    return {};
}

// Forget Everything in the library's store, where this device has one: every
// person leaves the library without being forgotten (the calls keep their
// voices on every device, as on a device without sync) and the memory reset
// tells the paired devices to forget too.
std::expected<void, std::string> forget_everything_in_sync_store(const std::filesystem::path& support, double now) {
    std::error_code ec;
    if (!std::filesystem::exists(sync::sync_store_path(support), ec)) return {};
    // Without this device's key the store never takes part in a session.
    const auto identity = lan::read_sync_identity(support);
    if (!identity) return {};
    auto recorder = sync::sync_store_open(support, identity->device_id);
    if (!recorder) return std::unexpected(recorder.error().message());
    if (auto recorded = sync::sync_record_forget_everything(*recorder, now); !recorded)
        return std::unexpected(recorded.error().message());
    return {};
}

}  // namespace

ordered_json memory_pane_view(const kit::words::Words& words, const Prefs& prefs, std::size_t people, double now,
                              bool hour24) {
    const bool on = prefs.memory != false;
    ordered_json pane;
    pane["lang"] = words.language;
    pane["remember"] =
        ordered_json{{"title", translate(words, "Remember across calls")}, {"text", translate(words, remember_text)}};
    pane["on"] = on;
    pane["pause_title"] = translate(words, "Pause");
    pane["pause"] = on ? pause_menu(words, prefs.memory_paused_until, now, hour24) : ordered_json(nullptr);
    pane["memory"] = translate(words, "Memory");
    pane["rebuild"] = on ? ordered_json(translate(words, "Rebuild")) : ordered_json(nullptr);
    pane["forget"] = translate(words, "Forget Everything…");
    pane["confirm"] = ordered_json{
        {"title", translate(words, "Forget everything Vobi remembers?")},
        {"message", translate(words, "The index of your calls goes, and memory turns off. The notes stay.")},
        {"button", translate(words, "Forget Everything")},
        {"cancel", translate(words, "Cancel")},
    };
    pane["footer"] = translate(words, footer_text);
    pane["voices"] = ordered_json{
        {"title", translate(words, "Voices Vobi knows")},
        {"text", people == 0
                     ? ordered_json(translate(words, "Name a voice in your notes, and Vobi knows it next time."))
                     : ordered_json(nullptr)},
        {"show", translate(words, "Show People…")},
        {"people", people > 0},
    };
    pane["calendar_ics"] = ordered_json{
        {"title", translate(words, "Calendar")},
        {"hint", translate(words, "Your calendar (if you like)")},
        {"brief_title", translate(words, "Brief")},
        {"value", prefs.calendar_ics_url.value_or(std::string())},
    };
    pane["hour12"] = !hour24;
    return pane;
}

ordered_json build_memory_pane(const Vobi& state) {
    return memory_pane_view(state.words, load_prefs_without_key(state.support), load_people(state.support).size(),
                            wall_now(state), state.hour24);
}

std::expected<void, std::string> apply_memory_change(const std::filesystem::path& support, const MemoryChange& change,
                                                     double now, const std::function<void()>& refresh) {
    return std::visit(
        [&](const auto& c) -> std::expected<void, std::string> {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, memory_change::On>) {
                auto stored = saved(edit_prefs(support, [&](Prefs& p) { p.memory = c.on; }));
                auto flag = agents_flag(support, c.on);
                if (!stored) return stored;
                if (!flag) return flag;
                if (c.on) refresh();
                return {};
            } else if constexpr (std::is_same_v<T, memory_change::Pause>) {
                const double until = pause_end(c.pause, now);
                return saved(edit_prefs(support, [&](Prefs& p) { p.memory_paused_until = until; }));
            } else if constexpr (std::is_same_v<T, memory_change::Resume>) {
                return saved(edit_prefs(support, [](Prefs& p) { p.memory_paused_until.reset(); }));
            } else if constexpr (std::is_same_v<T, memory_change::Rebuild>) {
                memory_index_delete_files(support);
                if (load_prefs_without_key(support).memory != false) refresh();
                return {};
            } else {
                // The sync store first: with its rows written, no session can
                // take the emptied files for people forgotten one by one, and
                // a store that cannot be written leaves everything as it was.
                if (auto recorded = forget_everything_in_sync_store(support, now); !recorded) return recorded;
                // People memory lies beside memory/, not in it: without it
                // the People view and the next call's naming would bring
                // back the voices the user asked to forget. It goes first
                // of the files: when it cannot be emptied, the user is told
                // why and nothing else is touched (on a synced device the
                // store's rows empty it at the next session).
                if (auto erased = erase_people_memory(support); !erased)
                    return std::unexpected(erased.error().message);
                erase_memory_folder(support);
                auto stored = saved(edit_prefs(support, [](Prefs& p) { p.memory = false; }));
                auto flag = agents_flag(support, false);
                if (!stored) return stored;
                if (!flag) return flag;
                append_log_line(support, "memory", {{"forgot", "everything"}});
                return {};
            }
        },
        change);
}

}  // namespace vobi::window
