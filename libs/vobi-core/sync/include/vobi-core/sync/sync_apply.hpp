#pragma once
// Rows reach the store two ways: batches from a peer, merged cell by cell
// with last-writer-wins, and local changes, stamped by this device's clock
// and chained into its own log. Each apply is one BEGIN IMMEDIATE
// transaction: all of its rows and the state they change (the clock, the own
// seq and digest, the own vector line, the blobs put with them) commit
// together, or nothing does.
//
//   sync_apply_incoming     merge a peer's batch, hold back rows stamped too
//                           far ahead, release held-back rows now in reach
//   sync_apply_local        write local changes as own rows
//   sync_update_vector      merge a peer's version vector
//   sync_resume_own_log     renumber the own rows past a peer that holds
//                           more of this device's log (a restored store)
//   merge_version_vectors   the merge itself, without the store
//   sync_put_blob           store blob contents by their hash
//   sync_put_blob_matching  the same for contents a peer sent for a hash

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vobi-core/sync/sync_row_table.hpp"
#include "vobi-core/sync/sync_rows.hpp"
#include "vobi-core/sync/sync_store.hpp"

namespace vobi::sync {

// A version of a cell that met another version with a different stamp.
struct ContestedRows {
    Row losing;
    Row winning;
    bool operator==(const ContestedRows&) const = default;
};

struct ApplyOutcome {
    std::vector<Row> applied;              // written to rows, in the order applied
    std::vector<ContestedRows> contested;  // every meeting of two stamps of one cell
    std::vector<Row> quarantined;          // held back this time, in batch order
    std::vector<ObjectKey> tombstoned;     // objects whose tombstone was applied
    std::size_t skipped = 0;               // rows of objects already deleted
    std::size_t refused = 0;               // rows whose object id may not be stored (see below)
    bool operator==(const ApplyOutcome&) const = default;
};

// Who sent a batch, so that rows stamped by other devices (relayed, or
// claiming this device) and refused rows are recorded in the support
// folder's log.
struct BatchSource {
    DeviceId peer{};
    std::filesystem::path support;  // whose vobi.log gets the lines
};

// Held-back rows whose stamp is now within the drift limit are released
// first, in (origin, seq) order, and merged like the batch's own rows, so
// they reach the outcome. Rows of kind "meeting" whose object breaks the
// meeting-id rule are refused: a meeting id names a folder, and such an id
// must never reach a path. Of the own log, "hlc" is written; seq and digest
// move only by rows of this device's own that a peer gives back (the store
// lost them, put back from an older copy): those go on the log under seqs
// past it and past the seq the peer held them under, as a renumbering does,
// and reach every peer. A version held here that comes again under a later
// seq is held under that one: its origin renumbered its log, and the first
// such row past this store's line for the origin takes along the origin's
// rows still held under seqs up to the line, which the origin lost.
StoreResult<ApplyOutcome> sync_apply_incoming(SyncStore& store, std::span<const Row> rows, double now,
                                              const std::optional<BatchSource>& source = std::nullopt);

struct LocalChange {
    std::optional<Stamp> prev{};  // none: the stamp of the stored version, when there is one
    RowId id;
    nlohmann::json value;
    RowType ty = RowType::register_;
    bool operator==(const LocalChange&) const = default;
};

// A meta value written in the transaction of a local apply.
struct MetaWrite {
    std::string key;
    std::string value;
    bool operator==(const MetaWrite&) const = default;
};

// Several meta values in one IMMEDIATE transaction: all or none.
StoreResult<void> sync_meta_set_all(SyncStore& store, std::span<const MetaWrite> values);

// The rows written, in order. A change is dropped when its object is deleted,
// when it equals the stored value of the same type (numbers of one kind:
// 1 and 1.0 differ), or when the stored version still wins (a smaller number
// for a max cell); only the last of these ticks the clock. `blobs` are put in
// the same transaction, before the rows that name them, so a collection on
// another connection never sees the rows without their contents or the
// contents without their rows. `meta` is written after the rows, in the same
// transaction: bookkeeping about the rows (a file's mark) is never stored
// without them, nor they without it.
StoreResult<std::vector<Row>> sync_apply_local(SyncStore& store, std::span<const LocalChange> changes, double now,
                                               std::span<const std::string> blobs = {},
                                               std::span<const MetaWrite> meta = {});

struct VectorMerge {
    VersionVector merged;
    std::vector<DeviceId> disagreeing;  // this device first, then ascending
    bool operator==(const VectorMerge&) const = default;
};

// Merges `given` into `stored` leaving `own`'s line as it is: a missing
// origin or a greater seq takes the given line; an equal non-zero seq with
// another digest is reported and left alone. `own` is reported when the given
// vector knows more of its log (a greater seq, or the same seq and another
// digest) than `own_log`.
VectorMerge merge_version_vectors(const VersionVector& stored, const VersionVector& given, const DeviceId& own,
                                  const VersionEntry& own_log);

// Merges a peer's vector into table vector. When the peer's view of this
// device's log is no state the log had, the own log is resumed as
// `sync_resume_own_log` does, and this device is reported (first): the rows
// of the session that brought the vector went under the old seqs.
StoreResult<std::vector<DeviceId>> sync_update_vector(SyncStore& store, const VersionVector& given);

// For a peer's vector before rows are read for it. A peer's view of this
// device's log is one of the log's heads (the seq and digest at a commit,
// kept in table own_heads) unless the store was put back from an older
// copy: then it is ahead of the log, at its seq after other rows, or behind
// it at a seq the log reached by other rows. The rows written since sit on
// seqs the peer already holds for other rows, and would never be sent. Every
// own row then gets a new seq past both the view and the log, in its old
// order; stamps and values stay, so a peer takes a row it has for the
// version it holds. The view becomes a head too. When it lies behind the
// log, meta "ask_own_rows" is set: the rows the peer holds under seqs used
// again here never come by seq, and must be asked for. The number of rows
// renumbered; none, with nothing written, when the view is a state of the
// log (seq 0 and views older than every head kept count as one), or when no
// seq is left past it in the store's integer column.
StoreResult<std::optional<std::size_t>> sync_resume_own_log(SyncStore& store, const VersionVector& peer);

// A peer's blob larger than this is refused. A take of a meeting of many
// hours and a meeting's voices.json are a few megabytes at most; a larger
// blob is not one of ours, and holding it would only cost memory and disk.
inline constexpr std::size_t max_peer_blob_bytes = 64u << 20;

// 64 lowercase hex digits of SHA-256(bytes); contents already present stay.
StoreResult<std::string> sync_put_blob(SyncStore& store, std::string_view bytes);
// False, storing nothing, unless the hash of the bytes is exactly `hash`
// (an uppercase hash never matches) and the bytes are within the cap.
StoreResult<bool> sync_put_blob_matching(SyncStore& store, std::string_view hash, std::string_view bytes);

}  // namespace vobi::sync
