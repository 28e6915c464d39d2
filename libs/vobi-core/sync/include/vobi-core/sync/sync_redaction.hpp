#pragma once
// Which meetings a redaction pass must cover. When the user forgets a person,
// the person's voice, name and links must leave every meeting, here and in
// what this device hands its peers. Redacting every meeting after every batch
// would be slow, so meta "redacted_for" keeps the fingerprint of the
// forgotten state for which every meeting was last redacted: while it holds,
// a pass covers only the meetings that changed.
//
//   people_view_fingerprints  the people and the forgotten fingerprints
//   sync_redaction_scope      every meeting, or the touched and named ones
//   sync_finish_redaction     the bookkeeping after a pass
//
// Both fingerprints are 64 lowercase hex digits of the SHA-256 of a compact
// JSON text (numbers in their shortest round-trip form).

#include <cstdint>
#include <optional>
#include <string>

#include "vobi-core/sync/sync_people.hpp"
#include "vobi-core/sync/sync_store.hpp"

namespace vobi::sync {

struct PeopleFingerprints {
    // Over the alias map, each person's id and name, and the forgotten
    // fingerprint: it changes whenever a meeting file built from the rows can.
    std::string people{};
    // Over the forgotten ids, names and links and every person's folded name;
    // empty when nothing is forgotten.
    std::string forgotten{};
    bool operator==(const PeopleFingerprints&) const = default;
};

PeopleFingerprints people_view_fingerprints(const PeopleLibraryView& view);

struct RedactionScope {
    bool every_meeting = false;
    IdSet meetings{};  // when not every meeting
    bool operator==(const RedactionScope&) const = default;
};

// The recorder's counters over its passes. Only the meetings redacted are
// counted so far; the other counters of a pass have found no reader.
struct PassCounters {
    std::uint64_t redacted_total = 0;  // meetings redacted by this recorder
    bool operator==(const PassCounters&) const = default;
};

// What a recorder keeps of a redaction pass between its start and its end.
struct RedactionProgress {
    // The forgotten fingerprint a pass over every meeting started with,
    // stored as "redacted_for" only when that pass has finished.
    std::optional<std::string> pending_redacted_for;
    PassCounters pass_counters;
};

// Every meeting when the view's forgotten fingerprint is not meta
// "redacted_for" (absent counts as empty); the fingerprint then waits in
// `progress`. Otherwise the touched meetings and the named ones.
StoreResult<RedactionScope> sync_redaction_scope(SyncStore& store, RedactionProgress& progress,
                                                 const IdSet& touched_meetings, const PeopleLibraryView& view,
                                                 const IdSet& named);

// Counts the meetings, and stores the waiting fingerprint, if any, under
// "redacted_for". The waiting value is taken out even when storing fails: the
// next pass works it out again.
StoreResult<void> sync_finish_redaction(SyncStore& store, RedactionProgress& progress, std::uint64_t redacted);

}  // namespace vobi::sync
