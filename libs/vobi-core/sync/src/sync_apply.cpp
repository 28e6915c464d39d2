#include "vobi-core/sync/sync_apply.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <set>

#include <fmt/format.h>

#include "sync_store_detail.hpp"
#include "vobi-core/records/hex_text.hpp"
#include "vobi-core/records/log.hpp"
#include "vobi-core/records/meeting_store.hpp"
#include "vobi-core/sync/sync_fields.hpp"
#include "vobi-core/sync/sync_notes.hpp"
#include "vobi-core/sync/sync_queries.hpp"

namespace vobi::sync {

using detail::bytes_of;
using kit::sql::Database;

namespace {

// Whether objects are deleted, asked once per object and transaction: only a
// tombstone written in the same transaction changes the answer, and the
// write lock keeps every other connection out.
class DeletedObjects {
public:
    explicit DeletedObjects(Database& db) : db_(db) {}

    StoreResult<bool> deleted(const RowId& id) {
        ObjectKey key{id.kind, id.object};
        if (auto it = known_.find(key); it != known_.end()) return it->second;
        auto answer = sync_object_deleted(db_, id.kind, id.object);
        if (!answer) return std::unexpected(answer.error());
        known_.emplace(std::move(key), *answer);
        return *answer;
    }

    // Writes the tombstone's row and removes the object's other rows.
    StoreResult<void> tombstone(const Row& row) {
        if (auto r = sync_delete_object_rows(db_, row.id.kind, row.id.object); !r) return r;
        known_[ObjectKey{row.id.kind, row.id.object}] = true;
        return {};
    }

private:
    Database& db_;
    std::map<ObjectKey, bool> known_;
};

// A row a peer may not put into this store: its object would name a folder
// it may not name, or its seq does not fit the store's integer column.
bool refused_at_the_door(const Row& row) {
    if (row.id.kind == "meeting" && !valid_meeting_id(row.id.object)) return true;
    return row.seq > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}

// Merging incoming rows that are within the drift limit, one at a time.
struct IncomingMerge {
    Database& db;
    const DeviceId& device;
    HybridClock clock;
    DeletedObjects deleted;
    ApplyOutcome outcome;
    bool drops_blob = false;
    // The own log, read once an own row is taken: rows of this device's own
    // that a peer gives back (its store lost them, put back from an older
    // copy) go on the log under new seqs.
    std::optional<OwnLog> log;
    bool log_moved = false;
    // Origins whose rows moved past this store's line, and the lines read.
    std::set<DeviceId> refiled;
    std::map<DeviceId, std::uint64_t> lines;

    StoreResult<void> merge(const Row& incoming) {
        clock_observe(clock, incoming.stamp);
        if (incoming.ty != RowType::tombstone) {
            auto dead = deleted.deleted(incoming.id);
            if (!dead) return std::unexpected(dead.error());
            if (*dead) {
                ++outcome.skipped;
                return {};
            }
        }
        auto stored = sync_get_row(db, incoming.id);
        if (!stored) return std::unexpected(stored.error());
        if (*stored) {
            if (incoming_row_wins(**stored, incoming)) {
                outcome.contested.push_back(ContestedRows{**stored, incoming});
            } else {
                // Equal stamps: the same version, seen before.
                if ((*stored)->stamp != incoming.stamp) {
                    outcome.contested.push_back(ContestedRows{incoming, **stored});
                } else if (incoming.seq > (*stored)->seq && incoming.stamp.device != device) {
                    return renumbered_by_origin(**stored, incoming.seq);
                }
                return {};
            }
        }
        std::optional<Row> renumbered;
        if (incoming.stamp.device == device) {
            auto next = next_own_seq(incoming.seq);
            if (!next) return std::unexpected(next.error());
            if (*next) {
                renumbered = incoming;
                renumbered->seq = **next;
                log->seq = renumbered->seq;
                log->digest = row_log_digest(log->digest, *renumbered);
                log_moved = true;
            }
        }
        const Row& row = renumbered ? *renumbered : incoming;
        drops_blob = drops_blob || row_drops_blob(*stored, row);
        if (auto put = sync_put_row(db, RowTable::rows, row); !put) return std::unexpected(put.error());
        if (row.ty == RowType::tombstone) {
            if (auto r = deleted.tombstone(row); !r) return r;
            outcome.tombstoned.push_back(ObjectKey{row.id.kind, row.id.object});
        }
        outcome.applied.push_back(row);
        return {};
    }

    // A row held here comes again under a later seq: its origin's store was
    // put back from an older copy, and the origin renumbered its log. It is
    // held under the later seq, so that it goes on to the peers whose view
    // lies between. The first time such a row passes this store's line for
    // the origin, the origin's rows still held under seqs up to that line
    // move to its seq: the origin renumbers every row it holds, and those it
    // does not come again (they are the rows it lost, now given back to it),
    // while a peer that met the origin after the put-back may hold other rows
    // under their old seqs, and gets them only under a later one.
    StoreResult<void> renumbered_by_origin(const Row& stored, std::uint64_t seq) {
        const DeviceId& origin = stored.stamp.device;
        auto line = line_of(origin);
        if (!line) return std::unexpected(line.error());
        if (stored.seq <= *line && seq > *line && refiled.insert(origin).second) {
            if (auto r = detail::run(db, "UPDATE rows SET seq = ?3 WHERE device = ?1 AND seq <= ?2", bytes_of(origin),
                                     static_cast<std::int64_t>(*line), static_cast<std::int64_t>(seq));
                !r)
                return r;
        }
        return detail::run(db, "UPDATE rows SET seq = ?5 WHERE kind = ?1 AND object = ?2 AND field = ?3 AND key = ?4",
                           stored.id.kind, stored.id.object, stored.id.field, stored.id.key,
                           static_cast<std::int64_t>(seq));
    }

    // This store's vector line for an origin: the seq its rows are known to.
    StoreResult<std::uint64_t> line_of(const DeviceId& origin) {
        if (const auto it = lines.find(origin); it != lines.end()) return it->second;
        auto st = detail::query(db, "SELECT seq FROM vector WHERE origin = ?1", bytes_of(origin));
        if (!st) return std::unexpected(st.error());
        auto row = st->step();
        if (!row) return std::unexpected(sqlite_error(row.error()));
        const std::uint64_t seq = *row ? static_cast<std::uint64_t>(st->column_int64(0)) : 0;
        st->reset();
        lines.emplace(origin, seq);
        return seq;
    }

    // The seq an own row taken back goes under: past the log and past the
    // seq the peer held it under, which no later own row may take again.
    // None when the store's integer column has no seq left, the row then
    // kept under its own.
    StoreResult<std::optional<std::uint64_t>> next_own_seq(std::uint64_t held_under) {
        if (!log) {
            auto stored = detail::read_stored_log(db, device);
            if (!stored) return std::unexpected(stored.error());
            log = detail::current_own_log(*stored, device, clock);
        }
        const std::uint64_t past = std::max(log->seq, held_under);
        if (past >= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::optional<std::uint64_t>{};
        }
        return std::optional<std::uint64_t>{past + 1};
    }
};

// The held-back rows whose stamp is now within `limit`, taken out of
// quarantine, by origin and seq. Found through the index on their time, so
// an apply costs the same however many rows wait. The column holds the bits
// of the unsigned stamp: those at or past 2^63 read as negative numbers and
// are within only a limit past 2^63 too.
StoreResult<std::vector<Row>> take_released(Database& db, std::uint64_t limit) {
    static const std::string below = fmt::format("SELECT {} FROM quarantine WHERE ms BETWEEN 0 AND ?1", row_columns);
    static const std::string beyond = fmt::format("SELECT {} FROM quarantine WHERE ms >= 0 OR ms <= ?1", row_columns);
    const bool past_signed = limit > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    auto st = detail::query(db, past_signed ? beyond : below, static_cast<std::int64_t>(limit));
    if (!st) return std::unexpected(st.error());
    auto released = read_row_lines(*st);
    if (!released) return std::unexpected(released.error());
    for (const Row& r : *released) {
        if (auto gone =
                detail::run(db,
                            "DELETE FROM quarantine WHERE kind = ?1 AND object = ?2 AND field = ?3 AND key = ?4 "
                            "AND ms = ?5 AND counter = ?6 AND device = ?7",
                            r.id.kind, r.id.object, r.id.field, r.id.key, static_cast<std::int64_t>(r.stamp.ms),
                            static_cast<std::int64_t>(r.stamp.counter), bytes_of(r.stamp.device));
            !gone)
            return std::unexpected(gone.error());
    }
    std::stable_sort(released->begin(), released->end(), [](const Row& a, const Row& b) {
        return std::tie(a.stamp.device, a.seq) < std::tie(b.stamp.device, b.seq);
    });
    return released;
}

StoreResult<HybridClock> stored_clock(Database& db) {
    auto hlc = detail::meta_get(db, meta_key::hlc);
    if (!hlc) return std::unexpected(hlc.error());
    if (!*hlc) return HybridClock{};
    const auto parsed = parse_dotted_number(**hlc);
    return parsed ? HybridClock{parsed->first, parsed->second} : HybridClock{};
}

// Rows stamped by devices other than the sender are relayed, or claim to be
// this device's own: both are merged by the ordinary rules, and recorded.
void log_batch(const SyncStore& store, const BatchSource& source, std::span<const Row> rows,
               const ApplyOutcome& outcome) {
    std::size_t relayed = 0;
    std::size_t own = 0;
    for (const Row& r : rows) {
        if (r.stamp.device == source.peer) continue;
        ++relayed;
        if (r.stamp.device == store.device) ++own;
    }
    const std::string peer = encode_hex(source.peer);
    if (relayed > 0)
        append_log_line(source.support, "sync relayed rows", {{"peer", peer}, {"rows", relayed}, {"own", own}});
    if (outcome.refused > 0)
        append_log_line(source.support, "sync refused rows", {{"peer", peer}, {"rows", outcome.refused}});
}

StoreResult<void> put_blob_in(Database& db, std::string_view hash, std::string_view bytes) {
    return detail::run(db, "INSERT OR IGNORE INTO blobs (hash, bytes) VALUES (?1, ?2)", hash, bytes_of(bytes));
}

// After a commit that may have dropped the last reference to a blob. A
// failure is returned while the rows stay committed.
StoreResult<void> collect_if(SyncStore& store, bool dropped) {
    if (!dropped) return {};
    auto collected = sync_collect_blob_garbage(store);
    if (!collected) return std::unexpected(collected.error());
    return {};
}

// Whether a peer's view of a log (`theirs`) holds more of it than `ours`: a
// greater seq, or the same seq after other rows.
bool knows_more_of(const VersionEntry& theirs, const VersionEntry& ours) {
    return theirs.seq > ours.seq || (theirs.seq == ours.seq && theirs.seq != 0 && theirs.digest != ours.digest);
}

// When a peer's view of this device's log is no state the log had, the
// store was put back from an older copy (see `sync_resume_own_log`): every
// own row gets a new seq past both the view and the log, in its old order.
// The chain goes on from the peer's digest when its view is not behind,
// else from the log's own. The view is kept as a head: a peer that holds it
// lacks none of the renumbered rows. When the view lies behind the log, the
// peer never sends the rows it holds under seqs the log has used again, so
// they are asked for (meta "ask_own_rows"); so they are too, wherever the
// view lies, when it came only with the peer's vector (`from_vector`), the
// peer's rows of this session already sent. The number of rows renumbered;
// none when the view is a state of the log, or when no seq is left for the
// rows in the store's integer column (a view no device of ours sends), the
// log then left as it is.
StoreResult<std::optional<std::size_t>> resume_own_log_in(Database& db, const DeviceId& device,
                                                          const VersionEntry& view, OwnLog& log,
                                                          bool from_vector = false) {
    auto diverged = detail::own_view_diverges(db, view, log);
    if (!diverged) return std::unexpected(diverged.error());
    if (!*diverged) return std::optional<std::size_t>{};
    static const std::string own_rows = fmt::format("SELECT {} FROM rows WHERE device = ?1 ORDER BY seq", row_columns);
    auto st = detail::query(db, own_rows, bytes_of(device));
    if (!st) return std::unexpected(st.error());
    auto rows = read_row_lines(*st);
    if (!rows) return std::unexpected(rows.error());
    st->reset();
    constexpr auto column_max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    const std::uint64_t base = std::max(view.seq, log.seq);
    if (base > column_max || column_max - base < rows->size()) return std::optional<std::size_t>{};
    OwnLog next = log;
    next.seq = base;
    next.digest = view.seq >= log.seq ? view.digest : log.digest;
    for (Row& row : *rows) {
        row.seq = ++next.seq;
        next.digest = row_log_digest(next.digest, row);
        if (auto r =
                detail::run(db, "UPDATE rows SET seq = ?5 WHERE kind = ?1 AND object = ?2 AND field = ?3 AND key = ?4",
                            row.id.kind, row.id.object, row.id.field, row.id.key, static_cast<std::int64_t>(row.seq));
            !r)
            return std::unexpected(r.error());
    }
    if (auto r = detail::write_own_log(db, device, next); !r) return std::unexpected(r.error());
    if (auto r = detail::record_own_head(db, view); !r) return std::unexpected(r.error());
    if (view.seq < log.seq || from_vector) {
        if (auto r = detail::meta_set(db, meta_key::ask_own_rows, "1"); !r) return std::unexpected(r.error());
    }
    log = next;
    return std::optional<std::size_t>{rows->size()};
}

}  // namespace

StoreResult<ApplyOutcome> sync_apply_incoming(SyncStore& store, std::span<const Row> rows, double now,
                                              const std::optional<BatchSource>& source) {
    auto tx = detail::begin_immediate(store.db);
    if (!tx) return std::unexpected(tx.error());
    auto clock = stored_clock(store.db);
    if (!clock) return std::unexpected(clock.error());
    IncomingMerge m{.db = store.db,
                    .device = store.device,
                    .clock = std::max(*clock, store.log.clock),
                    .deleted = DeletedObjects(store.db),
                    .outcome = {},
                    .log = std::nullopt,
                    .refiled = {},
                    .lines = {}};
    const std::uint64_t limit = drift_limit_ms(now);

    auto released = take_released(store.db, limit);
    if (!released) return std::unexpected(released.error());
    for (const Row& r : *released) {
        if (auto ok = m.merge(r); !ok) return std::unexpected(ok.error());
    }
    for (const Row& r : rows) {
        if (refused_at_the_door(r)) {
            ++m.outcome.refused;
            continue;
        }
        if (r.stamp.ms > limit) {
            // Not observed: a clock far ahead must not pull this one along.
            if (auto put = sync_put_row(store.db, RowTable::quarantine, r); !put) return std::unexpected(put.error());
            m.outcome.quarantined.push_back(r);
            continue;
        }
        if (auto ok = m.merge(r); !ok) return std::unexpected(ok.error());
    }
    // Incoming rows move the clock, and seq and digest only by own rows
    // taken back.
    if (m.log_moved) {
        m.log->clock = m.clock;
        if (auto r = detail::write_own_log(store.db, store.device, *m.log); !r) return std::unexpected(r.error());
    } else if (auto r = detail::meta_set(store.db, meta_key::hlc, detail::clock_text(m.clock)); !r) {
        return std::unexpected(r.error());
    }
    if (!m.outcome.applied.empty()) {
        if (auto r = detail::meta_set(store.db, meta_key::built_view, ""); !r) return std::unexpected(r.error());
    }
    if (auto r = detail::commit(*tx); !r) return std::unexpected(r.error());
    if (m.log_moved) store.log = *m.log;
    store.log.clock = m.clock;

    if (source) log_batch(store, *source, rows, m.outcome);
    if (auto r = collect_if(store, m.drops_blob); !r) return std::unexpected(r.error());
    return std::move(m.outcome);
}

StoreResult<std::vector<Row>> sync_apply_local(SyncStore& store, std::span<const LocalChange> changes, double now,
                                               std::span<const std::string> blobs, std::span<const MetaWrite> meta) {
    auto tx = detail::begin_immediate(store.db);
    if (!tx) return std::unexpected(tx.error());
    // The own log as the file holds it now: another handle may have written
    // own rows since this one last committed.
    auto stored = detail::read_stored_log(store.db, store.device);
    if (!stored) return std::unexpected(stored.error());
    OwnLog log = detail::current_own_log(*stored, store.device, store.log.clock);

    for (const std::string& bytes : blobs) {
        if (auto r = put_blob_in(store.db, blob_hash_hex(bytes), bytes); !r) return std::unexpected(r.error());
    }
    DeletedObjects deleted(store.db);
    std::vector<Row> written;
    bool drops_blob = false;
    for (const LocalChange& change : changes) {
        if (change.ty != RowType::tombstone) {
            auto dead = deleted.deleted(change.id);
            if (!dead) return std::unexpected(dead.error());
            if (*dead) continue;
        }
        auto existing = sync_get_row(store.db, change.id);
        if (!existing) return std::unexpected(existing.error());
        const std::optional<Row>& stored_row = *existing;
        if (stored_row && stored_row->ty == change.ty && change.ty != RowType::tombstone &&
            json_equal_strict(stored_row->value, change.value))
            continue;
        clock_tick(log.clock, now);
        Row row{
            .id = change.id,
            .ty = change.ty,
            .value = change.value,
            .stamp = Stamp{log.clock.ms, log.clock.counter, store.device},
            .seq = log.seq + 1,
            // The version this change replaces, so that the rules on
            // incoming rows can tell a correction from a concurrent edit.
            .prev = change.prev  ? change.prev
                    : stored_row ? std::optional(stored_row->stamp)
                                 : std::nullopt,
        };
        if (stored_row && !incoming_row_wins(*stored_row, row)) continue;
        drops_blob = drops_blob || row_drops_blob(stored_row, row);
        log.seq = row.seq;
        log.digest = row_log_digest(log.digest, row);
        if (auto put = sync_put_row(store.db, RowTable::rows, row); !put) return std::unexpected(put.error());
        if (row.ty == RowType::tombstone) {
            if (auto r = deleted.tombstone(row); !r) return std::unexpected(r.error());
        }
        written.push_back(std::move(row));
    }
    if (!detail::meta_holds(*stored, store.device, log)) {
        if (auto r = detail::write_own_log(store.db, store.device, log); !r) return std::unexpected(r.error());
    }
    for (const MetaWrite& m : meta) {
        if (auto r = detail::meta_set(store.db, m.key, m.value); !r) return std::unexpected(r.error());
    }
    if (!written.empty() || !blobs.empty()) {
        if (auto r = detail::meta_set(store.db, meta_key::built_view, ""); !r) return std::unexpected(r.error());
    }
    if (auto r = detail::commit(*tx); !r) return std::unexpected(r.error());
    store.log = log;

    if (auto r = collect_if(store, drops_blob); !r) return std::unexpected(r.error());
    return written;
}

StoreResult<void> sync_meta_set_all(SyncStore& store, std::span<const MetaWrite> values) {
    if (values.empty()) return {};
    auto tx = detail::begin_immediate(store.db);
    if (!tx) return std::unexpected(tx.error());
    for (const MetaWrite& m : values) {
        if (auto r = detail::meta_set(store.db, m.key, m.value); !r) return std::unexpected(r.error());
    }
    return detail::commit(*tx);
}

VectorMerge merge_version_vectors(const VersionVector& stored, const VersionVector& given, const DeviceId& own,
                                  const VersionEntry& own_log) {
    VectorMerge out{stored, {}};
    if (auto it = given.find(own); it != given.end()) {
        if (knows_more_of(it->second, own_log)) out.disagreeing.push_back(own);
    }
    for (const auto& [origin, g] : given) {
        if (origin == own) continue;
        auto it = out.merged.find(origin);
        if (it == out.merged.end() || g.seq > it->second.seq) {
            out.merged[origin] = g;
        } else if (g.seq == it->second.seq && g.seq != 0 && g.digest != it->second.digest) {
            out.disagreeing.push_back(origin);
        }
    }
    return out;
}

StoreResult<std::vector<DeviceId>> sync_update_vector(SyncStore& store, const VersionVector& given) {
    auto tx = detail::begin_immediate(store.db);
    if (!tx) return std::unexpected(tx.error());
    auto stored = detail::read_vector(store.db);
    if (!stored) return std::unexpected(stored.error());
    auto stored_log = detail::read_stored_log(store.db, store.device);
    if (!stored_log) return std::unexpected(stored_log.error());
    OwnLog log = detail::current_own_log(*stored_log, store.device, store.log.clock);

    VectorMerge merge = merge_version_vectors(*stored, given, store.device, VersionEntry{log.seq, log.digest});
    for (const auto& [origin, entry] : merge.merged) {
        if (origin == store.device) continue;
        auto before = stored->find(origin);
        if (before != stored->end() && before->second == entry) continue;
        if (auto r = detail::write_vector_line(store.db, origin, entry); !r) return std::unexpected(r.error());
    }
    if (const auto view = given.find(store.device); view != given.end()) {
        // Found only now, after this session sent its rows: they go under the
        // new seqs at the next one, and this device is reported.
        auto resumed = resume_own_log_in(store.db, store.device, view->second, log, true);
        if (!resumed) return std::unexpected(resumed.error());
        const bool reported = !merge.disagreeing.empty() && merge.disagreeing.front() == store.device;
        if (*resumed && !reported) merge.disagreeing.insert(merge.disagreeing.begin(), store.device);
    }
    if (auto r = detail::commit(*tx); !r) return std::unexpected(r.error());
    store.log = log;
    return std::move(merge.disagreeing);
}

StoreResult<std::optional<std::size_t>> sync_resume_own_log(SyncStore& store, const VersionVector& peer) {
    const auto view = peer.find(store.device);
    if (view == peer.end()) return std::optional<std::size_t>{};
    // Most sessions the view is a state of the log, and no write lock is
    // taken.
    auto current = detail::read_stored_log(store.db, store.device);
    if (!current) return std::unexpected(current.error());
    auto diverged = detail::own_view_diverges(store.db, view->second,
                                              detail::current_own_log(*current, store.device, store.log.clock));
    if (!diverged) return std::unexpected(diverged.error());
    if (!*diverged) return std::optional<std::size_t>{};
    auto tx = detail::begin_immediate(store.db);
    if (!tx) return std::unexpected(tx.error());
    auto stored = detail::read_stored_log(store.db, store.device);
    if (!stored) return std::unexpected(stored.error());
    OwnLog log = detail::current_own_log(*stored, store.device, store.log.clock);
    auto resumed = resume_own_log_in(store.db, store.device, view->second, log);
    if (!resumed) return std::unexpected(resumed.error());
    if (auto r = detail::commit(*tx); !r) return std::unexpected(r.error());
    store.log = log;
    return resumed;
}

StoreResult<std::string> sync_put_blob(SyncStore& store, std::string_view bytes) {
    std::string hash = blob_hash_hex(bytes);
    if (auto r = put_blob_in(store.db, hash, bytes); !r) return std::unexpected(r.error());
    return hash;
}

StoreResult<bool> sync_put_blob_matching(SyncStore& store, std::string_view hash, std::string_view bytes) {
    if (bytes.size() > max_peer_blob_bytes || blob_hash_hex(bytes) != hash) return false;
    if (auto r = put_blob_in(store.db, hash, bytes); !r) return std::unexpected(r.error());
    return true;
}

}  // namespace vobi::sync
