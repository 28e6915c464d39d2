/*
 * Answers questions about the speech, speaker and notes models from five fixed records. The
 * readiness queries report false, zero or an empty result without looking at the disk, whatever
 * folders they are given. The path functions only join the models folder and a model id, and don't
 * check that anything exists there.
 */
#include "vobi-core/models.hpp"

// Stand-in until the catalogue lands: nothing is ready.
namespace vobi {

namespace {
const CatalogueModel speech{std::string(speech_bundle_id), {}, {}, {}};
const CatalogueModel speaker{std::string(speaker_bundle_id), {}, {}, {}};
const CatalogueModel fast{"gemma-4-e4b-it-gguf", {}, {}, {}};
const CatalogueModel balanced{"qwen3-14b-gguf", {}, {}, {}};
const CatalogueModel precise{"qwen3.6-27b-gguf", {}, {}, {}};
// Holds addresses of the records above, which last as long as the program, so the span from
// core_bundles stays valid.
const CatalogueModel* const core[] = {&speech, &speaker, &fast};
}  // namespace

AppModels models_dir() { return {}; }
std::string copy_path_text(const std::filesystem::path& path) { return path.string(); }
const CatalogueModel& speech_bundle() { return speech; }
const CatalogueModel& speaker_bundle() { return speaker; }
const CatalogueModel& catalogue_model(NotesTier tier) {
    // Any tier other than fast and balanced gets the precise model.
    return tier == NotesTier::fast ? fast : tier == NotesTier::balanced ? balanced : precise;
}
std::span<const CatalogueModel* const> core_bundles() { return core; }
// Finds nothing for any id, including the ids of the records above.
std::optional<const CatalogueModel*> find_catalogue_model(std::string_view) { return std::nullopt; }
std::filesystem::path bundle_folder(const ModelDirs& dirs, const CatalogueModel& model) { return dirs.models / model.id; }
bool all_models_ready(const ModelDirs&) { return false; }
bool voice_models_ready(const ModelDirs&) { return false; }
ModelBytes count_ready_models(const ModelDirs&) { return {}; }
bool notes_model_ready(const ModelDirs&, NotesTier) { return false; }
std::uint64_t notes_model_partial_bytes(const ModelDirs&, NotesTier) { return 0; }
// Gives the same path as bundle_folder does for this tier's model.
std::filesystem::path notes_model_file(const ModelDirs& dirs, NotesTier tier) {
    return dirs.models / catalogue_model(tier).id;
}
std::optional<tarnwick::Lease> lease_notes_model(const ModelDirs&, NotesTier) { return std::nullopt; }
std::expected<void, std::string> install_test_catalogue(const std::filesystem::path&) { return {}; }

}  // namespace vobi
