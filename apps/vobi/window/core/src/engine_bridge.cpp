/*
 * Finds the engine and its model files on disk, sends the engine one-way control words and reads
 * raw sound files. Paths and readiness are worked out anew at each call, with no state kept here
 * between calls. The readiness figure sums the catalogue's files over all core bundles, counting
 * finished files and downloads in progress.
 */
#include "vobi-window/engine_bridge.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include <kit-fetch/catalogue.hpp>
#include <vobi-core/records/atomic_file.hpp>
#include <vobi-core/records/control_socket_path.hpp>
#include <vobi-core/records/control_socket_send.hpp>
#include <vobi-core/records/notes_download.hpp>

#include "vobi-window/program_files.hpp"

namespace vobi::window {
namespace {

std::optional<std::uint64_t> regular_size(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return static_cast<std::uint64_t>(info.st_size);
}

}  // namespace

std::filesystem::path engine_exe_path() {
    const std::filesystem::path beside = program_folder() / "vobi-app";
    std::error_code ec;
    if (std::filesystem::exists(beside, ec)) return beside;
    return "vobi-app";
}

void send_control_command_to(const std::filesystem::path& path, std::string_view word) {
    // Best effort: no engine, a socket that is not ours and write errors all
    // end it silently.
    (void)vobi::send_control_word(path, word);
}

void send_control_command(std::string_view word) { send_control_command_to(vobi::control_socket_path(), word); }

std::filesystem::path model_store_root(const std::filesystem::path& support) {
    return kit::fetch::model_store_root(support / "Models").store_root;
}

std::filesystem::path catalogue_model_path(const std::filesystem::path& support, const CatalogueModel& row) {
    return vobi::bundle_folder(ModelDirs{support / "Models", model_store_root(support)}, row);
}

// Files of 600 and 400 bytes, the first finished and the second with 100 bytes in its .part, give
// 700 * 100 / 1000 = 70 percent. With no files to check the models count as ready.
ModelReadiness catalogue_models_readiness(const std::filesystem::path& support) {
    std::uint64_t total = 0;
    std::uint64_t have = 0;
    bool ready = true;
    for (const CatalogueModel* row : vobi::core_bundles()) {
        const std::filesystem::path folder = catalogue_model_path(support, *row);
        for (const CatalogueFile& file : row->files) {
            total += file.size;
            const std::filesystem::path path = folder / file.name;
            if (regular_size(path) == file.size) {
                have += file.size;
                continue;
            }
            // A final file of the wrong size counts for nothing; only a
            // download in progress shows as progress.
            ready = false;
            std::filesystem::path part = path;
            part += ".part";
            // A .part larger than the catalogue says must not count beyond its file's size.
            if (const auto partial = regular_size(part)) have += std::min(*partial, file.size);
        }
    }
    if (ready) return {true, 100};
    const std::uint64_t share = have * 100 / std::max<std::uint64_t>(total, 1);
    // Capped at 99, since a .part can hold all its bytes before the final file exists; 100 is kept
    // for ready.
    return {false, static_cast<int>(std::min<std::uint64_t>(share, 99)), vobi::voice_models_fetch_failed(support)};
}

// Reads signed 16-bit little-endian samples into -1.0 up to just below 1.0: bytes 00 C0 make
// 0xC000, which is -16384 and gives -0.5. An odd last byte is dropped, and an unreadable file
// gives the same empty result as an empty one.
std::vector<float> read_pcm_samples(const std::filesystem::path& path) {
    const auto bytes = read_whole_file(path);
    if (!bytes) return {};
    std::vector<float> samples(bytes->size() / 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const auto low = static_cast<std::uint8_t>((*bytes)[2 * i]);
        const auto high = static_cast<std::uint8_t>((*bytes)[2 * i + 1]);
        const auto value = static_cast<std::int16_t>(static_cast<std::uint16_t>(low | (high << 8)));
        samples[i] = static_cast<float>(value) / 32768.0f;
    }
    return samples;
}

}  // namespace vobi::window
