#pragma once
// What rows from a peer mean here, worked out before the write-back and
// recorded as own rows, so that they travel on like any local edit.
//
//   sync_after_incoming_batch          after an applied batch: touched meetings,
//                                      notes conflicts, same-person cells,
//                                      meta "arrived", then the reconciliation
//   sync_after_vector_update           after a merged vector: the origin of the
//                                      meetings that arrived, then the
//                                      reconciliation (or only the merge rule)
//   sync_reconcile_people_and_meetings deletions carried to every member of a
//                                      person, same-name merges, redaction and
//                                      known voices in the meetings in scope
//   read_arrived_meetings              meta "arrived"
//   list_sync_meeting_ids              the meetings of a scope
//
// Each recording is its own transaction; the first error ends a step and
// leaves what was recorded before it.

#include <optional>

#include "vobi-core/sync/sync_apply.hpp"
#include "vobi-core/sync/sync_recorder.hpp"

namespace vobi::sync {

StoreResult<void> sync_after_incoming_batch(SyncRecorder& recorder, const ApplyOutcome& outcome, double now);
StoreResult<void> sync_after_vector_update(SyncRecorder& recorder, double now);
StoreResult<void> sync_reconcile_people_and_meetings(SyncRecorder& recorder, const IdSet& arrived, double now);

// An absent or malformed value is the empty set; only a failed query is an
// error.
StoreResult<IdSet> read_arrived_meetings(SyncRecorder& recorder);

// The scope's ids ascending, or every stored meeting for no scope.
StoreResult<std::vector<std::string>> list_sync_meeting_ids(const std::optional<IdSet>& scope, SyncStore& store);

}  // namespace vobi::sync
