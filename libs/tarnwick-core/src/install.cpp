/*
 * Brings models into the store and confirms those already there. install_from_folder hashes the
 * local files, puts them in as blobs and passes the measured records to commit_model, which builds
 * the view and then writes the model's row. ensure_installed is the short path for a model already
 * present and returns an empty optional when an install is still needed. Locks are taken in one
 * order: shared maintenance in install_from_folder, then the catalog, then the model's exclusive
 * lease. Each is held by a local object and released when its function returns.
 */
#include "tarnwick-core/install.hpp"
#include <kit-text/text.hpp>

#include "tarnwick-core/blobs.hpp"
#include "tarnwick-core/checks.hpp"
#include "tarnwick-core/locks.hpp"

#include <fmt/format.h>

#include <sys/stat.h>
#include <unordered_map>

namespace fs = std::filesystem;

namespace tarnwick {

namespace {

std::string app_id_or_cli(std::string_view app_id) {
    std::string app(trim(app_id));
    return app.empty() ? std::string("cli") : app;
}

// "slug/revision" in lower case: two models may not share a view folder, not
// even on a file system that ignores case, and no view may lie in another.
std::string view_key(std::string_view slug, std::string_view revision) {
    return kit::text::ascii_lower(fmt::format("{}/{}", slug, revision));
}

// The added "/" limits the prefix test to whole path parts: "a/b" collides with "a/b/c", whose
// view would lie inside it, but not with "a/bc".
bool keys_collide(const std::string& a, const std::string& b) {
    return a == b || a.starts_with(b + "/") || b.starts_with(a + "/");
}

StoreResult<void> check_view_conflicts(StoreRegistry& registry, const ModelSpec& spec, const std::string& uid) {
    // The model's own row is left out, so installing it again does not collide with itself.
    auto stmt = registry.db.prepare("SELECT uid, slug, pinned_rev FROM models WHERE uid <> ?1");
    if (!stmt) return std::unexpected(sqlite_error(stmt.error()));
    if (auto ok = stmt->bind(1, uid); !ok) return std::unexpected(sqlite_error(ok.error()));
    const std::string mine = view_key(spec.slug, spec.revision);
    while (true) {
        auto row = stmt->step();
        if (!row) return std::unexpected(sqlite_error(row.error()));
        // No more rows means no other model claims the folder.
        if (!*row) return {};
        const std::string other = view_key(stmt->column_text(1), stmt->column_text(2));
        if (keys_collide(mine, other)) {
            return std::unexpected(invalid(
                fmt::format("view '{}' belongs to '{}', use a distinct slug or revision", mine, stmt->column_text(0))));
        }
    }
}

}  // namespace

// Goes by the end of the name in lower case, so "Model.CKPT" counts and "model.pt.bin" does not.
// The contents are not read.
bool is_unsafe_weight_file(std::string_view rel_path) {
    const std::string p = kit::text::ascii_lower(rel_path);
    for (std::string_view ext : {".pkl", ".pickle", ".pt", ".pth", ".ckpt"}) {
        if (p.ends_with(ext)) return true;
    }
    return false;
}

StoreResult<void> check_unsafe_files(const std::vector<ModelFileSpec>& files, bool allow) {
    if (allow) return {};
    for (const auto& file : files) {
        if (is_unsafe_weight_file(file.rel_path)) return std::unexpected(store_error::UnsafeFile{file.rel_path});
    }
    return {};
}

// Reads each recorded file through the view and stops at the first difference. The cost grows with
// the model's size, since whole files are hashed.
StoreResult<void> verify_model_files(const ModelRecord& record) {
    if (auto ok = check_model_view(record); !ok) return ok;
    for (const auto& file : record.files) {
        const fs::path path = record.view / file.rel_path;
        auto hashed = hash_file_sha256(path);
        if (!hashed) return std::unexpected(hashed.error());
        // Size is compared before the digest, so a cut-off file is reported as a size mismatch,
        // which says more than a differing hash.
        if (static_cast<std::int64_t>(hashed->bytes) != file.bytes) {
            return std::unexpected(
                store_error::SizeMismatch{path.string(), hashed->bytes, static_cast<std::uint64_t>(file.bytes)});
        }
        if (!kit::text::ascii_iequal(hashed->sha256, file.sha256)) {
            return std::unexpected(store_error::HashMismatch{path.string(), hashed->sha256, file.sha256});
        }
    }
    return {};
}

// An empty optional means the model is not usable as installed and the caller should install it;
// an error means the question could not be settled or verification failed.
StoreResult<std::optional<ModelRecord>> ensure_installed(StoreRegistry& registry, const ModelSpec& spec,
                                                         const InstallOptions& options) {
    const std::string uid = model_source_uri(spec);
    auto row = get_model(registry, uid);
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<ModelRecord>{};
    auto same = check_same_revision(**row, spec);
    if (!same) return std::unexpected(same.error());
    // A false answer counts as not installed, while an error from the same check is passed on.
    if (!*same) return std::optional<ModelRecord>{};
    // A failed view check becomes "not installed" rather than an error, because commit_model can
    // build the view again.
    if (!check_model_view(**row)) return std::optional<ModelRecord>{};
    if (options.verify) {
        if (auto ok = verify_model_files(**row); !ok) return std::unexpected(ok.error());
        // The mark is set after the files have passed, so a failed verification does not leave the
        // model marked by this call.
        if (auto ok = mark_model_verified(registry, uid); !ok) return std::unexpected(ok.error());
    }
    if (registry.cancelled()) return std::unexpected(store_error::Cancelled{});
    if (auto ok = record_model_use(registry, uid, app_id_or_cli(options.app_id), options.app_name,
                                   options.pin ? PinRequest::Pin : PinRequest::Keep, "ensure");
        !ok) {
        return std::unexpected(ok.error());
    }
    // The row is read again because the calls above have written to the registry since the first
    // read; the caller gets the record as it stands now.
    auto again = get_model(registry, uid);
    if (!again) return std::unexpected(again.error());
    return std::move(*again);
}

StoreResult<ModelRecord> commit_model(StoreRegistry& registry, const ModelSpec& spec,
                                      const std::vector<ModelFileRecord>& files, const InstallOptions& options) {
    // The view is built from these names and digests: none may lead outside it.
    if (auto ok = check_manifest(spec); !ok) return std::unexpected(ok.error());
    for (const auto& file : files) {
        if (!is_safe_relative_path(file.rel_path)) {
            return std::unexpected(invalid(fmt::format("unsafe relative path '{}'", file.rel_path)));
        }
        // The digest must be exactly 64 lower-case hex digits. Upper case is refused too, since
        // the comparison with the recorded digests below is exact.
        if (file.sha256.size() != 64 || file.sha256.find_first_not_of("0123456789abcdef") != std::string::npos) {
            return std::unexpected(invalid(fmt::format("invalid sha256 '{}' for {}", file.sha256, file.rel_path)));
        }
    }
    // Held to the end of the function, so two commits cannot both pass the conflict check and then
    // claim the same view folder.
    auto catalog = store_catalog_lock(registry.root);
    if (!catalog) return std::unexpected(catalog.error());
    // Waiting for the catalog lock may have taken long, so cancellation is tested before anything
    // is changed.
    if (registry.cancelled()) return std::unexpected(store_error::Cancelled{});
    const std::string uid = model_source_uri(spec);
    if (auto ok = check_view_conflicts(registry, spec, uid); !ok) return std::unexpected(ok.error());
    // Does not wait: while someone holds a shared lease on this model the commit fails as busy, so
    // the view is not rebuilt under a reader.
    auto lease = lock_lease_exclusive(registry.root / leases_folder_name, uid);
    if (!lease) return std::unexpected(lease.error());

    auto existing = get_model(registry, uid);
    if (!existing) return std::unexpected(existing.error());
    if (*existing) {
        // An error stops the commit here; a plain false does not.
        if (auto same = check_same_revision(**existing, spec); !same) return std::unexpected(same.error());
        // The map points into existing's file list, which stays unchanged while the map is in use.
        std::unordered_map<std::string, const ModelFileRecord*> old_files;
        for (const auto& file : (*existing)->files) old_files.emplace(file.rel_path, &file);
        for (const auto& file : files) {
            const auto it = old_files.find(file.rel_path);
            // A path already recorded must keep its digest, since the same revision should not
            // change its contents. Paths new to the record pass.
            if (it != old_files.end() && it->second->sha256 != file.sha256) {
                return std::unexpected(store_error::HashMismatch{((*existing)->view / file.rel_path).string(),
                                                                 it->second->sha256, file.sha256});
            }
        }
    }
    // The view comes before the row, so a build that fails leaves the registry without a row for a
    // view that was not built.
    auto view = build_view(registry.root, spec.slug, spec.revision, files);
    if (!view) return std::unexpected(view.error());
    return upsert_model(registry, spec, *view, files, app_id_or_cli(options.app_id), options.app_name, options.pin);
}

StoreResult<ModelRecord> install_from_folder(StoreRegistry& registry, const fs::path& folder, const ModelSpec& spec,
                                             const InstallOptions& options) {
    if (auto ok = check_manifest(spec); !ok) return std::unexpected(ok.error());
    if (auto ok = check_unsafe_files(spec.files, options.allow_unsafe_files); !ok) return std::unexpected(ok.error());
    // Held until the return, across both the blobs and the commit. It keeps the exclusive
    // maintenance lock from being taken while blobs are stored that no row refers to yet.
    auto maintenance = store_maintenance_shared_lock(registry.root);
    if (!maintenance) return std::unexpected(maintenance.error());

    std::vector<ModelFileRecord> records;
    for (const auto& file : spec.files) {
        const fs::path path = folder / file.rel_path;
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) return std::unexpected(store_error::Missing{path.string()});
        auto hashed = hash_file_sha256(path);
        if (!hashed) return std::unexpected(hashed.error());
        // A size of 0 in the spec means unknown and is not compared; a missing digest is likewise
        // skipped.
        if (file.bytes != 0 && file.bytes != hashed->bytes) {
            return std::unexpected(store_error::SizeMismatch{path.string(), hashed->bytes, file.bytes});
        }
        if (file.sha256 && !kit::text::ascii_iequal(*file.sha256, hashed->sha256)) {
            return std::unexpected(store_error::HashMismatch{path.string(), hashed->sha256, kit::text::ascii_lower(*file.sha256)});
        }
        std::error_code ec;
        // Links are resolved so that put_blob is handed the real file. If that fails, the path is
        // used as given.
        fs::path source = fs::canonical(path, ec);
        if (ec) source = path;
        if (auto ok = put_blob(registry.root, source, hashed->sha256, hashed->bytes, BlobSource::keep); !ok) {
            return std::unexpected(ok.error());
        }
        std::string url = file_primary_url(spec, file).value_or("file://" + path.string());
        // The record carries the measured size and digest, not the spec's, which may be absent or
        // written in upper case.
        records.push_back(
            ModelFileRecord{file.rel_path, hashed->sha256, static_cast<std::int64_t>(hashed->bytes), std::move(url)});
    }
    return commit_model(registry, spec, records, options);
}

}  // namespace tarnwick
