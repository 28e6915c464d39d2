/*
 * Deletes the blobs of voice prints that other devices made from this device's store, and returns
 * how many went. It first gathers hashes from two kinds of rows, person prints and meeting prints,
 * and only then deletes, skipping hashes that have no blob. The rows themselves stay as they are,
 * and rows whose value is null don't count in either query. The first store error ends the run and
 * is returned.
 */
#include "vobi-core/lan/peer_voice_blobs.hpp"

#include <string>
#include <vector>

#include "vobi-core/records/hex_text.hpp"
#include "vobi-core/sync/sync_queries.hpp"
#include "vobi-core/sync/sync_row_table.hpp"

namespace vobi::lan {

namespace {

using sync::Row;
using sync::StoreResult;

// The texts are bound in the order given, the first to ?1, so that order must follow the
// placeholders in the SQL.
StoreResult<std::vector<Row>> rows_where(sync::SyncStore& store, std::string_view sql,
                                         std::initializer_list<std::string_view> texts) {
    auto st = store.db.prepare(sql);
    if (!st) return std::unexpected(sync::sqlite_error(st.error()));
    int index = 1;
    for (const std::string_view text : texts) {
        if (auto bound = st->bind(index++, text); !bound) return std::unexpected(sync::sqlite_error(bound.error()));
    }
    return sync::read_row_lines(*st);
}

// Who made a person print: "by" when it names 32 bytes, else the stamp's device.
sync::DeviceId print_maker(const Row& row) {
    if (row.value.is_object()) {
        if (const auto by = row.value.find("by"); by != row.value.end() && by->is_string()) {
            if (auto id = decode_hex_32(by->get<std::string>())) return *id;
        }
    }
    return row.stamp.device;
}

}  // namespace

StoreResult<std::size_t> sync_drop_peer_voice_blobs(sync::SyncStore& store) {
    const std::string columns(sync::row_columns);
    auto keys = sync::sync_list_keys(store);
    if (!keys) return std::unexpected(keys.error());
    std::vector<std::string> marked;
    for (const std::string& key : *keys) {
        // The same string serves as the row key here and as the blob hash in the delete below.
        auto rows = rows_where(
            store, "SELECT " + columns + " FROM rows WHERE field = ?1 AND key = ?2 AND kind = ?3 AND value != 'null'",
            {"prints", key, "person"});
        if (!rows) return std::unexpected(rows.error());
        // One person print made by this device is enough to keep the blob, even if other devices
        // made prints under the same key. A key with no matching rows leaves this false and is
        // marked.
        bool ours = false;
        for (const Row& row : *rows) ours = ours || print_maker(row) == store.device;
        if (!ours) marked.push_back(key);
    }
    auto meetings = rows_where(
        store, "SELECT " + columns + " FROM rows WHERE field = ?1 AND kind = ?2 AND value != 'null' ORDER BY object",
        {"voice_prints", "meeting"});
    if (!meetings) return std::unexpected(meetings.error());
    for (const Row& row : *meetings) {
        // For meetings the row's value is itself the hash, and the stamp alone tells whose it is.
        if (row.stamp.device != store.device && row.value.is_string()) marked.push_back(row.value.get<std::string>());
    }
    std::size_t deleted = 0;
    for (const std::string& hash : marked) {
        auto exists = sync::sync_blob_exists(store, hash);
        if (!exists) return std::unexpected(exists.error());
        // A hash can be marked by both passes or by several meetings. The second time its blob is
        // already gone, so it is skipped and counted once.
        if (!*exists) continue;
        auto st = store.db.prepare("DELETE FROM blobs WHERE hash = ?1");
        if (!st) return std::unexpected(sync::sqlite_error(st.error()));
        if (auto bound = st->bind(1, hash); !bound) return std::unexpected(sync::sqlite_error(bound.error()));
        if (auto done = st->step(); !done) return std::unexpected(sync::sqlite_error(done.error()));
        ++deleted;
    }
    return deleted;
}

}  // namespace vobi::lan
