#pragma once
// The store written back into the support folder: people.json, a memory
// reset, memory/forgotten.json, sync/devices.json, the meeting folders whose
// rows changed (every one when the people view changed) and settings.json's
// memory share. Every file is compared with what the rows say first, so a
// pass over an unchanged store writes nothing.
//
// The pass never replaces a change nobody recorded: it first records what
// changed in the folder, and before each rename it checks the file against
// its mark once more. A file that moved meanwhile is left for the next
// change check, its meeting kept for the next pass; a meeting folder removed
// meanwhile is not brought back, and the next check writes its tombstone.
//
//   sync_materialize_folder   the pass; the meetings it wrote, in order
//   read_json_file            a file as JSON, or none
//   sync_io_error             "io: <the system's text>"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vobi-core/sync/sync_recorder.hpp"

namespace vobi::sync {

StoreResult<std::vector<std::string>> sync_materialize_folder(SyncRecorder& recorder);

std::optional<nlohmann::json> read_json_file(const std::filesystem::path& path);

StoreError sync_io_error(std::string_view system_text);

}  // namespace vobi::sync
