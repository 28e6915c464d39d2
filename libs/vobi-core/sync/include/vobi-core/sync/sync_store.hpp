#pragma once
// The sync store: `<support folder>/sync/store.sqlite`, one SQLite database
// in WAL mode holding this device's replica of the shared cells.
//
//   meta        small named values (the key table below)
//   rows        the current version of every cell, one per RowId
//   quarantine  incoming versions stamped too far ahead, one per stamp
//   vector      the version vector: per origin the highest seq and its digest
//   blobs       the contents that blob cells and voice prints name by hash
//
// Besides the rows the store keeps this device's own log: a hybrid logical
// clock, the seq of its last own row and the running digest over its own
// rows. They live in meta ("hlc", "seq", "digest") and in the vector's own
// line, which are written in the same transaction as the rows that change
// them. A `SyncStore` holds a copy as of its last commit; writers never trust
// that copy but read the values again inside their transaction, so several
// handles, in one process or several, number their rows without gaps or
// repeats.
//
// Every writing transaction is BEGIN IMMEDIATE: it takes the write lock
// first and waits up to the busy time-out for it, where a deferred one would
// fail at once when another connection committed after its first read.
//
//   sync_store_open_at     open or create a store, load the own log
//   sync_store_load        the schema and the own log of an open connection
//   sync_read_vector       the version vector
//   sync_meta_get / _set   one meta value
//   sync_save_clock_state  merge the handle's own log into meta and vector
//   read_store_device_id   the device of a store file, read-only
//   clock_tick / _observe  the hybrid logical clock

#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <kit-sql/sqlite.hpp>

#include "vobi-core/sync/sync_rows.hpp"
#include "vobi-core/sync/sync_store_error.hpp"

namespace vobi::sync {

// Keys of table meta and who gives them their values.
namespace meta_key {
inline constexpr std::string_view device = "device";                // this device's id, 64 lowercase hex digits
inline constexpr std::string_view hlc = "hlc";                      // the clock: "<ms>.<counter>"
inline constexpr std::string_view seq = "seq";                      // the own log's last seq, decimal
inline constexpr std::string_view digest = "digest";                // the own log's digest, 32 lowercase hex digits
inline constexpr std::string_view salt = "salt";                    // the recorder
inline constexpr std::string_view people_ids = "people_ids";        // ids of the people.json last recorded or written
inline constexpr std::string_view mark_prefix = "mark:";            // + a path relative to the support folder
inline constexpr std::string_view redacted_for = "redacted_for";    // the redaction for peers
inline constexpr std::string_view arrived = "arrived";              // meetings waiting for the vector update
inline constexpr std::string_view voices = "voices";                // "off": voice prints are not shared
inline constexpr std::string_view reset = "reset";                  // the full rescan
inline constexpr std::string_view library = "library";              // the sync service
inline constexpr std::string_view listener_port = "listener_port";  // the sync listener's TCP port
inline constexpr std::string_view last_sync_prefix = "last_sync:";  // + a peer's id in hex
inline constexpr std::string_view built_prefix = "built:";          // + a meeting id: what its files were built from
inline constexpr std::string_view built_view = "built_view";        // the people fingerprint every file was built for
inline constexpr std::string_view ask_own_rows = "ask_own_rows";    // "1": lost own rows are asked back
inline constexpr std::string_view base_prefix = "base:";            // + a meeting id: what its files last held
inline constexpr std::string_view peer_line_prefix = "peer_line:";  // + a peer's id in hex: its own line as it sent it
}  // namespace meta_key

// How long another connection may hold the write lock before a statement
// gives up with SQLite's busy error.
inline constexpr int store_busy_timeout_ms = 5000;

struct HybridClock {
    std::uint64_t ms = 0;
    std::uint32_t counter = 0;
    auto operator<=>(const HybridClock&) const = default;
};

// This device's own log: the clock, the seq of the last own row (0 before
// the first) and the digest after it (zeros before the first).
struct OwnLog {
    HybridClock clock;
    std::uint64_t seq = 0;
    Digest16 digest{};
    bool operator==(const OwnLog&) const = default;
};

// An open store. The connection belongs to one thread at a time.
struct SyncStore {
    kit::sql::Database db;
    DeviceId device{};
    OwnLog log;  // as of this handle's last commit
};

std::filesystem::path sync_store_path(const std::filesystem::path& support);

// Creates the parent folder (0700) and the file (0600) when missing, opens
// it read-write in WAL mode and loads it. A file of a newer schema is refused
// and left untouched; a file that is not a database gives a SQLite error.
// Blobs still keyed by their hash move to the table with row ids when the
// disk has room for the move; until then the store works as it is.
StoreResult<SyncStore> sync_store_open_at(const std::filesystem::path& path, const DeviceId& device);

// In one transaction: refuses a schema above 1, creates the tables, and loads
// the own log. When meta "device" names another id (or none), the store is
// adopted: seq and digest come from this device's vector line. The seq is
// never below that of an own row or of the vector's own line, so a stale meta
// value cannot make a seq that peers already hold be used again.
StoreResult<void> sync_store_load(SyncStore& store);

// The whole vector, the own line included; "vector origin" or "vector
// digest" for a line whose blobs have the wrong size.
StoreResult<VersionVector> sync_read_vector(SyncStore& store);
StoreResult<std::optional<std::string>> sync_meta_get(SyncStore& store, std::string_view key);
StoreResult<void> sync_meta_set(SyncStore& store, std::string_view key, std::string_view value);

// Merges the handle's own log into meta and the vector's own line in one
// transaction, never moving the stored clock or seq back, and takes the
// merged values into the handle.
StoreResult<void> sync_save_clock_state(SyncStore& store);

// The device id recorded in a store file, opened read-only; none for a
// missing file, a store without one or a value that is not 32 bytes.
std::optional<DeviceId> read_store_device_id(const std::filesystem::path& path);

// How far ahead of the wall clock an incoming stamp may be and still be
// applied: a peer whose clock runs ahead by more than this is held back
// rather than allowed to stamp cells into everyone's future.
inline constexpr std::uint64_t max_clock_drift_ms = 300'000;

// floor(now * 1000): 0 for negative or NaN, saturated above the range.
std::uint64_t now_millis(double now);
// The greatest stamp ms applied now: now_ms + the drift (saturating), or the
// drift itself when `now` is not a finite number above zero.
std::uint64_t drift_limit_ms(double now);

// A local write: the wall clock when it is ahead, else one more tick of the
// counter (the next millisecond when the counter is full).
void clock_tick(HybridClock& clock, double now);
// An accepted incoming stamp: the clock moves up to its ms and counter.
void clock_observe(HybridClock& clock, const Stamp& stamp);

}  // namespace vobi::sync
