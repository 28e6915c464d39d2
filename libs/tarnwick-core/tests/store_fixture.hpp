/*
 * Turns a map of paths and bodies into a model spec whose digests and sizes are computed from
 * those bodies, and installs a spec into a registry opened in a temporary folder. Handing the same
 * map to spec_of and to Store::install makes the files on disk match the spec. Handing over two
 * different maps makes them disagree.
 */
#pragma once
// A real store in a scratch folder with one model installed from files.

#include <tarnwick-core/blobs.hpp>
#include <tarnwick-core/install.hpp>
#include <tarnwick-core/locks.hpp>
#include <tarnwick-core/registry.hpp>

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

#include <map>
#include <string>

namespace fixture {

inline tarnwick::ModelSpec spec_of(const std::string& slug, const std::string& rev,
                                   const std::map<std::string, std::string>& files) {
    tarnwick::ModelSpec s;
    s.slug = slug;
    s.revision = rev;
    s.note = "test";
    for (const auto& [path, body] : files) {
        s.files.push_back({path, tarnwick::sha256_hex(body), std::nullopt, body.size()});
    }
    return s;
}

struct Store {
    testkit::TempDir dir;
    // Declaration order matters: root is built from dir, and reg is opened under root. Destruction
    // runs backwards, so the registry goes before its folder is removed.
    std::filesystem::path root = dir / "store";
    tarnwick::StoreRegistry reg = std::move(tarnwick::open_registry(root / "registry.sqlite").value());

    // Writes the files into a source folder and installs them.
    tarnwick::StoreResult<tarnwick::ModelRecord> install(const tarnwick::ModelSpec& spec,
                                                         const std::map<std::string, std::string>& files,
                                                         const std::string& app = "app") {
        // A new suffix per call keeps files of an earlier install out of this source folder.
        const auto src = dir / ("src-" + tarnwick::unique_suffix());
        for (const auto& [path, body] : files) {
            std::filesystem::create_directories((src / path).parent_path());
            testkit::write_file(src / path, body);
        }
        return tarnwick::install_from_folder(reg, src, spec, {.app_id = app});
    }
};

}  // namespace fixture
