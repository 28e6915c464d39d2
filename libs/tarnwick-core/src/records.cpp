/*
 * Reads and writes model rows, with their files and per-app usage, in the SQLite registry. Reads
 * go through column helpers that check the stored type, and get_model assembles a full record from
 * three queries; name lookup and upsert both end in it. Writes that touch several tables run in
 * one transaction, with write_model_use as the step shared by upsert_model and record_model_use.
 * Errors travel as StoreResult values, and the TRY macros return at the first failure, before any
 * commit that follows.
 */
#include "tarnwick-core/records.hpp"

#include "tarnwick-core/blobs.hpp"

#include "sql_result.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tarnwick {

namespace {

using kit::sql::ColumnType;
using kit::sql::Statement;

using detail::sql;

// Uses code 0 because the mismatch is found here and not reported by a failed SQLite call.
StoreError wrong_type(std::string_view column) {
    return store_error::Sqlite{0, fmt::format("column {} has the wrong type", column)};
}

// SQLite does not force a value to have its column's declared type, so the type is checked on each
// read. NULL is not Text and is an error here; nullable columns go through optional_text_column.
StoreResult<std::string> text_column(const Statement& stmt, int column, std::string_view name) {
    if (stmt.column_type(column) != ColumnType::Text) return std::unexpected(wrong_type(name));
    return stmt.column_text(column);
}

StoreResult<std::optional<std::string>> optional_text_column(const Statement& stmt, int column, std::string_view name) {
    if (stmt.is_null(column)) return std::optional<std::string>{};
    auto text = text_column(stmt, column, name);
    if (!text) return std::unexpected(text.error());
    return std::optional<std::string>(std::move(*text));
}

StoreResult<std::int64_t> int_column(const Statement& stmt, int column, std::string_view name) {
    if (stmt.column_type(column) != ColumnType::Integer) return std::unexpected(wrong_type(name));
    return stmt.column_int64(column);
}

// Accepts integers as well as floats, so a stored 7 reads as 7.0. NULL gives an empty optional,
// and text or a blob is an error.
StoreResult<std::optional<double>> optional_real_column(const Statement& stmt, int column, std::string_view name) {
    const auto type = stmt.column_type(column);
    if (type == ColumnType::Null) return std::optional<double>{};
    if (type != ColumnType::Float && type != ColumnType::Integer) return std::unexpected(wrong_type(name));
    return std::optional<double>(stmt.column_double(column));
}

// Broken JSON or a value that is not an array gives an empty list, not an error, so a damaged list
// column does not stop the whole model from loading.
std::vector<std::string> string_list(const std::string& text) {
    std::vector<std::string> out;
    const auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_array()) return out;
    for (const auto& item : json) {
        // One item of another type discards the items already collected, so callers get the full
        // list or none of it: ["cpu", 1] gives an empty list.
        if (!item.is_string()) return {};
        out.push_back(item.get<std::string>());
    }
    return out;
}

// The JSON library throws from dump on strings it cannot encode, and the catch turns that into a
// StoreResult error like the other failures here.
StoreResult<std::string> list_json(const std::vector<std::string>& items) {
    try {
        return nlohmann::json(items).dump();
    } catch (const std::exception& e) {  // text that is not UTF-8
        return std::unexpected(store_error::Json{e.what()});
    }
}

// Evaluates the expression once, then either returns its error from the enclosing function or
// moves the value into the target. The target must already be declared, since the macro has its
// own scope. It can only be used in functions whose return type accepts the error through
// std::unexpected.
#define TRY_ASSIGN(target, expr)                         \
    do {                                                 \
        auto tmp_ = (expr);                              \
        if (!tmp_) return std::unexpected(tmp_.error()); \
        target = std::move(*tmp_);                       \
    } while (false)

// The same early return for calls whose value is not wanted, such as bind and run.
#define TRY(expr)                                        \
    do {                                                 \
        auto tmp_ = (expr);                              \
        if (!tmp_) return std::unexpected(tmp_.error()); \
    } while (false)

}  // namespace

// An unknown uid gives an empty optional; an error means that a query failed or that a stored
// value was not acceptable. Each query sits in its own block, so its statement is destroyed before
// the next one is prepared.
StoreResult<std::optional<ModelRecord>> get_model(StoreRegistry& registry, std::string_view uid) {
    ModelRecord record;
    {
        Statement stmt;
        TRY_ASSIGN(stmt, sql(registry.db.prepare_cached(
                             "SELECT uid, slug, family, modality, format, quant, params_b, min_ram_gb, "
                             "backends_json, tags_json, license, source_uri, pinned_rev, latest_rev, total_bytes, "
                             "installed_at, verified_at, view_path FROM models WHERE uid = ?1")));
        TRY(sql(stmt.bind(1, uid)));
        bool row = false;
        TRY_ASSIGN(row, sql(stmt.step()));
        if (!row) return std::optional<ModelRecord>{};
        // Column numbers follow the order of the SELECT list above, so adding or moving a column
        // there means renumbering these reads.
        TRY_ASSIGN(record.uid, text_column(stmt, 0, "uid"));
        TRY_ASSIGN(record.slug, text_column(stmt, 1, "slug"));
        TRY_ASSIGN(record.family, text_column(stmt, 2, "family"));
        std::string word;
        TRY_ASSIGN(word, text_column(stmt, 3, "modality"));
        // An unknown word in the row becomes Other without an error, so a row written with a word
        // this code does not know still loads.
        record.modality = parse_model_modality(word);
        TRY_ASSIGN(word, text_column(stmt, 4, "format"));
        record.format = parse_model_format(word);
        TRY_ASSIGN(record.quant, optional_text_column(stmt, 5, "quant"));
        TRY_ASSIGN(record.params_b, optional_real_column(stmt, 6, "params_b"));
        TRY_ASSIGN(record.min_ram_gb, optional_real_column(stmt, 7, "min_ram_gb"));
        TRY_ASSIGN(word, text_column(stmt, 8, "backends_json"));
        record.backends = string_list(word);
        TRY_ASSIGN(word, text_column(stmt, 9, "tags_json"));
        record.tags = string_list(word);
        TRY_ASSIGN(record.license, optional_text_column(stmt, 10, "license"));
        TRY_ASSIGN(word, text_column(stmt, 11, "source_uri"));
        // Normalized on reading as well as on writing, so a raw URI already in the table also
        // reaches callers without its user info and query.
        record.source_uri = normalize_source_uri(word);
        TRY_ASSIGN(record.pinned_rev, text_column(stmt, 12, "pinned_rev"));
        TRY_ASSIGN(record.latest_rev, optional_text_column(stmt, 13, "latest_rev"));
        TRY_ASSIGN(record.total_bytes, int_column(stmt, 14, "total_bytes"));
        TRY_ASSIGN(record.installed_at, int_column(stmt, 15, "installed_at"));
        TRY_ASSIGN(record.verified_at, int_column(stmt, 16, "verified_at"));
        // The stored path is checked for its type and then dropped. The record's view comes from
        // the root, slug and revision below, so it follows the directory the registry was opened
        // from.
        TRY(text_column(stmt, 17, "view_path"));
    }
    // Has to come before view_dir, because slug and revision come from the database and become
    // part of a directory path. A row that fails makes the whole lookup fail.
    TRY(check_view_identity(record.slug, record.pinned_rev));
    record.view = view_dir(registry.root, record.slug, record.pinned_rev);
    {
        Statement stmt;
        TRY_ASSIGN(stmt, sql(registry.db.prepare_cached(
                             "SELECT rel_path, sha256, bytes, source_url FROM model_files WHERE model_uid = ?1 "
                             "ORDER BY rel_path ASC")));
        TRY(sql(stmt.bind(1, uid)));
        while (true) {
            bool row = false;
            TRY_ASSIGN(row, sql(stmt.step()));
            if (!row) break;
            ModelFileRecord file;
            TRY_ASSIGN(file.rel_path, text_column(stmt, 0, "rel_path"));
            TRY_ASSIGN(file.sha256, text_column(stmt, 1, "sha256"));
            TRY_ASSIGN(file.bytes, int_column(stmt, 2, "bytes"));
            std::string url;
            TRY_ASSIGN(url, text_column(stmt, 3, "source_url"));
            file.source_url = normalize_source_uri(url);
            record.files.push_back(std::move(file));
        }
    }
    {
        Statement stmt;
        TRY_ASSIGN(stmt, sql(registry.db.prepare_cached(
                             "SELECT model_uid, app_id, app_name, pinned, first_used_at, last_used_at, "
                             "access_count FROM app_usage WHERE model_uid = ?1 ORDER BY last_used_at DESC")));
        TRY(sql(stmt.bind(1, uid)));
        while (true) {
            bool row = false;
            TRY_ASSIGN(row, sql(stmt.step()));
            if (!row) break;
            AppUsageRecord use;
            TRY_ASSIGN(use.model_uid, text_column(stmt, 0, "model_uid"));
            TRY_ASSIGN(use.app_id, text_column(stmt, 1, "app_id"));
            TRY_ASSIGN(use.app_name, optional_text_column(stmt, 2, "app_name"));
            std::int64_t pinned = 0;
            TRY_ASSIGN(pinned, int_column(stmt, 3, "pinned"));
            use.pinned = pinned != 0;
            TRY_ASSIGN(use.first_used_at, int_column(stmt, 4, "first_used_at"));
            TRY_ASSIGN(use.last_used_at, int_column(stmt, 5, "last_used_at"));
            TRY_ASSIGN(use.access_count, int_column(stmt, 6, "access_count"));
            record.apps.push_back(std::move(use));
        }
    }
    return std::optional<ModelRecord>(std::move(record));
}

// Tries the name as a uid, then as a capability slot, then as a slug, and the first hit wins. A
// uid therefore hides a slot or slug of the same text. An error in one step ends the search
// instead of moving on to the next.
StoreResult<ModelRecord> store_resolve_model_uid(StoreRegistry& registry, std::string_view name) {
    std::optional<ModelRecord> found;
    TRY_ASSIGN(found, get_model(registry, name));
    if (found) return std::move(*found);

    std::optional<std::string> slot_uid;
    {
        Statement stmt;
        TRY_ASSIGN(stmt, sql(registry.db.prepare_cached("SELECT model_uid FROM capability_aliases WHERE slot = ?1")));
        TRY(sql(stmt.bind(1, name)));
        bool row = false;
        TRY_ASSIGN(row, sql(stmt.step()));
        // A missing slot or a value that is not text leaves slot_uid empty, and the search goes on
        // with the slug.
        if (row && stmt.column_type(0) == ColumnType::Text) slot_uid = stmt.column_text(0);
    }
    if (slot_uid) {
        TRY_ASSIGN(found, get_model(registry, *slot_uid));
        if (found) return std::move(*found);
    }

    // Slugs are not unique in the table, so all the matching uids are collected before deciding.
    // The newest install is not preferred: two rows with the same slug give Ambiguous with a count
    // of 2.
    std::vector<std::string> uids;
    {
        Statement stmt;
        TRY_ASSIGN(
            stmt, sql(registry.db.prepare_cached("SELECT uid FROM models WHERE slug = ?1 ORDER BY installed_at DESC")));
        TRY(sql(stmt.bind(1, name)));
        while (true) {
            bool row = false;
            TRY_ASSIGN(row, sql(stmt.step()));
            if (!row) break;
            std::string uid;
            TRY_ASSIGN(uid, text_column(stmt, 0, "uid"));
            uids.push_back(std::move(uid));
        }
    }
    if (uids.empty()) return std::unexpected(store_error::NotFound{std::string(name)});
    if (uids.size() > 1) return std::unexpected(store_error::Ambiguous{std::string(name), uids.size()});
    TRY_ASSIGN(found, get_model(registry, uids.front()));
    // The row can disappear between the slug query and this read, for example when another process
    // deletes it, so the empty case needs an answer here too.
    if (!found) return std::unexpected(store_error::NotFound{std::string(name)});
    return std::move(*found);
}

// Has no transaction of its own. It reads the pin, updates the usage row and appends to the log,
// so callers must hold a transaction to keep these steps together; both callers here do.
StoreResult<void> write_model_use(StoreRegistry& registry, std::string_view uid, std::string_view app_id,
                                  const std::optional<std::string>& app_name, PinRequest pin, std::int64_t time,
                                  std::string_view event) {
    // Starts unpinned for an app with no usage row yet. With PinRequest::Keep neither test below
    // applies, and the stored pin is written back unchanged.
    std::int64_t mark = 0;
    {
        Statement stmt;
        TRY_ASSIGN(
            stmt, sql(registry.db.prepare_cached("SELECT pinned FROM app_usage WHERE model_uid = ?1 AND app_id = ?2")));
        TRY(sql(stmt.bind_all(uid, app_id)));
        bool row = false;
        TRY_ASSIGN(row, sql(stmt.step()));
        if (row) mark = stmt.column_int64(0);
    }
    if (pin == PinRequest::Pin) mark = 1;
    if (pin == PinRequest::Unpin) mark = 0;
    {
        Statement stmt;
        // A first use sets both times to ?5 and the count to 1. A later one leaves first_used_at
        // alone, and COALESCE keeps the known app name when none is given. A row with first use
        // 100 and count 4, used again at 200, keeps 100 and gets last use 200 and count 5.
        TRY_ASSIGN(stmt, sql(registry.db.prepare_cached(
                             "INSERT INTO app_usage (model_uid, app_id, app_name, pinned, first_used_at, "
                             "last_used_at, access_count) VALUES (?1, ?2, ?3, ?4, ?5, ?5, 1) "
                             "ON CONFLICT(model_uid, app_id) DO UPDATE SET "
                             "app_name = COALESCE(excluded.app_name, app_usage.app_name), pinned = ?4, "
                             "last_used_at = excluded.last_used_at, access_count = app_usage.access_count + 1")));
        TRY(sql(stmt.bind_all(uid, app_id, app_name, mark, time)));
        TRY(sql(stmt.run()));
    }
    // The log gets a new row on each call, whereas app_usage holds one row per model and app.
    Statement log;
    TRY_ASSIGN(log, sql(registry.db.prepare_cached(
                        "INSERT INTO access_log (model_uid, app_id, event, ts) VALUES (?1, ?2, ?3, ?4)")));
    TRY(sql(log.bind_all(uid, app_id, event, time)));
    TRY(sql(log.run()));
    return {};
}

// Wraps write_model_use in a transaction for a model that is already registered. For an unknown
// uid the foreign key on app_usage makes the insert fail, provided the connection enforces foreign
// keys as open_registry sets it up.
StoreResult<void> record_model_use(StoreRegistry& registry, std::string_view uid, std::string_view app_id,
                                   const std::optional<std::string>& app_name, PinRequest pin, std::string_view event) {
    const std::int64_t now = wall_seconds();
    auto tx = kit::sql::Transaction::begin(registry.db);
    if (!tx) return std::unexpected(sqlite_error(tx.error()));
    TRY(write_model_use(registry, uid, app_id, app_name, pin, now, event));
    return sql(tx->commit());
}

// Stores the model, its file list and the calling app's use in one transaction, then returns the
// record as read back. The models row has to be written first, because model_files and app_usage
// refer to it by foreign key.
StoreResult<ModelRecord> upsert_model(StoreRegistry& registry, const ModelSpec& spec, const std::filesystem::path& view,
                                      const std::vector<ModelFileRecord>& files, std::string_view app_id,
                                      const std::optional<std::string>& app_name, bool pin) {
    const std::int64_t now = wall_seconds();
    const std::string uid = model_source_uri(spec);
    const std::string family = spec_family(spec);
    std::int64_t total = 0;
    for (const auto& file : files) total += file.bytes;
    std::string backends, tags;
    // Both lists are encoded before the transaction begins, so text that cannot be encoded fails
    // without any write having started.
    TRY_ASSIGN(backends, list_json(spec.backends));
    TRY_ASSIGN(tags, list_json(spec.tags));
    const std::string view_text = view.string();

    auto tx = kit::sql::Transaction::begin(registry.db);
    if (!tx) return std::unexpected(sqlite_error(tx.error()));
    {
        Statement stmt;
        // Updating on conflict keeps installed_at and latest_rev, which the update list leaves
        // out: a model installed at 100 and stored again at 200 has installed_at 100 and
        // verified_at 200. INSERT OR REPLACE would delete the old row first, and the cascade would
        // take its usage rows and aliases along.
        TRY_ASSIGN(stmt, sql(registry.db.prepare_cached(
                             "INSERT INTO models (uid, slug, family, modality, format, quant, params_b, min_ram_gb, "
                             "backends_json, tags_json, license, source_uri, pinned_rev, latest_rev, total_bytes, "
                             "installed_at, verified_at, view_path) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
                             "?10, ?11, ?12, ?13, NULL, ?14, ?15, ?15, ?16) ON CONFLICT(uid) DO UPDATE SET "
                             "slug = excluded.slug, family = excluded.family, modality = excluded.modality, "
                             "format = excluded.format, quant = excluded.quant, params_b = excluded.params_b, "
                             "min_ram_gb = excluded.min_ram_gb, backends_json = excluded.backends_json, "
                             "tags_json = excluded.tags_json, license = excluded.license, "
                             "source_uri = excluded.source_uri, pinned_rev = excluded.pinned_rev, "
                             "total_bytes = excluded.total_bytes, verified_at = excluded.verified_at, "
                             "view_path = excluded.view_path")));
        // The sixteen values must stay in the order of ?1 to ?16. The time is bound once and used
        // for both installed_at and verified_at.
        TRY(sql(stmt.bind_all(uid, spec.slug, family, modality_word(spec.modality), format_word(spec.format),
                              spec.quant, spec.params_b, spec.min_ram_gb, backends, tags, spec.license,
                              normalize_source_uri(spec.note), spec.revision, total, now, view_text)));
        TRY(sql(stmt.run()));
    }
    {
        Statement stmt;
        // Clearing the old rows first drops files that are no longer in the list; inserting alone
        // would leave them behind or collide on the primary key.
        TRY_ASSIGN(stmt, sql(registry.db.prepare_cached("DELETE FROM model_files WHERE model_uid = ?1")));
        TRY(sql(stmt.bind(1, uid)));
        TRY(sql(stmt.run()));
    }
    // Two entries with the same rel_path break the primary key, and the function returns before
    // the commit.
    for (const auto& file : files) {
        Statement stmt;
        TRY_ASSIGN(stmt, sql(registry.db.prepare_cached(
                             "INSERT INTO model_files (model_uid, rel_path, sha256, bytes, source_url) "
                             "VALUES (?1, ?2, ?3, ?4, ?5)")));
        TRY(sql(stmt.bind_all(uid, file.rel_path, file.sha256, file.bytes, normalize_source_uri(file.source_url))));
        TRY(sql(stmt.run()));
    }
    // Without a pin request the current pin is kept, so storing a model again never unpins it for
    // the app.
    TRY(write_model_use(registry, uid, app_id, app_name, pin ? PinRequest::Pin : PinRequest::Keep, now, "ensure"));
    TRY(sql(tx->commit()));
    // Read back so that the caller sees what the table holds, including an installed_at kept from
    // an earlier install. An error from here on comes after the commit, so the stored rows stay.
    std::optional<ModelRecord> stored;
    TRY_ASSIGN(stored, get_model(registry, uid));
    if (!stored) return std::unexpected(store_error::NotFound{uid});
    return std::move(*stored);
}

// Changes only the verification time. An unknown uid matches no row and still returns success, so
// callers cannot use the result to test that a model exists.
StoreResult<void> mark_model_verified(StoreRegistry& registry, std::string_view uid) {
    Statement stmt;
    TRY_ASSIGN(stmt, sql(registry.db.prepare_cached("UPDATE models SET verified_at = ?1 WHERE uid = ?2")));
    TRY(sql(stmt.bind_all(wall_seconds(), uid)));
    TRY(sql(stmt.run()));
    return {};
}

#undef TRY
#undef TRY_ASSIGN

}  // namespace tarnwick
