/*
 * Turns a catalogue entry into a model spec and a uid, then uses them with a registry database
 * under the store root to look up, adopt, lease, release or refresh models. The uid is computed
 * from the spec, so a change in how the spec is built can make models that are already registered
 * impossible to find. A registry record alone is not enough for the lookups that test for use or
 * return a folder: they also compare the listed files with the disk by size. Apart from adopting
 * and opening, the store functions reduce registry errors to false or an empty optional.
 */
#include "kit-fetch/store.hpp"
#include <kit-text/text.hpp>

#include <tarnwick-core/blobs.hpp>
#include <tarnwick-core/checks.hpp>
#include <tarnwick-core/install.hpp>
#include <tarnwick-core/names.hpp>
#include <tarnwick-core/removal.hpp>

#include <sodium.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace kit::fetch {

namespace {


bool contains(const std::string& text, std::string_view word) { return text.find(word) != std::string::npos; }

// Takes the last path segment of the download base as the revision, if it has 1 to 40 characters
// from letters, digits, dash, dot and underscore. A base ending in "models/v1.2//" gives "v1.2",
// while one ending in "a+b" falls through to the first 12 characters of the first file's digest.
// An entry with neither gives "pinned".
std::string revision_of(const CatalogueModel& entry) {
    if (entry.download_base) {
        std::string_view base = *entry.download_base;
        while (base.ends_with('/')) base.remove_suffix(1);
        const auto slash = base.rfind('/');
        const std::string_view last = slash == std::string_view::npos ? base : base.substr(slash + 1);
        // A base that is empty or made only of slashes leaves an empty segment here, which is
        // refused, so the digest is tried next.
        bool ok = !last.empty() && last.size() <= 40;
        for (char c : last) {
            const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                 c == '-' || c == '.' || c == '_';
            ok = ok && allowed;
        }
        if (ok) return std::string(last);
    }
    if (!entry.files.empty()) return entry.files.front().sha256.substr(0, 12);
    return "pinned";
}

struct Opened {
    tarnwick::ModelSpec spec;
    std::string uid;
    tarnwick::StoreRegistry store;
};

// The spec is kept beside the uid so that store_install_model can install from the same values it
// looked up. The uid must be computed before the spec is moved into the result.
std::optional<Opened> open_for(const fs::path& root, const CatalogueModel& entry) {
    auto spec = model_spec_from_entry(entry);
    auto uid = tarnwick::model_source_uri(spec);
    auto store = open_store_registry(root);
    if (!store) return std::nullopt;
    return Opened{std::move(spec), std::move(uid), std::move(*store)};
}

}  // namespace

// Format and modality are guessed from words in the lowercased id, and the first match wins, so
// the order of the tests matters. The id "whisper-small-gguf" becomes Gguf with modality Asr,
// because "whisper" is tested before "gguf" is taken as a sign of an Llm.
tarnwick::ModelSpec model_spec_from_entry(const CatalogueModel& entry) {
    using tarnwick::ModelFormat;
    using tarnwick::ModelModality;
    const std::string id = kit::text::ascii_lower(entry.id);
    tarnwick::ModelSpec spec;
    if (contains(id, "coreml"))
        spec.format = ModelFormat::Coreml;
    else if (contains(id, "onnx"))
        spec.format = ModelFormat::Onnx;
    else if (contains(id, "gguf"))
        spec.format = ModelFormat::Gguf;
    else if (contains(id, "mlx"))
        spec.format = ModelFormat::Mlx;
    else if (!entry.files.empty())
        spec.format = tarnwick::format_from_file_name(entry.files.front().name);
    else
        spec.format = ModelFormat::Other;

    if (contains(id, "parakeet") || contains(id, "whisper"))
        spec.modality = ModelModality::Asr;
    else if (contains(id, "voices") || contains(id, "diar"))
        spec.modality = ModelModality::Diarization;
    else if (contains(id, "qwen") || contains(id, "gemma") || contains(id, "gguf"))
        spec.modality = ModelModality::Llm;
    else
        spec.modality = ModelModality::Other;

    spec.quant = tarnwick::parse_quantization(entry.id);
    // The id has priority for the quantization. File names are tried in order only while none has
    // been found, and if no name helps the field stays empty.
    for (std::size_t i = 0; !spec.quant && i < entry.files.size(); ++i) {
        spec.quant = tarnwick::parse_quantization(entry.files[i].name);
    }
    spec.revision = revision_of(entry);
    spec.slug = entry.id;
    // The family is the id up to the first underscore or dash: "qwen3-4b" gives "qwen3". Without
    // either, find_first_of returns npos and substr keeps the whole id.
    spec.family = entry.id.substr(0, entry.id.find_first_of("_-"));
    spec.source = entry.id + "@" + spec.revision;
    spec.backends = tarnwick::default_backends(spec.format);
    spec.note = entry.source;
    spec.url = entry.download_base;
    for (const auto& file : entry.files) {
        spec.files.push_back(tarnwick::ModelFileSpec{file.name, file.sha256, std::nullopt, file.size});
    }
    return spec;
}

// Creates the root folder when it is missing, so even a plain lookup through this function can
// leave a new folder behind. The path is made absolute first, which keeps the registry location
// independent of later changes of the working directory.
tarnwick::StoreResult<tarnwick::StoreRegistry> open_store_registry(const fs::path& root) {
    if (root.empty()) return std::unexpected(tarnwick::io_error(0, "cannot make an empty path absolute"));
    std::error_code ec;
    const fs::path absolute = fs::absolute(root, ec);
    if (ec) return std::unexpected(tarnwick::io_error(ec, "cannot make the store root absolute"));
    // The return value is no error test: it is false when the folder already exists. Only the
    // error code tells a failure apart.
    fs::create_directories(absolute, ec);
    if (ec) return std::unexpected(tarnwick::io_error(ec, "cannot create " + absolute.string()));
    return tarnwick::open_registry(absolute / "registry.sqlite");
}

// True only if the registry call succeeded and also reported a release. False therefore covers
// both a failure and nothing to release.
bool release_notes_model(const fs::path& store_root, const CatalogueModel& entry, std::string_view app_id) {
    const std::string key = tarnwick::model_source_uri(model_spec_from_entry(entry));
    auto store = open_store_registry(store_root);
    if (!store) return false;
    const auto released = tarnwick::release_model_for_app(*store, key, app_id);
    return released && *released;
}

// Compares sizes only and reads no content, so it is cheap enough for each lookup, but a changed
// file of equal length passes. An entry without files counts as complete.
bool bundle_complete(const CatalogueModel& entry, const fs::path& folder) {
    for (const auto& file : entry.files) {
        struct stat st {};
        if (::stat((folder / file.name).c_str(), &st) != 0) return false;
        if (static_cast<std::uint64_t>(st.st_size) != file.size) return false;
    }
    return true;
}

// Hashes in pieces of 1 MiB, so memory use does not grow with the file. The result is 64 lowercase
// hex digits; an empty file gives the digest of no data, not an error.
std::expected<std::string, std::error_code> file_sha256_hex(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    std::vector<unsigned char> buffer(1 << 20);
    while (true) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            // close() may overwrite errno, so the read error is saved first.
            const int err = errno;
            ::close(fd);
            return std::unexpected(std::error_code(err, std::generic_category()));
        }
        if (n == 0) break;
        crypto_hash_sha256_update(&state, buffer.data(), static_cast<unsigned long long>(n));
    }
    ::close(fd);
    unsigned char out[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&state, out);
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char b : out) {
        // The high half of the byte comes first: 0xaf becomes "af".
        hex.push_back(digits[b >> 4]);
        hex.push_back(digits[b & 0xf]);
    }
    return hex;
}

// Being registered for the app is not enough: with a file missing or of the wrong size the answer
// is false, even if the app is listed as a user.
bool store_model_used_by_app(const fs::path& root, const CatalogueModel& entry, std::string_view app_id) {
    auto opened = open_for(root, entry);
    if (!opened) return false;
    auto record = tarnwick::store_resolve_model_uid(opened->store, opened->uid);
    if (!record || !bundle_complete(entry, record->view)) return false;
    for (const auto& use : record->apps) {
        if (use.app_id == app_id) return true;
    }
    return false;
}

std::optional<tarnwick::Lease> store_lease_model(const fs::path& root, const CatalogueModel& entry,
                                                 std::string_view app_id) {
    auto opened = open_for(root, entry);
    if (!opened) return std::nullopt;
    auto lease = tarnwick::acquire_lease(opened->store, opened->uid, app_id);
    if (!lease) return std::nullopt;
    return std::move(*lease);
}

// Passes the registry's error on to the caller, unlike the lookups. The pin flag comes from the
// caller here, while store_install_model does not pin.
tarnwick::StoreResult<tarnwick::ModelRecord> store_adopt_local_model(const fs::path& root, const fs::path& folder,
                                                                     const CatalogueModel& entry,
                                                                     std::string_view app_id, std::string_view app_name,
                                                                     bool pin) {
    const auto spec = model_spec_from_entry(entry);
    auto store = open_store_registry(root);
    if (!store) return std::unexpected(store.error());
    tarnwick::InstallOptions options{std::string(app_id), std::string(app_name), pin, false, false};
    return tarnwick::install_from_folder(*store, folder, spec, options);
}

std::optional<fs::path> store_resolve_installed(tarnwick::StoreRegistry& store, const CatalogueModel& entry) {
    const std::string uid = tarnwick::model_source_uri(model_spec_from_entry(entry));
    auto record = tarnwick::store_resolve_model_uid(store, uid);
    // The checks run from the record to the files, and a failure in one of them gives the same
    // empty result as an unknown model.
    if (!record || !tarnwick::check_model_view(*record) || !bundle_complete(entry, record->view)) return std::nullopt;
    return record->view;
}

std::optional<fs::path> store_resolve_installed(const fs::path& root, const CatalogueModel& entry) {
    auto store = open_store_registry(root);
    if (!store) return std::nullopt;
    return store_resolve_installed(*store, entry);
}

// Answers with a folder only if the registry already resolves the uid and the files have their
// listed sizes. What follows can update the registration for this app, but no longer changes the
// returned path.
std::optional<fs::path> store_install_model(const fs::path& root, const CatalogueModel& entry, std::string_view app_id,
                                            std::string_view app_name, const tarnwick::DownloadSettings& settings) {
    auto opened = open_for(root, entry);
    if (!opened) return std::nullopt;
    tarnwick::StoreRegistry& store = opened->store;
    auto record = tarnwick::store_resolve_model_uid(store, opened->uid);
    if (!record) return std::nullopt;
    // The path is copied now, so the answer stays the folder just checked, whatever the steps
    // below do to the record.
    const fs::path view = record->view;
    if (!bundle_complete(entry, view)) return std::nullopt;

    const tarnwick::InstallOptions options{std::string(app_id), std::string(app_name), false, false, false};
    const auto& spec = opened->spec;
    // From here on the folder is the answer; bookkeeping errors are dropped.
    if (store.cancelled()) return view;
    if (!tarnwick::check_manifest(spec)) return view;
    if (!tarnwick::check_unsafe_files(spec.files, options.allow_unsafe_files)) return view;
    // The shared maintenance lock is taken before the staging lock and released after it. Keep
    // this order, since taking two locks in different orders can deadlock.
    auto maintenance = tarnwick::store_maintenance_shared_lock(store.root);
    if (!maintenance) return view;
    auto installed = tarnwick::ensure_installed(store, spec, options);
    // Three outcomes are told apart: an error skips the work, true means nothing is left to do,
    // and only false leads to the download.
    if (installed && !*installed) {
        auto staging = tarnwick::store_staging_lock(store.root, opened->uid);
        if (staging) {
            // Asked again under the staging lock, because another process may have finished the
            // install while this one waited. Without the second check both would download the same
            // files.
            auto again = tarnwick::ensure_installed(store, spec, options);
            if (again && !*again) {
                auto files = tarnwick::download_model_files(store.root, spec, store.cancel, {}, settings);
                // The commit happens while the staging lock is still held, and only if the
                // download succeeded.
                if (files) (void)tarnwick::commit_model(store, spec, *files, options);
            }
            staging->release();
        }
    }
    maintenance->release();
    return view;
}

}  // namespace kit::fetch
