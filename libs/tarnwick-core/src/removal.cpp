/*
 * Takes models out of the store and drops single apps' claims on them. remove_model holds the
 * exclusive maintenance lock and the model's exclusive lease, refuses while dependents or pins
 * remain, and only then deletes. The database row goes first and the files after it, so a failure
 * halfway leaves spare files and not a row whose files are gone. Blobs are shared between models,
 * so they are swept last, against the hashes that the remaining rows still name.
 * release_model_for_app chains unpin, detach and remove, and turns the expected refusals into a
 * plain false.
 */
#include "tarnwick-core/removal.hpp"

#include "tarnwick-core/blobs.hpp"
#include "tarnwick-core/locks.hpp"
#include "tarnwick-core/names.hpp"
#include "tarnwick-core/records.hpp"

#include "sql_result.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <kit-text/text.hpp>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace tarnwick {
namespace {

using kit::sql::Statement;

using detail::sql;

constexpr std::string_view log_insert = "INSERT INTO access_log (model_uid, app_id, event, ts) VALUES (?1, ?2, ?3, ?4)";

// The models that name `uid` as their parent, in ascending uid order.
StoreResult<std::vector<std::string>> dependents_of(StoreRegistry& store, std::string_view uid) {
    auto stmt = sql(store.db.prepare_cached("SELECT child_uid FROM model_deps WHERE parent_uid = ?1 ORDER BY child_uid ASC"));
    if (!stmt) return std::unexpected(stmt.error());
    if (auto ok = sql(stmt->bind(1, uid)); !ok) return std::unexpected(ok.error());
    std::vector<std::string> children;
    while (true) {
        // Two layers: a failed result is a database error, while a false inside a good one is the
        // end of the rows.
        auto row = sql(stmt->step());
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        children.push_back(stmt->column_text(0));
    }
    return children;
}

// The row, its files, uses and aliases (by the schema's cascades) and the
// "remove" entry, all or nothing.
StoreResult<void> delete_model_row_logged(StoreRegistry& store, std::string_view uid) {
    auto tx = kit::sql::Transaction::begin(store.db);
    if (!tx) return std::unexpected(sqlite_error(tx.error()));
    {
        // The block destroys this statement before commit() runs; a return from here leaves the
        // transaction uncommitted, so neither the delete nor the log entry lands alone.
        auto del = sql(store.db.prepare_cached("DELETE FROM models WHERE uid = ?1"));
        if (!del) return std::unexpected(del.error());
        if (auto ok = sql(del->bind(1, uid)); !ok) return ok;
        if (auto ok = sql(del->run()); !ok) return ok;
    }
    {
        auto log = sql(store.db.prepare_cached(log_insert));
        if (!log) return std::unexpected(log.error());
        if (auto ok = sql(log->bind_all(uid, std::string_view("cli"), std::string_view("remove"), wall_seconds())); !ok)
            return ok;
        if (auto ok = sql(log->run()); !ok) return ok;
    }
    return sql(tx->commit());
}

// The keep set for the sweep. It has to be read after the removed model's rows are deleted, or
// that model's own hashes would still be in it and its blobs would stay.
StoreResult<std::set<std::string>> referenced_blob_hashes(StoreRegistry& store) {
    auto stmt = sql(store.db.prepare_cached("SELECT DISTINCT sha256 FROM model_files"));
    if (!stmt) return std::unexpected(stmt.error());
    std::set<std::string> hashes;
    while (true) {
        auto row = sql(stmt->step());
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        hashes.insert(stmt->column_text(0));
    }
    return hashes;
}

// Joins the pinning apps for the ModelPinned error, an app without a name appearing by its ID.
// remove_model takes an empty string as "no pins".
std::string pinning_apps(const ModelRecord& record) {
    std::string names;
    for (const AppUsageRecord& use : record.apps) {
        if (!use.pinned) continue;
        if (!names.empty()) names += ", ";
        names += use.app_name.value_or(use.app_id);
    }
    return names;
}

}  // namespace

// Probes by trying a non-blocking exclusive flock, which fails while another open descriptor holds
// the lease, shared or exclusive. A lease file that is missing or cannot be opened counts as not
// held. The answer can be outdated as soon as it returns, so remove_model takes the lease itself.
bool model_lease_held(const fs::path& leases_folder, std::string_view uid) {
    const fs::path path = lease_file_path(leases_folder, uid);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    LockFile file(fd);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return true;
    file.release();
    return false;
}

// Adds the owner's write bit and keeps the other bits: 0444 becomes 0644. Links are skipped
// because chmod would follow them and change the target. A failure shows only in the caller's next
// operation on the path.
void make_path_writable(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return;
    (void)::chmod(path.c_str(), (st.st_mode & 07777) | S_IWUSR);
}

// A view that does not exist is no error, so a repeated removal succeeds. Folders must be writable
// before their entries can be deleted, hence make_tree_writable first.
StoreResult<void> remove_model_view(const fs::path& view) {
    std::error_code ec;
    if (fs::exists(view, ec)) {
        make_tree_writable(view);
        fs::remove_all(view, ec);
        if (ec) return std::unexpected(io_error(ec, fmt::format("cannot remove {}", view.string())));
    }
    const fs::path slug = view.parent_path();
    // The parent folder goes only when no other revision's view is left in it. Its removal is a
    // tidy-up, so an error here is dropped.
    if (!slug.empty() && fs::is_directory(slug, ec) && fs::is_empty(slug, ec) && !ec) fs::remove(slug, ec);
    return {};
}

StoreResult<BlobSweep> sweep_unreferenced_blobs(const fs::path& root, const std::set<std::string>& keep) {
    const fs::path folder = root / "blobs" / "sha256";
    std::error_code ec;
    if (!fs::exists(folder, ec)) return BlobSweep{};
    const auto listing_error = [](const std::error_code& e, const fs::path& at) {
        return std::unexpected(io_error(e, fmt::format("cannot list {}", at.string())));
    };
    BlobSweep sweep;
    fs::directory_iterator outer(folder, ec);
    if (ec) return listing_error(ec, folder);
    // On an error increment() turns the iterator into the end iterator, so the loop just stops;
    // the check of `ec` after it tells a failure from a finished listing.
    for (; outer != fs::directory_iterator(); outer.increment(ec)) {
        const fs::path shard = outer->path();
        std::error_code kind_ec;
        // symlink_status does not follow links, so a linked shard cannot lead the sweep out of the
        // store.
        if (!fs::is_directory(fs::symlink_status(shard, kind_ec)) || kind_ec) continue;
        std::error_code inner_ec;
        fs::directory_iterator inner(shard, inner_ec);
        if (inner_ec) return listing_error(inner_ec, shard);
        for (; inner != fs::directory_iterator(); inner.increment(inner_ec)) {
            const fs::path blob = inner->path();
            struct stat st {};
            if (::lstat(blob.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            if (keep.contains(kit::text::lossy_utf8(blob.filename().string()))) continue;
            make_path_writable(blob);
            // Only a file that is really gone counts: one that stays is
            // neither freed space nor a removed blob.
            if (::unlink(blob.c_str()) != 0) continue;
            ++sweep.count;
            sweep.bytes += static_cast<std::uint64_t>(st.st_size);
        }
        if (inner_ec) return listing_error(inner_ec, shard);
    }
    if (ec) return listing_error(ec, folder);
    return sweep;
}

// Returns the summed sizes of the swept blobs, which may include leftovers of earlier removals. An
// error from the view or the sweep comes after the commit: the model is already unregistered then,
// and a later removal sweeps the blobs left behind.
StoreResult<std::uint64_t> remove_model(StoreRegistry& store, std::string_view key) {
    auto maintenance = store_maintenance_exclusive_lock(store.root);
    if (!maintenance) return std::unexpected(maintenance.error());
    auto record = store_resolve_model_uid(store, key);
    if (!record) return std::unexpected(record.error());
    const std::string& uid = record->uid;

    auto lease = lock_lease_exclusive(store.root / leases_folder_name, uid);
    if (!lease) {
        // Busy means somebody is using the model, which callers handle as a refusal; other lock
        // errors pass through unchanged.
        if (lease.error().kind() == StoreErrorKind::Busy) return std::unexpected(store_error::ModelLeased{uid});
        return std::unexpected(lease.error());
    }
    auto children = dependents_of(store, uid);
    if (!children) return std::unexpected(children.error());
    if (!children->empty()) {
        return std::unexpected(store_error::ModelHasDependents{uid, fmt::format("{}", fmt::join(*children, ", "))});
    }
    // The record was read under the exclusive lock, and set_model_pinned needs the shared one, so
    // no pin can arrive through it between this check and the delete.
    if (const std::string pins = pinning_apps(*record); !pins.empty()) {
        return std::unexpected(store_error::ModelPinned{uid, pins});
    }
    if (auto ok = delete_model_row_logged(store, uid); !ok) return std::unexpected(ok.error());
    if (auto ok = remove_model_view(record->view); !ok) return std::unexpected(ok.error());
    auto keep = referenced_blob_hashes(store);
    if (!keep) return std::unexpected(keep.error());
    auto sweep = sweep_unreferenced_blobs(store.root, *keep);
    if (!sweep) return std::unexpected(sweep.error());
    return sweep->bytes;
}

// The shared lock lets several of these calls overlap but keeps them apart from remove_model.
StoreResult<void> set_model_pinned(StoreRegistry& store, std::string_view key, std::string_view app_id, bool pinned) {
    auto maintenance = store_maintenance_shared_lock(store.root);
    if (!maintenance) return std::unexpected(maintenance.error());
    auto record = store_resolve_model_uid(store, key);
    if (!record) return std::unexpected(record.error());
    return record_model_use(store, record->uid, app_id, std::nullopt, pinned ? PinRequest::Pin : PinRequest::Unpin,
                            pinned ? "pin" : "unpin");
}

// True when a usage row was deleted, false when the app had none. The key is resolved before the
// app ID is checked, so an unknown model is reported first.
StoreResult<bool> detach_model(StoreRegistry& store, std::string_view key, std::string_view app_id) {
    auto maintenance = store_maintenance_shared_lock(store.root);
    if (!maintenance) return std::unexpected(maintenance.error());
    auto record = store_resolve_model_uid(store, key);
    if (!record) return std::unexpected(record.error());
    const std::string_view app = trim(app_id);
    if (app.empty()) return std::unexpected(invalid("detach requires an application ID"));
    auto del = sql(store.db.prepare_cached("DELETE FROM app_usage WHERE model_uid = ?1 AND app_id = ?2"));
    if (!del) return std::unexpected(del.error());
    if (auto ok = sql(del->bind_all(std::string_view(record->uid), app)); !ok) return std::unexpected(ok.error());
    if (auto ok = sql(del->run()); !ok) return std::unexpected(ok.error());
    // changes() speaks of the latest statement on the connection, so nothing may run between the
    // delete and this line.
    return store.db.changes() > 0;
}

// True when the model was removed, false when something still needs it. No lock is held from one
// step to the next, so the checks here are only a shortcut; remove_model repeats the decisive ones
// under its locks.
StoreResult<bool> release_model_for_app(StoreRegistry& store, std::string_view key, std::string_view app_id) {
    auto record = store_resolve_model_uid(store, key);
    if (!record) return std::unexpected(record.error());
    const std::string uid = record->uid;
    (void)set_model_pinned(store, uid, app_id, false);
    (void)detach_model(store, uid, app_id);
    // Read again because the first record still lists the app just detached. The results of both
    // calls above are ignored: a pin that stayed comes back as ModelPinned below.
    auto fresh = store_resolve_model_uid(store, uid);
    if (!fresh) return std::unexpected(fresh.error());
    for (const AppUsageRecord& use : fresh->apps) {
        if (use.app_id != app_id) return false;
    }
    if (model_lease_held(store.root / leases_folder_name, uid)) return false;
    auto removed = remove_model(store, uid);
    if (removed) return true;
    // These three kinds mean that the model is still in use, an ordinary outcome here; the rest
    // are real failures.
    switch (removed.error().kind()) {
        case StoreErrorKind::ModelLeased:
        case StoreErrorKind::ModelPinned:
        case StoreErrorKind::ModelHasDependents:
            return false;
        default:
            return std::unexpected(removed.error());
    }
}

}  // namespace tarnwick
