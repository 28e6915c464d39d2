#pragma once
// The store's tables `rows` and `quarantine` one cell or one object at a
// time, and what every row carries with it: its merge type, which follows
// from kind and field alone, and its link in the origin's log digest.
//
//   row_type_of               the merge type of a (kind, field)
//   row_log_digest            the next digest of an origin's log
//   read_row_line             one answer line of a row query as a `Row`
//   sync_put_row / _get_row   write or read one cell
//   sync_object_deleted       whether an object has its tombstone
//   sync_delete_object_rows   everything of an object but its tombstone
//   row_drops_blob            whether a write may leave a blob unreferenced
//   DeviceIdRows              the 32-byte ids of a device query
//   find_voice_prints_row, meeting_take_hash, is_plain_meeting_cell
//                             lookups among the rows of one meeting
//
// The operations on a connection never begin, commit or roll back: the
// caller owns the transaction.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <kit-sql/sqlite.hpp>

#include "vobi-core/sync/sync_rows.hpp"
#include "vobi-core/sync/sync_store_error.hpp"

namespace vobi::sync {

// The eleven columns of a row, in the order every row query selects them.
inline constexpr std::string_view row_columns = "kind, object, field, key, ty, value, ms, counter, device, seq, prev";

// One object of the store: the first two texts of its cells' RowIds.
struct ObjectKey {
    std::string kind;
    std::string object;
    auto operator<=>(const ObjectKey&) const = default;
};

RowType row_type_of(std::string_view kind, std::string_view field);

// "[<RowId>,"<type>",<value>,<Stamp>,<seq>]" without white space; prev is
// not part of it.
std::string row_digest_text(const Row& row);
// The first 16 bytes of SHA-256 over the previous digest and the row's
// digest text.
Digest16 row_log_digest(const Digest16& previous, const Row& row);

// The next line of a statement selecting `row_columns`: the row, none at the
// end, or the step's SQLite error or the decoding message ("type 5", "device
// id", "prev <text>", the JSON reader's message with its position).
StoreResult<std::optional<Row>> read_row_line(kit::sql::Statement& statement);
// Every line of a statement selecting `row_columns`.
StoreResult<std::vector<Row>> read_row_lines(kit::sql::Statement& statement);

enum class RowTable : std::uint8_t {
    rows,        // INSERT OR REPLACE: one current version per cell
    quarantine,  // INSERT OR IGNORE: one held-back version per stamp
};

// The number of lines the write changed.
StoreResult<int> sync_put_row(kit::sql::Database& db, RowTable table, const Row& row);
StoreResult<std::optional<Row>> sync_get_row(kit::sql::Database& db, const RowId& id);
StoreResult<bool> sync_object_deleted(kit::sql::Database& db, std::string_view kind, std::string_view object);
// From rows, then quarantine; the (kind, object, "deleted", "") cell stays.
StoreResult<void> sync_delete_object_rows(kit::sql::Database& db, std::string_view kind, std::string_view object);

// The hash a row refers to: the text of a blob cell, or the key of a present
// person print.
std::optional<std::string_view> blob_reference(const Row& row);
// True for a tombstone, and when the stored row referred to a blob that the
// incoming one no longer names.
bool row_drops_blob(const std::optional<Row>& stored, const Row& incoming);

// The answer lines of a device query whose first column is a blob of
// exactly 32 bytes; other lines are skipped. A failing step ends the answer
// (stepping again would start the query over).
class DeviceIdRows {
public:
    explicit DeviceIdRows(kit::sql::Statement& statement) : statement_(&statement) {}
    std::optional<DeviceId> next();

private:
    kit::sql::Statement* statement_;
};

// The first row of field "voice_prints" whose value is not null, or null.
const Row* find_voice_prints_row(std::span<const Row> rows);
// The value of the first row of field "take" when it is a text.
std::optional<std::string> meeting_take_hash(std::span<const Row> rows);
// A register that mirrors one top-level key of meeting.json.
bool is_plain_meeting_cell(const Row& row);

}  // namespace vobi::sync
