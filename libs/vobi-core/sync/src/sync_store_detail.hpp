#pragma once
// What the store's sources share: the read transaction, statements run to
// their end, and the own log as meta and the vector hold it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <kit-sql/retry.hpp>
#include <kit-sql/sqlite.hpp>

#include "vobi-core/sync/sync_store.hpp"

namespace vobi::sync::detail {

// BEGIN ... COMMIT for a consistent read of several statements; rolled back
// when dropped before commit. Writers use kit::sql::Transaction (IMMEDIATE).
class ReadTransaction {
public:
    static StoreResult<ReadTransaction> begin(kit::sql::Database& db);
    ReadTransaction(ReadTransaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
    ReadTransaction& operator=(ReadTransaction&&) = delete;
    ~ReadTransaction();
    StoreResult<void> commit();

private:
    explicit ReadTransaction(kit::sql::Database& db) : db_(&db) {}
    kit::sql::Database* db_;
};

StoreResult<kit::sql::Transaction> begin_immediate(kit::sql::Database& db);
StoreResult<void> commit(kit::sql::Transaction& tx);

inline std::span<const std::byte> bytes_of(std::span<const std::uint8_t> data) { return std::as_bytes(data); }
inline std::span<const std::byte> bytes_of(std::string_view data) {
    return {reinterpret_cast<const std::byte*>(data.data()), data.size()};
}

// Prepares (cached), binds the texts and runs `sql` to its end.
template <class... Args>
StoreResult<void> run(kit::sql::Database& db, std::string_view sql, const Args&... args) {
    auto st = db.prepare_cached(sql);
    if (!st) return std::unexpected(sqlite_error(st.error()));
    if (auto b = st->bind_all(args...); !b) return std::unexpected(sqlite_error(b.error()));
    if (auto r = st->run(); !r) return std::unexpected(sqlite_error(r.error()));
    return {};
}

// A prepared (cached) statement with its parameters bound.
template <class... Args>
StoreResult<kit::sql::Statement> query(kit::sql::Database& db, std::string_view sql, const Args&... args) {
    auto st = db.prepare_cached(sql);
    if (!st) return std::unexpected(sqlite_error(st.error()));
    if (auto b = st->bind_all(args...); !b) return std::unexpected(sqlite_error(b.error()));
    return std::move(*st);
}

StoreResult<std::optional<std::string>> meta_get(kit::sql::Database& db, std::string_view key);
StoreResult<void> meta_set(kit::sql::Database& db, std::string_view key, std::string_view value);

// The own log's values as the file holds them.
struct StoredLog {
    std::optional<std::string> device_hex;  // meta "device"
    HybridClock clock;                      // meta "hlc"; (0, 0) when malformed
    std::uint64_t seq = 0;                  // meta "seq"; 0 when malformed
    Digest16 digest{};                      // meta "digest"; zeros when malformed
    std::optional<VersionEntry> own_line;   // the vector's line of this device
    std::uint64_t own_rows_seq = 0;         // the greatest seq of an own row, held back or not
};
StoreResult<StoredLog> read_stored_log(kit::sql::Database& db, const DeviceId& device);

// The own log a writer continues: meta's seq and digest when meta belongs to
// this device (else those of the own vector line), raised to the own vector
// line and to the own rows, so no seq is handed out twice. The clock is the
// later of meta's and `memory`.
OwnLog current_own_log(const StoredLog& stored, const DeviceId& device, const HybridClock& memory);

// Whether meta and the own vector line already say `log` for this device.
bool meta_holds(const StoredLog& stored, const DeviceId& device, const OwnLog& log);

// Meta "hlc", "seq", "digest" and the own vector line, and the head in
// table own_heads.
StoreResult<void> write_own_log(kit::sql::Database& db, const DeviceId& device, const OwnLog& log);

// Heads more than this many seqs behind the newest are let go: a peer's view
// that far behind cannot be told from one of a lost copy, and is taken as
// it stands.
inline constexpr std::uint64_t own_heads_kept = 65536;

// Keeps `head` (seq 0 is no head) among the own log's heads.
StoreResult<void> record_own_head(kit::sql::Database& db, const VersionEntry& head);

// Whether a peer's view of this device's log cannot be a state of `log`:
// ahead of it, at its seq after other rows, or behind it at no head it had.
// Seq 0, and a view older than every head kept, never diverge.
StoreResult<bool> own_view_diverges(kit::sql::Database& db, const VersionEntry& view, const OwnLog& log);
std::string clock_text(const HybridClock& clock);
StoreResult<void> write_vector_line(kit::sql::Database& db, const DeviceId& origin, const VersionEntry& entry);

StoreResult<VersionVector> read_vector(kit::sql::Database& db);

// Runs `step` again while another connection holds a lock, for up to the busy
// time-out.
template <class F>
auto retry_while_busy(F&& step) -> decltype(step()) {
    return kit::sql::retry_while_busy(std::forward<F>(step), std::chrono::milliseconds(store_busy_timeout_ms));
}

}  // namespace vobi::sync::detail
