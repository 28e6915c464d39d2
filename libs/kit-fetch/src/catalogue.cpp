/*
 * Decides where the model store lives for a given models folder. The path tests are purely
 * textual, so symbolic links are not resolved.
 */
#include "kit-fetch/catalogue.hpp"

#include <tarnwick-core/locks.hpp>

#include <cstdlib>

namespace fs = std::filesystem;

namespace kit::fetch {

namespace {

// True when `path` is `folder` or lies below it, whole components compared.
bool lies_inside(const fs::path& path, const fs::path& folder) {
    const fs::path p = path.lexically_normal();
    const fs::path f = folder.lexically_normal();
    auto pi = p.begin();
    for (auto fi = f.begin(); fi != f.end(); ++fi) {
        // Without this, "/tmp/" would end in an empty component that "/tmp/x/Models" cannot match.
        // Whole components also keep "/tmpfoo" outside "/tmp".
        if (fi->empty()) continue;  // a trailing "/" of the folder
        if (pi == p.end() || *pi != *fi) return false;
        ++pi;
    }
    return true;
}

}  // namespace

ModelDirs model_store_root(const fs::path& models_folder) {
    const char* tmp = std::getenv("TMPDIR");
    const fs::path temp = tmp != nullptr && *tmp != '\0' ? fs::path(tmp) : fs::path("/tmp");
    if (!temp.empty() && lies_inside(models_folder, temp)) {
        const fs::path parent = models_folder.parent_path();
        // For "/tmp/x/Models" the store root is "/tmp/x/Tarnwick", taking precedence over
        // TARNWICK_HOME.
        return {models_folder, (parent.empty() ? models_folder : parent) / "Tarnwick"};
    }
    if (const char* home = std::getenv("TARNWICK_HOME"); home != nullptr && *home != '\0') {
        return {models_folder, fs::path(home)};
    }
    return {models_folder, tarnwick::store_default_root()};
}

}  // namespace kit::fetch
