#include "tarnwick-core/registry.hpp"
#include <kit-process/unique_fd.hpp>

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace tarnwick {

namespace {

// IF NOT EXISTS lets the batch run over a store that already has some of the tables, but it also
// means that editing a column here does not change existing tables. Deleting a model cascades to
// its files, usage and aliases, and is refused while model_deps names it as a parent. access_log
// has no foreign key, so its rows outlive the model.
constexpr std::string_view first_batch = R"sql(
CREATE TABLE IF NOT EXISTS models (
    uid TEXT PRIMARY KEY,
    slug TEXT NOT NULL,
    family TEXT NOT NULL,
    modality TEXT NOT NULL,
    format TEXT NOT NULL,
    quant TEXT,
    params_b REAL,
    min_ram_gb REAL,
    backends_json TEXT NOT NULL,
    tags_json TEXT NOT NULL,
    license TEXT,
    source_uri TEXT NOT NULL,
    pinned_rev TEXT NOT NULL,
    latest_rev TEXT,
    total_bytes INTEGER NOT NULL,
    installed_at INTEGER NOT NULL,
    verified_at INTEGER NOT NULL,
    view_path TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_models_slug ON models(slug);
CREATE INDEX IF NOT EXISTS idx_models_modality ON models(modality);
CREATE TABLE IF NOT EXISTS model_files (
    model_uid TEXT NOT NULL REFERENCES models(uid) ON DELETE CASCADE,
    rel_path TEXT NOT NULL,
    sha256 TEXT NOT NULL,
    bytes INTEGER NOT NULL,
    source_url TEXT NOT NULL,
    PRIMARY KEY (model_uid, rel_path)
);
CREATE INDEX IF NOT EXISTS idx_model_files_sha256 ON model_files(sha256);
CREATE TABLE IF NOT EXISTS app_usage (
    model_uid TEXT NOT NULL REFERENCES models(uid) ON DELETE CASCADE,
    app_id TEXT NOT NULL,
    app_name TEXT,
    pinned INTEGER NOT NULL DEFAULT 0,
    first_used_at INTEGER NOT NULL,
    last_used_at INTEGER NOT NULL,
    access_count INTEGER NOT NULL DEFAULT 1,
    PRIMARY KEY (model_uid, app_id)
);
CREATE TABLE IF NOT EXISTS access_log (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    model_uid TEXT NOT NULL,
    app_id TEXT NOT NULL,
    event TEXT NOT NULL,
    ts INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_access_log_model ON access_log(model_uid, ts);
CREATE TABLE IF NOT EXISTS capability_aliases (
    slot TEXT PRIMARY KEY,
    model_uid TEXT NOT NULL REFERENCES models(uid) ON DELETE CASCADE,
    updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS model_deps (
    child_uid TEXT NOT NULL REFERENCES models(uid) ON DELETE CASCADE,
    parent_uid TEXT NOT NULL REFERENCES models(uid) ON DELETE RESTRICT,
    PRIMARY KEY (child_uid, parent_uid)
);
)sql";

constexpr std::string_view second_batch =
    "CREATE TABLE IF NOT EXISTS store_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);";

// std::from_chars takes a minus sign but no plus sign, so a leading plus is removed by hand. The
// second sign test stops "+-5" from being read as -5. "+5" gives 5, while "5x", empty text and
// values beyond 64 bits give no result.
std::optional<std::int64_t> parse_decimal(std::string_view text) {
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        if (text.starts_with('-') || text.starts_with('+')) return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// SQLite reports 0 for a new database, so 0 stands for a store with no schema yet.
StoreResult<std::int64_t> user_version(StoreRegistry& registry) {
    auto stmt = registry.db.prepare("PRAGMA user_version");
    if (!stmt) return std::unexpected(sqlite_error(stmt.error()));
    auto row = stmt->step();
    if (!row) return std::unexpected(sqlite_error(row.error()));
    return *row ? stmt->column_int64(0) : 0;
}

StoreResult<void> exec(StoreRegistry& registry, std::string_view sql) {
    if (auto ok = registry.db.exec(sql); !ok) return std::unexpected(sqlite_error(ok.error()));
    return {};
}

// Needs the store_meta table and runs inside the caller's transaction. The four stamps are
// overwritten on each run, while created_by_version is only inserted when absent and so keeps its
// first value.
StoreResult<void> write_stamps(StoreRegistry& registry) {
    auto stmt = registry.db.prepare(
        "INSERT INTO store_meta (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    if (!stmt) return std::unexpected(sqlite_error(stmt.error()));
    // The stamps array holds only a view of this string, so it has to live until the loop is done.
    const std::string schema = std::to_string(registry_schema_version);
    const std::pair<std::string_view, std::string_view> stamps[] = {
        {"format_version", "1"},
        {"schema_version", schema},
        {"min_compatible_version", "1"},
        {"updated_by_version", store_library_version},
    };
    for (const auto& [key, value] : stamps) {
        // SQLite refuses new bindings on a statement that has run and was not reset, so the second
        // pass would fail without this.
        stmt->reset();
        if (auto ok = stmt->bind_all(key, value); !ok) return std::unexpected(sqlite_error(ok.error()));
        if (auto ok = stmt->run(); !ok) return std::unexpected(sqlite_error(ok.error()));
    }
    auto created =
        registry.db.prepare("INSERT OR IGNORE INTO store_meta (key, value) VALUES ('created_by_version', ?1)");
    if (!created) return std::unexpected(sqlite_error(created.error()));
    if (auto ok = created->bind(1, store_library_version); !ok) return std::unexpected(sqlite_error(ok.error()));
    if (auto ok = created->run(); !ok) return std::unexpected(sqlite_error(ok.error()));
    return {};
}


}  // namespace

StoreError sqlite_error(const kit::sql::Error& error) { return store_error::Sqlite{error.code, error.message}; }

// A clock set before 1970 gives 0, so stored times are never negative.
std::int64_t wall_seconds() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now).count();
    return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

// A missing key, a NULL and text that is not a whole number all give an empty optional; only a
// failing query is an error.
StoreResult<std::optional<std::int64_t>> store_meta_int(StoreRegistry& registry, std::string_view key) {
    auto stmt = registry.db.prepare("SELECT value FROM store_meta WHERE key = ?1");
    if (!stmt) return std::unexpected(sqlite_error(stmt.error()));
    if (auto ok = stmt->bind(1, key); !ok) return std::unexpected(sqlite_error(ok.error()));
    auto row = stmt->step();
    if (!row) return std::unexpected(sqlite_error(row.error()));
    if (!*row || stmt->is_null(0)) return std::optional<std::int64_t>{};
    return parse_decimal(stmt->column_text(0));
}

// The compatibility checks come before any write, so a refused store is left as it was. A new file
// has version 0 and no store_meta, so it skips the checks and gets both batches, the stamps and
// its version number.
StoreResult<void> init_registry_schema(StoreRegistry& registry) {
    auto version = user_version(registry);
    if (!version) return std::unexpected(version.error());
    const std::int64_t v = *version;

    // The table is looked up first because a query on a missing store_meta would fail, and an
    // older store may not have it.
    bool has_meta = false;
    {
        auto stmt = registry.db.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'store_meta'");
        if (!stmt) return std::unexpected(sqlite_error(stmt.error()));
        auto row = stmt->step();
        if (!row) return std::unexpected(sqlite_error(row.error()));
        has_meta = *row;
    }
    if (has_meta) {
        auto f = store_meta_int(registry, "format_version");
        if (!f) return std::unexpected(f.error());
        // A missing or unreadable stamp counts as 1, which passes the check.
        const std::int64_t format = f->value_or(1);
        if (format > 1) return std::unexpected(store_error::Incompatible{format, format, 1});
        auto m = store_meta_int(registry, "min_compatible_version");
        if (!m) return std::unexpected(m.error());
        const std::int64_t minimum = m->value_or(1);
        if (minimum > registry_schema_version) {
            return std::unexpected(store_error::Incompatible{v, minimum, registry_schema_version});
        }
    }
    // A store with a higher version that passed the checks above is used as it is. Going on would
    // overwrite its stamps and version number with the ones from this code.
    if (v > 2) return {};

    auto tx = kit::sql::Transaction::begin(registry.db);
    if (!tx) return std::unexpected(sqlite_error(tx.error()));
    // At version 2 the first batch is skipped, and only the metadata table and the stamps are
    // refreshed.
    if (v != 2) {
        if (auto ok = exec(registry, first_batch); !ok) return ok;
    }
    if (auto ok = exec(registry, second_batch); !ok) return ok;
    if (auto ok = write_stamps(registry); !ok) return ok;
    if (auto ok = exec(registry, fmt::format("PRAGMA user_version = {}", registry_schema_version)); !ok) return ok;
    if (auto ok = tx->commit(); !ok) return std::unexpected(sqlite_error(ok.error()));
    return {};
}

// The lock makes processes that open the same registry through this function take turns, so two of
// them cannot set up the schema at once. It is held until the function returns.
StoreResult<StoreRegistry> open_registry(const std::filesystem::path& registry_file) {
    std::error_code ec;
    const auto parent = registry_file.parent_path();
    if (!parent.empty()) {
        std::filesystem::create_directories(parent, ec);
        if (ec) return std::unexpected(io_error(ec, fmt::format("cannot create {}", parent.string())));
    }
    auto lock_path = registry_file;
    // Replaces the old extension: both "registry.sqlite" and "registry.db" give
    // "registry.sqlite.init.lock".
    lock_path.replace_extension("sqlite.init.lock");
    // Closed on every way out, which releases its flock.
    const kit::process::UniqueFd lock{::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666)};
    if (lock.get() < 0) return std::unexpected(io_error(errno, fmt::format("cannot open {}", lock_path.string())));
    int rc = 0;
    // flock waits until the lock is free, and a signal can interrupt that wait, so EINTR means
    // trying again.
    do {
        rc = ::flock(lock.get(), LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return std::unexpected(io_error(errno, fmt::format("cannot lock {}", lock_path.string())));

    auto db = kit::sql::Database::open(registry_file, {.read_only = false, .create = true, .busy_timeout_ms = 5000});
    if (!db) return std::unexpected(sqlite_error(db.error()));
    StoreRegistry registry{std::move(*db), {}, nullptr};
    if (auto ok = registry.db.exec("PRAGMA journal_mode = WAL"); !ok) return std::unexpected(sqlite_error(ok.error()));
    // This setting belongs to the connection and has no effect inside a transaction, so it has to
    // come before init_registry_schema. The cascades in the schema depend on it.
    if (auto ok = registry.db.exec("PRAGMA foreign_keys = ON"); !ok) return std::unexpected(sqlite_error(ok.error()));
    // Made absolute so that a later change of the working directory does not move the paths built
    // from the root.
    registry.root = std::filesystem::absolute(registry_file, ec).parent_path();
    if (ec) return std::unexpected(io_error(ec, "cannot make the registry path absolute"));
    if (auto ok = init_registry_schema(registry); !ok) return std::unexpected(ok.error());
    return registry;
}

}  // namespace tarnwick
