/*
 * Holds the built-in table of model bundles and answers where they lie and how complete they are.
 * Lookups go through catalogue(), which gives the built-in table until a test catalogue is
 * installed and the newest installed one after that. Questions about files first choose a folder,
 * the shared store's view or the Models folder, and then compare file sizes there with the table.
 * A test catalogue is parsed in full into a fresh copy of the built-in entries before it is
 * published, so readers see either the old table or the new one.
 */
#include "vobi-core/models/models.hpp"

#include "vobi-core/records/folders.hpp"
#include "vobi-core/records/product.hpp"

#include <kit-fetch/store.hpp>
#include <kit-text/text.hpp>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <set>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace vobi {

namespace {

// The maker's mirror serves the bundles converted in house; the notes models
// come straight from the public hub at pinned revisions.
constexpr std::string_view mirror = "https://models.vobi.app";
// The bare host goes into the text that says where a model comes from; the form with the scheme
// below starts the download addresses.
constexpr std::string_view hub_host = "huggingface.co";
constexpr std::string_view hub = "https://huggingface.co";

// The parakeet and voices revisions appear just in the source text, while their tags form the last
// part of the mirror's download address. For the notes models the revision is in both.
constexpr std::string_view parakeet_hub_revision = "561baa2f627f8b528ee5bb6d7bd2d65f34d9da79";
constexpr std::string_view parakeet_tag = "476fa7ad155b";
constexpr std::string_view voices_local_revision = "6e5bbe32";
constexpr std::string_view voices_tag = "82c635745134";
constexpr std::string_view gemma_revision = "41f93d72e7edc39d71df637c3ba62f3de54fa706";
constexpr std::string_view qwen14_revision = "281c8d9e43c68fdc09b1f975fb0857ee59fc586f";
constexpr std::string_view qwen27_revision = "c445a39e2bf497e2e6f860ac4587d615a94e6b27";

std::string cat(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (auto p : parts) out += p;
    return out;
}

// Builds an entry with exactly one file. The notes functions below rely on that when they take
// files.front().
CatalogueModel notes_entry(std::string_view id, std::string_view repository, std::string_view revision,
                           CatalogueFile file) {
    return {std::string(id),
            cat({hub_host, "/", repository, "@", revision}),
            {std::move(file)},
            cat({hub, "/", repository, "/resolve/", revision})};
}

// One whole catalogue. The core list points into the same object, so a
// catalogue is never copied or moved once built.
struct Catalogue {
    // The values index the models array, so they must keep the order of the list in
    // built_in_models. count stays last because it is the array's size.
    enum Slot : std::size_t { speech, speaker, fast, balanced, precise, count };
    std::array<CatalogueModel, count> models;
    std::array<const CatalogueModel*, 3> core{};

    explicit Catalogue(std::array<CatalogueModel, count> m) : models(std::move(m)) {
        // Taken from the member after the move, not from the parameter m, whose elements are gone
        // once the constructor returns.
        core = {&models[speech], &models[speaker], &models[fast]};
    }
    // A copy's core would still point into the source object. Deleting the copy also leaves the
    // type without a move, so containers have to build it in place.
    Catalogue(const Catalogue&) = delete;
    Catalogue& operator=(const Catalogue&) = delete;

    // Compares ids byte for byte and gives null when none matches.
    const CatalogueModel* find(std::string_view id) const {
        for (const auto& m : models) {
            if (m.id == id) return &m;
        }
        return nullptr;
    }
};

// Returns a fresh array each time, so read_test_catalogue can change its entries without touching
// the built-in table. The entries must stand in Slot order.
std::array<CatalogueModel, Catalogue::count> built_in_models() {
    return {
        CatalogueModel{
            std::string(speech_bundle_id),
            cat({hub_host, "/moondream/parakeet-ultra@", parakeet_hub_revision,
                 ", scripts/models/export_parakeet_ultra.py"}),
            {
                {"config.json", "455e1f4e28cf11bf3ccb91cf181b0c91a930d1884c6c98b17cade2e911defd77", 181},
                {"nemo128.onnx", "5f55d2105104b57ecb940202898582f9047b80713a95c15158b510b7c3f0100a", 139764},
                {"encoder-model.int8.onnx", "4fbf0527deb2dbebc992dcf7f433a06027d296cb87fa4f3197029116f0b20584",
                 840542465},
                {"decoder_joint-model.int8.onnx", "35e7edd82fd7314203c9f1489850bd256f7f3d6674bee1784a4b7353f9df9ef4",
                 53636405},
                {"vocab.txt", "8ec835f9d0850410cb97839441b4d10693f554ac0e5fbc887ff52af2ad2a26bb", 93939},
            },
            cat({mirror, "/models/", speech_bundle_id, "/", parakeet_tag}),
        },
        CatalogueModel{
            std::string(speaker_bundle_id),
            cat({hub_host, "/FluidInference/speaker-diarization-coreml (local ", voices_local_revision,
                 ") and FluidInference/nemotron-3-diarization-coreml (monolithic/v2, ga-2026-09-23), "
                 "scripts/vobi-voices-onnx.sh, scripts/models/quantize_wespeaker.py, "
                 "scripts/models/quantize_nemotron.py"}),
            {
                {"Segmentation.onnx", "94ad031be3a42c17ce3e0b7a7be64ac17c62ac886f38f6dcee2cbe06414bc871", 5986987},
                {"FBank.onnx", "f732f8d4a46d7115434c981a81ddeff986e8ae12d5c56c03b9bec468339a7c8b", 1787628},
                {"Embedding.onnx", "30f88bd35aeedcdfa866ba5c6801cb0c3a041b3ac2f464c207c6c7cc8067fc5f", 26835439},
                {"EmbeddingTrunk.int8.onnx", "2c4b05a6e58d3835d7505edc1c88dcbbd3b6d7e730c5357ce4b292ef38dd60e1",
                 7224144},
                {"PldaRho.onnx", "bf6e6cdc4d4a80fd8931156d11e32ab4ee6252818f2013b8a0f5cb7400105bf9", 202781},
                {"plda-parameters.json", "4427d7d6a341b1d5f566f340ac2c1ec4c4d4f511cae23f01b270c4d7d5652d49", 89416},
                {"Nemotron3Diarizer_fast128.int8.onnx",
                 "4bb468c99f7fc512f9ca9ba79b7ee91979aba57e5c2bcfa7c1a0475045eb2b94", 117601315},
                {"learnable_sil_emb.bin", "bf4994827f8a6090e727b80a15807ab3aafe71b108e6a3746956557790391ea6", 2048},
            },
            cat({mirror, "/models/", speaker_bundle_id, "/", voices_tag}),
        },
        notes_entry("gemma-4-e4b-it-gguf", "lmstudio-community/gemma-4-E4B-it-GGUF", gemma_revision,
                    {"gemma-4-E4B-it-Q4_K_M.gguf", "7ae4d694dfffabf1db807bff4b6a8a74cd68951258df633540a27f250bdd1b53",
                     5335291936}),
        notes_entry(
            "qwen3-14b-gguf", "lmstudio-community/Qwen3-14B-GGUF", qwen14_revision,
            {"Qwen3-14B-Q4_K_M.gguf", "5587f996e41cfb1a475a1bb1812b5e245750852e89a468aa1a17fc9a3640dc8b", 9001753376}),
        notes_entry("qwen3.6-27b-gguf", "lmstudio-community/Qwen3.6-27B-GGUF", qwen27_revision,
                    {"Qwen3.6-27B-Q4_K_M.gguf", "41ad09e4ed4415dd1fb06462fb757c709509a51f1fc163eefe7b7e90bfe93210",
                     16547398784}),
    };
}

const Catalogue& built_in() {
    // A local static is built once, at first use, even when several threads arrive together.
    static const Catalogue catalogue(built_in_models());
    return catalogue;
}

// The test seam. A replacement is published through one atomic pointer;
// every catalogue ever installed stays alive for the process, so references
// handed out earlier never dangle.
std::atomic<const Catalogue*> installed_catalogue{nullptr};
// Guards the list of kept catalogues between installers. Readers take no lock; they go through the
// atomic pointer.
std::mutex install_mutex;
// A deque keeps its elements where they are when one is added at the end, so pointers to earlier
// catalogues stay valid. A vector would have to move them when it grows.
std::deque<Catalogue>& installed_catalogues() {
    static std::deque<Catalogue> kept;
    return kept;
}

const Catalogue& catalogue() {
    // Pairs with the release store in install_test_catalogue, so a thread that sees the new
    // pointer also sees the finished catalogue. Two calls may give different catalogues if an
    // install falls between them, so keep one reference for work that must agree.
    const Catalogue* c = installed_catalogue.load(std::memory_order_acquire);
    return c != nullptr ? *c : built_in();
}

// Empty for a missing path, a folder or a failed stat, so callers can't tell these apart. stat
// follows symbolic links, so a link to a regular file gives the size of its target.
std::optional<std::uint64_t> regular_file_size(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

fs::path with_part_suffix(const fs::path& path) {
    fs::path p = path;
    p += ".part";
    return p;
}

// The store is asked only when it exists: a question about readiness must
// not create an empty store (and its registry) on a machine that has none.
bool store_exists(const ModelDirs& dirs) {
    // The registry file is the sign of a store; a store folder without it counts as none.
    return !dirs.store_root.empty() && regular_file_size(dirs.store_root / "registry.sqlite").has_value();
}

bool complete_in_folder(const ModelDirs& dirs, const CatalogueModel& model) {
    return kit::fetch::bundle_complete(model, bundle_folder(dirs, model));
}

// ---- Test catalogue file ----------------------------------------------------

constexpr std::uintmax_t max_test_catalogue_bytes = 1 << 20;

// Accepts a single path component, so that joining it to a bundle folder stays inside that folder.
// The limit of 255 counts bytes, not characters.
bool plain_file_name(std::string_view name) {
    if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
    if (!kit::text::valid_utf8(name)) return false;
    return std::none_of(name.begin(), name.end(), [](char c) {
        // Where char is signed, the bytes of a non-ASCII letter are negative and would pass for
        // control characters below 0x20. As unsigned, the bytes C3 A9 of "é" are accepted.
        const auto u = static_cast<unsigned char>(c);
        return c == '/' || c == '\\' || u < 0x20 || u == 0x7f;
    });
}

bool sha256_text(std::string_view s) {
    return s.size() == 64 &&
           std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool is_notes_slot(std::size_t slot) {
    return slot == Catalogue::fast || slot == Catalogue::balanced || slot == Catalogue::precise;
}

// Stops at the first fault and returns its text without the catalogue id, which the caller puts in
// front. An empty list is refused, so files.front() holds for each entry read here.
std::expected<std::vector<CatalogueFile>, std::string> parse_file_list(const nlohmann::json& list, bool notes) {
    if (!list.is_array() || list.empty()) return std::unexpected(std::string("needs a non-empty list of files"));
    if (notes && list.size() != 1) return std::unexpected(std::string("a notes model has exactly one file"));
    std::vector<CatalogueFile> files;
    std::set<std::string> names;
    for (const auto& item : list) {
        if (!item.is_object()) return std::unexpected(std::string("a file must be an object"));
        const auto name = item.find("name");
        const auto size = item.find("size");
        const auto sha = item.find("sha256");
        if (name == item.end() || !name->is_string() || !plain_file_name(name->get_ref<const std::string&>())) {
            return std::unexpected(std::string("a file needs a plain file name"));
        }
        const std::string& n = name->get_ref<const std::string&>();
        // The parser marks whole numbers from zero up as unsigned, so -1 and 5.0 are both refused.
        if (size == item.end() || !size->is_number_unsigned()) {
            return std::unexpected(fmt::format("\"{}\" needs a whole non-negative size", n));
        }
        if (sha == item.end() || !sha->is_string() || !sha256_text(sha->get_ref<const std::string&>())) {
            return std::unexpected(fmt::format("\"{}\" needs a sha256 of 64 lowercase hexadecimal digits", n));
        }
        // Checked after the name has passed, and byte for byte: "a.bin" and "A.bin" count as two
        // files.
        if (!names.insert(n).second) return std::unexpected(fmt::format("\"{}\" is listed twice", n));
        files.push_back({n, sha->get<std::string>(), size->get<std::uint64_t>()});
    }
    return files;
}

std::expected<std::array<CatalogueModel, Catalogue::count>, std::string> read_test_catalogue(const fs::path& file) {
    const auto fail = [&](std::string_view why) {
        // Gives each error the same prefix with the file's path, and returns a value that converts
        // to this function's result type.
        return std::unexpected(fmt::format("vobi-core: test catalogue {}: {}", file.string(), why));
    };
    std::error_code ec;
    const auto bytes = fs::file_size(file, ec);
    if (ec) return fail(ec.message());
    // Checked before the buffer is allocated, so the file's size can't ask for more than 1 MiB;
    // exactly 1048576 bytes still pass.
    if (bytes > max_test_catalogue_bytes) return fail("file too large");
    std::ifstream in(file, std::ios::binary);
    std::string text(static_cast<std::size_t>(bytes), '\0');
    if (!in || !in.read(text.data(), static_cast<std::streamsize>(text.size()))) return fail("cannot read the file");

    // With false as the last argument the parser throws nothing and returns a discarded value on a
    // syntax error. An empty file ends there too.
    const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded()) return fail("not valid JSON");
    if (!doc.is_object()) return fail("must be a JSON object of catalogue ids");

    // Starts from the built-in entries, not the installed ones, so replacements from an earlier
    // install do not carry over. The changes stay in this local array, and an early return drops
    // them all.
    auto models = built_in_models();
    for (const auto& [id, list] : doc.items()) {
        const auto it = std::find_if(models.begin(), models.end(), [&](const auto& m) { return m.id == id; });
        if (it == models.end()) return fail(fmt::format("unknown catalogue id \"{}\"", id));
        // The position in the array equals the Slot value, which tells whether the one-file rule
        // applies: index 2 is fast, a notes entry.
        const auto slot = static_cast<std::size_t>(it - models.begin());
        // An entry is its list of files, or {"files": [...], "base": ...}
        // where the base is where a test serves them (null: not hosted).
        const nlohmann::json* file_list = &list;
        // With the plain list form, or an object without "base", the built-in download base stays
        // in place. Just an explicit null clears it.
        if (list.is_object()) {
            const auto files = list.find("files");
            if (files == list.end()) return fail(fmt::format("{}: needs a list of files", id));
            file_list = &*files;
            if (const auto base = list.find("base"); base != list.end()) {
                if (base->is_null()) {
                    it->download_base.reset();
                } else if (base->is_string() && (base->get_ref<const std::string&>().starts_with("http://") ||
                                                 base->get_ref<const std::string&>().starts_with("https://"))) {
                    it->download_base = base->get<std::string>();
                } else {
                    return fail(fmt::format("{}: a base is an http or https address, or null", id));
                }
            }
        }
        auto files = parse_file_list(*file_list, is_notes_slot(slot));
        if (!files) return fail(fmt::format("{}: {}", id, files.error()));
        // The file list is replaced as a whole, not merged; the id and the source text keep their
        // built-in values.
        it->files = std::move(*files);
    }
    return models;
}

}  // namespace

AppModels models_dir() {
    fs::path support = support_folder();
    // Must come before the return, which moves support away.
    ModelDirs dirs = kit::fetch::model_store_root(support / "Models");
    return {std::move(support), std::move(dirs), std::make_shared<const SystemClock>()};
}

std::string copy_path_text(const fs::path& path) { return path.string(); }

const CatalogueModel& speech_bundle() { return catalogue().models[Catalogue::speech]; }
const CatalogueModel& speaker_bundle() { return catalogue().models[Catalogue::speaker]; }

// fast leaves the switch and shares the last return, so a value outside the enum also gives the
// fast model. There is no default case, which lets compilers warn when a tier is added but not
// handled.
const CatalogueModel& catalogue_model(NotesTier tier) {
    switch (tier) {
        case NotesTier::fast:
            break;
        case NotesTier::balanced:
            return catalogue().models[Catalogue::balanced];
        case NotesTier::precise:
            return catalogue().models[Catalogue::precise];
    }
    return catalogue().models[Catalogue::fast];
}

// The span points into the catalogue itself. It stays valid after a later install, but goes on
// showing the older entries.
std::span<const CatalogueModel* const> core_bundles() { return catalogue().core; }

std::optional<const CatalogueModel*> find_catalogue_model(std::string_view id) {
    if (const CatalogueModel* m = catalogue().find(id)) return m;
    return std::nullopt;
}

// The path is no proof that anything is there: the fallback is returned even when the folder does
// not exist, so callers check the files themselves.
fs::path bundle_folder(const ModelDirs& dirs, const CatalogueModel& model) {
    if (store_exists(dirs)) {
        if (auto view = kit::fetch::store_resolve_installed(dirs.store_root, model)) return *view;
    }
    return dirs.models / model.id;
}

// Stops at the first incomplete bundle, and asks afresh for each one which folder holds it.
bool all_models_ready(const ModelDirs& dirs) {
    const auto core = core_bundles();
    return std::all_of(core.begin(), core.end(), [&](const CatalogueModel* m) { return complete_in_folder(dirs, *m); });
}

bool voice_models_ready(const ModelDirs& dirs) {
    return complete_in_folder(dirs, speech_bundle()) && complete_in_folder(dirs, speaker_bundle());
}

// Counts the bytes of the core bundles for showing progress. A full count does not prove
// readiness: a complete ".part" file counts in full although the finished file is still missing.
ModelBytes count_ready_models(const ModelDirs& dirs) {
    ModelBytes bytes;
    for (const CatalogueModel* model : core_bundles()) {
        const fs::path folder = bundle_folder(dirs, *model);
        for (const auto& file : model->files) {
            const fs::path path = folder / file.name;
            // The larger of the two, not their sum, so a finished file with a leftover ".part"
            // counts once. With a catalogue size of 100, a lone part of 40 adds 40, and one of 120
            // is cut to 100 below.
            const std::uint64_t on_disk =
                std::max(regular_file_size(path).value_or(0), regular_file_size(with_part_suffix(path)).value_or(0));
            bytes.total += file.size;
            bytes.present += std::min(file.size, on_disk);
        }
    }
    return bytes;
}

bool notes_model_ready(const ModelDirs& dirs, NotesTier tier) {
    const CatalogueModel& model = catalogue_model(tier);
    const CatalogueFile& file = model.files.front();
    // An empty optional never equals a number, so a missing file is not ready. The size must match
    // exactly; a longer file fails as well.
    return regular_file_size(bundle_folder(dirs, model) / file.name) == file.size;
}

// Looks at the ".part" file alone, so it gives 0 once the download has its final name. Unlike
// count_ready_models it does not cap the size at the catalogue's.
std::uint64_t notes_model_partial_bytes(const ModelDirs& dirs, NotesTier tier) {
    const CatalogueModel& model = catalogue_model(tier);
    return regular_file_size(with_part_suffix(bundle_folder(dirs, model) / model.files.front().name)).value_or(0);
}

fs::path notes_model_file(const ModelDirs& dirs, NotesTier tier) {
    const CatalogueModel& model = catalogue_model(tier);
    const std::string& name = model.files.front().name;
    if (store_exists(dirs)) {
        // Other than bundle_folder, this calls the store's install function, which may write to
        // the store, so use it when the model is about to be used and not for a mere readiness
        // question. Without a view from the store the path falls back to the Models folder.
        if (auto view = kit::fetch::store_install_model(dirs.store_root, model, model_store_app_id, product_name)) {
            return *view / name;
        }
    }
    return dirs.models / model.id / name;
}

std::optional<tarnwick::Lease> lease_notes_model(const ModelDirs& dirs, NotesTier tier) {
    // A model that lies just in the Models folder of a machine without a store has no lease, so an
    // empty result does not mean the model is missing.
    if (!store_exists(dirs)) return std::nullopt;
    return kit::fetch::store_lease_model(dirs.store_root, catalogue_model(tier), model_store_app_id);
}

std::expected<void, std::string> install_test_catalogue(const fs::path& file) {
    // Reads and checks the file before taking the lock, so a faulty file returns without touching
    // shared state and slow reading holds up no other installer.
    auto models = read_test_catalogue(file);
    if (!models) return std::unexpected(std::move(models.error()));
    const std::lock_guard lock(install_mutex);
    auto& kept = installed_catalogues();
    // Built in its final place first and published second, because the pointer must refer to an
    // element that stays put. Older catalogues remain in the list for references already handed
    // out.
    kept.emplace_back(std::move(*models));
    installed_catalogue.store(&kept.back(), std::memory_order_release);
    return {};
}

std::expected<void, std::string> install_test_catalogue_from_environment() {
    const char* file = std::getenv("VOBI_TEST_CATALOGUE");
    if (file == nullptr || *file == '\0') return {};
    return install_test_catalogue(file);
}

}  // namespace vobi
