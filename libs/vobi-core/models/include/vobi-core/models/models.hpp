#pragma once
// The application's model catalogue and the read-only questions asked about
// it: where the bundles are, whether they are complete, how many bytes are
// present, and where the chosen notes model's file lies. Both programs use
// this one definition.
//
//   models_dir, AppModels        support folder, Models folder, store root, clock
//   catalogue entries            speech, speaker and the three notes tiers
//   *_ready, count_ready_models  completeness by catalogue sizes
//   notes_model_file / lease     the notes tier's GGUF file and its lease
//   install_test_catalogue       the one test seam (test mode only)
//
// Readiness compares sizes only and never reads file contents: digests are
// checked when a file is downloaded. No answer is cached, so a bundle copied
// into place counts at the next question. Every function may be called from
// any thread.

#include "vobi-core/records/prefs.hpp"
#include "vobi-core/records/small_utils.hpp"

#include <kit-fetch/catalogue.hpp>
#include <tarnwick-core/locks.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vobi {

inline constexpr std::string_view speech_bundle_id = "parakeet-ultra-onnx";
inline constexpr std::string_view speaker_bundle_id = "vobi-voices-onnx";

using kit::fetch::CatalogueFile;
using kit::fetch::CatalogueModel;
using kit::fetch::ModelDirs;

// What every engine run starts from.
struct AppModels {
    std::filesystem::path support;
    ModelDirs dirs;
    std::shared_ptr<const Clock> clock;
};

// The support folder (VOBI_HOME when set and not empty, else the per-user
// data folder), its Models folder, the store root and a system clock.
AppModels models_dir();
std::string copy_path_text(const std::filesystem::path& path);

// Constant lookups. The ids are those of the catalogue table.
const CatalogueModel& speech_bundle();
const CatalogueModel& speaker_bundle();
const CatalogueModel& catalogue_model(NotesTier tier);
// Speech, speaker, fast notes model: what the engine needs before any job.
std::span<const CatalogueModel* const> core_bundles();
std::optional<const CatalogueModel*> find_catalogue_model(std::string_view id);

// The store's view when it holds the bundle complete, else Models/<id>.
std::filesystem::path bundle_folder(const ModelDirs& dirs, const CatalogueModel& model);
bool all_models_ready(const ModelDirs& dirs);
bool voice_models_ready(const ModelDirs& dirs);
struct ModelBytes {
    std::uint64_t present = 0;  // per file at most its catalogue size, ".part" files included
    std::uint64_t total = 0;
};
ModelBytes count_ready_models(const ModelDirs& dirs);
bool notes_model_ready(const ModelDirs& dirs, NotesTier tier);
std::uint64_t notes_model_partial_bytes(const ModelDirs& dirs, NotesTier tier);
// Records this application's use in the store when the store holds the
// model; the path is returned whether or not the file exists.
std::filesystem::path notes_model_file(const ModelDirs& dirs, NotesTier tier);
std::optional<tarnwick::Lease> lease_notes_model(const ModelDirs& dirs, NotesTier tier);

// Test mode only (the command line calls it when test mode is on and
// VOBI_TEST_CATALOGUE names a file): replaces the files (names, sizes,
// digests) of the entries the file lists, so that generated test models count
// as the catalogue's bundles. Nothing else changes what the catalogue says.
//
// The file is one JSON object: catalogue id -> non-empty array of
// {"name": plain file name, "size": bytes, "sha256": 64 lowercase hex}; a
// notes entry has exactly one file. An entry may also be an object
// {"files": that array, "base": download base}, the base an http or https
// address that serves the files, or null for a bundle that is not hosted. Replacements apply to the built-in
// catalogue (so "{}" restores it). Any fault refuses the whole file and
// leaves the catalogue as it was. Catalogue references handed out earlier
// stay valid but keep the lists they had.
std::expected<void, std::string> install_test_catalogue(const std::filesystem::path& file);

// The test run's catalogue, the same for every program of the system: the
// file that VOBI_TEST_CATALOGUE names, installed as above; nothing when the
// variable is unset or empty. Callers ask only in a test run.
std::expected<void, std::string> install_test_catalogue_from_environment();

}  // namespace vobi
