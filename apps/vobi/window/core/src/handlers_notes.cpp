// The Notes tab's commands: the pane, its edits, trying the notes-model
// download again and deleting a notes model that is not the chosen one.
// Each answers with the pane as it stands afterwards.
#include <system_error>

#include <kit-fetch/store.hpp>
#include <kit-text/text.hpp>
#include <vobi-core/models/models.hpp>
#include <vobi-core/records/product.hpp>

#include "vobi-window/engine_bridge.hpp"
#include "vobi-window/handlers.hpp"
#include "vobi-window/notes_pane.hpp"
#include "vobi-window/notes_tier.hpp"
#include "vobi-window/settings_changes.hpp"
#include "vobi-window/state.hpp"

namespace vobi::window {
namespace {

std::optional<NotesTier> tier_of(std::string_view key) {
    for (const NotesTierFacts& tier : notes_tiers()) {
        if (tier.key == key) return tier.tier;
    }
    return std::nullopt;
}

// A tier this machine cannot run is not taken: the page keeps such tiers
// disabled, so only a request from elsewhere reaches here. The stored tier
// can always be chosen again, and an unknown machine refuses nothing.
bool refused_tier(const Vobi& state, const NotesChange& change) {
    if (change.kind != NotesChange::Kind::model) return false;
    const auto wanted = tier_of(change.text);
    if (!wanted) return false;
    if (*wanted == load_prefs_without_key(state.support).notes_model) return false;
    const MachineMemory memory = state.machine_memory ? state.machine_memory() : MachineMemory{};
    return memory_known(memory) && !tier_runs_here(*wanted, memory);
}

}  // namespace

HandlerResult handle_notes_pane(const CallContext& call, const Args&) { return build_notes_pane(*call.state); }

HandlerResult handle_notes_change(const CallContext& call, const Args& args) {
    const Vobi& state = *call.state;
    const ChangeRecord& record = args.change("change");
    const auto change = read_notes_change(*record.value, record.repeated);
    if (!change) return std::unexpected(argument_failure_text("notes_change", "change", change.error()));
    if (refused_tier(state, *change)) return build_notes_pane(state);

    DesktopSecretStore desktop;
    SecretStore& secrets = state.secrets ? *state.secrets : desktop;
    auto applied = apply_notes_change(state.support, *change, secrets);
    if (!applied) return std::unexpected(std::move(applied.error()));
    if (change->kind == NotesChange::Kind::cloud_api_key && state.cloud_key) {
        state.cloud_key->set(applied->prefs.cloud_api_key.has_value());
    }
    if (applied->notes_model_changed) send_control_command("notes-model");
    return build_notes_pane(state);
}

HandlerResult handle_notes_try_again(const CallContext& call, const Args&) {
    // Sent before the pane is built: the pane still shows the old state, and
    // the page's next poll the new one.
    send_control_command("notes-model");
    return build_notes_pane(*call.state);
}

HandlerResult handle_delete_notes_model(const CallContext& call, const Args& args) {
    const Vobi& state = *call.state;
    const auto tier = tier_of(args.text("id"));
    if (!tier || *tier == load_prefs_without_key(state.support).notes_model) return build_notes_pane(state);
    const CatalogueModel& model = catalogue_model(*tier);
    std::error_code ec;
    std::filesystem::remove_all(state.support / "Models" / model.id, ec);  // a failure leaves a partial copy
    // The engine records its models under the store's application id, not
    // the desktop one: the claim withdrawn must be that one. The answer is
    // not needed: a model that stays simply stays.
    (void)kit::fetch::release_notes_model(model_store_root(state.support), model, model_store_app_id);
    return build_notes_pane(state);
}

}  // namespace vobi::window
