/*
 * Moves sync rows between memory and the SQLite tables rows and quarantine, and answers questions
 * about rows already loaded. Writing binds the columns in the order of row_columns and reading
 * picks them up by position, so the list, the placeholders and the indices must change together.
 * Rows are also turned into a fixed text that feeds a running digest of a log. Other helpers tell
 * which blob a row refers to and whether a new row lets go of it. The functions open no
 * transaction of their own, so callers group the steps that belong together.
 */
#include "vobi-core/sync/sync_row_table.hpp"

#include <cstring>

#include <sodium.h>

#include <fmt/format.h>

#include "sync_store_detail.hpp"
#include "vobi-core/records/json_write.hpp"
#include "vobi-core/sync/sync_fields.hpp"

namespace vobi::sync {

using detail::bytes_of;
using kit::sql::Database;
using kit::sql::Statement;

// "deleted" is tested before the kind, so it is a tombstone for unknown kinds too. A pair without
// a rule falls through to register_: "lastHeard" is max for a person but a plain register for a
// meeting.
RowType row_type_of(std::string_view kind, std::string_view field) {
    if (field == "deleted") return RowType::tombstone;
    if (kind == "person") {
        if (field == "links" || field == "prints") return RowType::set;
        if (field == "lastHeard") return RowType::max;
    } else if (kind == "meeting") {
        if (field == "take" || field == "voice_prints") return RowType::blob;
        if (field == "notes/versions" || field == "notes/conflicts") return RowType::set;
    } else if (kind == "library") {
        if (field == "dictionary" || field == "forgotten" || field == "same_as") return RowType::set;
    }
    return RowType::register_;
}

// This text is hashed, so a change in order, spacing or number format changes the digests. A
// register cell with seq 7 gives
// [{"kind":"person","object":"a","field":"name"},"register","x",{stamp},7]. The row's prev is left
// out, so rows that differ just there give the same text.
std::string row_digest_text(const Row& row) {
    std::string text = "[";
    write_row_id(text, row.id);
    text += ',';
    json::append_json_string(text, word_of(row.ty));
    text += ',';
    text += compact_json_text(row.value);
    text += ',';
    write_stamp(text, row.stamp);
    text += ',';
    text += std::to_string(row.seq);
    text += ']';
    return text;
}

// Hashing the previous digest first chains the log: each digest depends on the rows before it as
// well as on this one, so one changed row alters the digests after it.
Digest16 row_log_digest(const Digest16& previous, const Row& row) {
    const std::string text = row_digest_text(row);
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    crypto_hash_sha256_update(&state, previous.data(), previous.size());
    crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    std::array<unsigned char, crypto_hash_sha256_BYTES> full{};
    crypto_hash_sha256_final(&state, full.data());
    Digest16 out{};
    // Keeps the first 16 of the 32 hash bytes.
    std::memcpy(out.data(), full.data(), out.size());
    return out;
}

// Has three outcomes: an error, an empty optional once the statement has no more rows, or one row.
// Values that row_from_columns refuses become a Message, not an SQLite error.
StoreResult<std::optional<Row>> read_row_line(Statement& st) {
    auto line = st.step();
    if (!line) return std::unexpected(sqlite_error(line.error()));
    if (!*line) return std::optional<Row>{};
    const auto device = st.column_blob(8);
    // SQLite integers are signed, so ms and seq are cast back to unsigned: 2^64-1 is stored as -1
    // and returns as 2^64-1.
    RawRow raw{
        .kind = st.column_text(0),
        .object = st.column_text(1),
        .field = st.column_text(2),
        .key = st.column_text(3),
        .ty = st.column_int64(4),
        .value = st.column_text(5),
        .ms = static_cast<std::uint64_t>(st.column_int64(6)),
        .counter = static_cast<std::uint32_t>(st.column_int64(7)),
        .device = std::string(reinterpret_cast<const char*>(device.data()), device.size()),
        .seq = static_cast<std::uint64_t>(st.column_int64(9)),
        .prev = st.column_optional_text(10),
    };
    auto row = row_from_columns(std::move(raw));
    if (!row) return std::unexpected(store_error::Message{std::move(row.error())});
    return std::optional<Row>{std::move(*row)};
}

// One bad row fails the whole read, and the rows gathered before it are dropped.
StoreResult<std::vector<Row>> read_row_lines(Statement& st) {
    std::vector<Row> out;
    while (true) {
        auto row = read_row_line(st);
        if (!row) return std::unexpected(row.error());
        if (!*row) return out;
        out.push_back(std::move(**row));
    }
}

// Stamps are not compared here: in rows the new row replaces whatever the cell holds, so the
// caller must already know that it wins. The key of quarantine also covers the stamp, so several
// versions of a cell can wait there, and putting the same one twice changes nothing and returns 0.
StoreResult<int> sync_put_row(Database& db, RowTable table, const Row& row) {
    // Kept compiled: a batch writes thousands of rows.
    static const std::string replace_rows = fmt::format(
        "INSERT OR REPLACE INTO rows ({}) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)", row_columns);
    static const std::string ignore_quarantine = fmt::format(
        "INSERT OR IGNORE INTO quarantine ({}) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)", row_columns);
    const std::string value = compact_json_text(row.value);
    const std::optional<std::string> prev = row.prev ? std::optional(stamp_text(*row.prev)) : std::nullopt;
    auto st = detail::query(db, table == RowTable::rows ? replace_rows : ignore_quarantine, row.id.kind, row.id.object,
                            row.id.field, row.id.key, static_cast<std::int64_t>(row.ty), value,
                            static_cast<std::int64_t>(row.stamp.ms), static_cast<std::int64_t>(row.stamp.counter),
                            bytes_of(row.stamp.device), static_cast<std::int64_t>(row.seq), prev);
    if (!st) return std::unexpected(st.error());
    if (auto r = st->run(); !r) return std::unexpected(sqlite_error(r.error()));
    return db.changes();
}

// The four parts are the table's primary key, so at most one row matches and a single step is
// enough.
StoreResult<std::optional<Row>> sync_get_row(Database& db, const RowId& id) {
    static const std::string sql =
        fmt::format("SELECT {} FROM rows WHERE kind = ?1 AND object = ?2 AND field = ?3 AND key = ?4", row_columns);
    auto st = detail::query(db, sql, id.kind, id.object, id.field, id.key);
    if (!st) return std::unexpected(st.error());
    return read_row_line(*st);
}

// The tombstone's presence is the answer; its value is not looked at.
StoreResult<bool> sync_object_deleted(Database& db, std::string_view kind, std::string_view object) {
    auto st = detail::query(db, "SELECT 1 FROM rows WHERE kind = ?1 AND object = ?2 AND field = ?3 AND key = ''", kind,
                            object, "deleted");
    if (!st) return std::unexpected(st.error());
    auto line = st->step();
    if (!line) return std::unexpected(sqlite_error(line.error()));
    return *line;
}

// The "deleted" cell stays in both tables. Without it sync_object_deleted would answer false again
// and the object would no longer count as deleted. If the second statement fails, the first has
// already taken effect unless the caller holds a transaction.
StoreResult<void> sync_delete_object_rows(Database& db, std::string_view kind, std::string_view object) {
    if (auto r = detail::run(db, "DELETE FROM rows WHERE kind = ?1 AND object = ?2 AND field != ?3", kind, object,
                             "deleted");
        !r)
        return r;
    return detail::run(db, "DELETE FROM quarantine WHERE kind = ?1 AND object = ?2 AND field != ?3", kind, object,
                       "deleted");
}

// A blob row names its blob in the value, a person's "prints" entry in the key, where a null value
// means there is no reference. The view points into the row and must not outlive it.
std::optional<std::string_view> blob_reference(const Row& row) {
    if (row.ty == RowType::blob && row.value.is_string())
        return std::string_view(row.value.get_ref<const std::string&>());
    if (row.ty == RowType::set && row.id.kind == "person" && row.id.field == "prints" && !row.value.is_null())
        return std::string_view(row.id.key);
    return std::nullopt;
}

// With "aa" stored, an incoming "aa" drops nothing, while "bb" or null does. A tombstone answers
// true even with nothing stored in its own cell, because it concerns the object's other cells.
bool row_drops_blob(const std::optional<Row>& stored, const Row& incoming) {
    if (incoming.ty == RowType::tombstone) return true;
    if (!stored) return false;
    const auto was = blob_reference(*stored);
    if (!was) return false;
    const auto now = blob_reference(incoming);
    return !now || *now != *was;
}

std::optional<DeviceId> DeviceIdRows::next() {
    while (true) {
        auto line = statement_->step();
        if (!line || !*line) return std::nullopt;  // a failing step ends the answer as it stands
        // SQLite hands out text as bytes too, so a 32-character text would pass the length test
        // below without this one.
        if (statement_->column_type(0) != kit::sql::ColumnType::Blob) continue;
        const auto bytes = statement_->column_blob(0);
        if (bytes.size() != 32) continue;
        DeviceId id{};
        std::memcpy(id.data(), bytes.data(), id.size());
        return id;
    }
}

// The pointer leads into the caller's rows and is valid as long as they are.
const Row* find_voice_prints_row(std::span<const Row> rows) {
    for (const Row& r : rows) {
        if (r.id.field == "voice_prints" && !r.value.is_null()) return &r;
    }
    return nullptr;
}

std::optional<std::string> meeting_take_hash(std::span<const Row> rows) {
    for (const Row& r : rows) {
        // Unlike the search for voice prints, the first "take" row decides even when its value is
        // null.
        if (r.id.field != "take") continue;
        if (r.value.is_string()) return r.value.get<std::string>();
        return std::nullopt;
    }
    return std::nullopt;
}

// "voices" has to be listed by name because the prefix "voice/" does not match it. A register
// "title" passes, while "voice/3" and "notes/x" do not.
bool is_plain_meeting_cell(const Row& row) {
    if (row.ty != RowType::register_) return false;
    const std::string_view f = row.id.field;
    for (const std::string_view excluded : {"id", "turns", "notes", "voices", "deleted"}) {
        if (f == excluded) return false;
    }
    return !f.starts_with("voice/") && !f.starts_with("notes/");
}

}  // namespace vobi::sync
