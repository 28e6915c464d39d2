/*
 * Decides which meetings a redaction pass must visit. What the view says about forgotten people is
 * reduced to a fingerprint and compared with the one saved for the last full pass: a difference
 * puts every meeting in scope, a match only the touched and named ones. The new fingerprint waits
 * in the progress object until sync_finish_redaction saves it, so a pass that breaks off is asked
 * for again.
 */
#include "vobi-core/sync/sync_redaction.hpp"

#include <utility>

#include "sync_values_detail.hpp"
#include "vobi-core/records/text_helpers.hpp"
#include "vobi-core/sync/sync_fields.hpp"

namespace vobi::sync {
namespace {

using detail::finite_or_null;

std::string fingerprint_of(const nlohmann::json& text_value) { return blob_hash_hex(compact_json_text(text_value)); }

std::string forgotten_fingerprint(const PeopleLibraryView& view) {
    // With nobody forgotten the result is empty, which equals the default used for a store that
    // has saved nothing, so such a store needs no full pass.
    if (view.forgotten_ids.empty() && view.forgotten_names.empty()) return {};
    nlohmann::json ids = nlohmann::json::array();
    for (const std::string& id : view.forgotten_ids) ids.push_back(id);
    nlohmann::json names = nlohmann::json::array();
    for (const ForgottenName& f : view.forgotten_names) {
        names.push_back(nlohmann::json::array({f.salt, f.hash, finite_or_null(f.order), f.key}));
    }
    nlohmann::json links = nlohmann::json::array();
    for (const ForgottenLink& l : view.forgotten_links) links.push_back(nlohmann::json::array({l.salt, l.hash}));
    // Present names count too, so renaming a person can change the fingerprint while the forgotten
    // lists stay the same. Two names that fold alike count once.
    IdSet folded;
    for (const auto& [id, person] : view.people) folded.insert(fold_name(person.name));
    nlohmann::json folded_names = nlohmann::json::array();
    for (const std::string& name : folded) folded_names.push_back(name);
    return fingerprint_of(
        nlohmann::json::array({std::move(ids), std::move(names), std::move(links), std::move(folded_names)}));
}

}  // namespace

PeopleFingerprints people_view_fingerprints(const PeopleLibraryView& view) {
    PeopleFingerprints out;
    out.forgotten = forgotten_fingerprint(view);
    nlohmann::json aliases = nlohmann::json::object();
    for (const auto& [id, canonical] : view.aliases) aliases[id] = canonical;
    nlohmann::json people = nlohmann::json::array();
    for (const auto& [id, person] : view.people) people.push_back(nlohmann::json::array({id, person.name}));
    // Contains the forgotten fingerprint, so a change there changes this one as well.
    out.people = fingerprint_of(nlohmann::json::array({std::move(aliases), std::move(people), out.forgotten}));
    return out;
}

StoreResult<RedactionScope> sync_redaction_scope(SyncStore& store, RedactionProgress& progress,
                                                 const IdSet& touched_meetings, const PeopleLibraryView& view,
                                                 const IdSet& named) {
    std::string fingerprint = forgotten_fingerprint(view);
    auto stored = sync_meta_get(store, meta_key::redacted_for);
    if (!stored) return std::unexpected(stored.error());
    if (stored->value_or(std::string()) != fingerprint) {
        progress.pending_redacted_for = std::move(fingerprint);
        return RedactionScope{.every_meeting = true};
    }
    RedactionScope scope;
    scope.meetings = touched_meetings;
    scope.meetings.insert(named.begin(), named.end());
    return scope;
}

StoreResult<void> sync_finish_redaction(SyncStore& store, RedactionProgress& progress, std::uint64_t redacted) {
    progress.pass_counters.redacted_total += redacted;
    // No pending value means the pass covered chosen meetings only and the saved fingerprint still
    // holds. If saving fails, the old one stays and the next scope is again every meeting.
    std::optional<std::string> pending = std::exchange(progress.pending_redacted_for, std::nullopt);
    if (!pending) return {};
    return sync_meta_set(store, meta_key::redacted_for, *pending);
}

}  // namespace vobi::sync
