#pragma once
// The application's description of a model bundle as the store calls need it,
// and where the application's model store lives.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kit::fetch {

struct CatalogueFile {
    std::string name;    // file name inside the bundle folder
    std::string sha256;  // 64 lowercase hex characters
    std::uint64_t size = 0;
};

struct CatalogueModel {
    std::string id;      // bundle id: folder name under Models/, and the store slug
    std::string source;  // provenance note
    std::vector<CatalogueFile> files;
    std::optional<std::string> download_base;  // a file's address is the base, "/", its name
};

struct ModelDirs {
    std::filesystem::path models;      // <support folder>/Models
    std::filesystem::path store_root;  // the shared model store
};

// "Tarnwick" beside a models folder that lies inside the temporary folder
// (TMPDIR, else /tmp; whole components compared), else TARNWICK_HOME when set
// and not empty, else the store's default root.
ModelDirs model_store_root(const std::filesystem::path& models_folder);

}  // namespace kit::fetch
