#pragma once
// The window's side of the bridge to the engine: where the engine program
// is, the one-word commands on its control socket, where the shared model
// store and the catalogue models are, how far the models have arrived, and a
// recording's samples read back. Every function is stateless and safe from
// any command thread.

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include <vobi-core/models/models.hpp>

namespace vobi::window {

// "vobi-app" beside this program when it is there, else the bare name (looked
// up on PATH when started).
std::filesystem::path engine_exe_path();

// Sends `word` and a newline to the engine's socket (`control_socket_path`
// of vobi-core's records), best effort: no engine, a socket
// that is not ours, a path too long and write errors all end it silently.
// The write gives up after 2 seconds.
void send_control_command(std::string_view word);

// The same to the socket at `path`.
void send_control_command_to(const std::filesystem::path& path, std::string_view word);

// The shared model store of a support folder: "Tarnwick" inside a support
// folder that lies in the temporary folder (a test keeps its store beside its
// data), else TARNWICK_HOME when set and not empty, else the store's default.
std::filesystem::path model_store_root(const std::filesystem::path& support);

// The folder of a catalogue row's files: the store's view of the installed
// row, else <support>/Models/<id>.
std::filesystem::path catalogue_model_path(const std::filesystem::path& support, const CatalogueModel& row);

// How far the speech, speaker and default notes models have arrived.
struct ModelReadiness {
    bool ready = false;
    int percent = 0;  // 100 exactly when ready, else at most 99
    bool failed = false;  // not ready, and the last fetch stopped with a failure
    bool operator==(const ModelReadiness&) const = default;
};

// Ready when every file of the three rows has its exact size. Otherwise the
// bytes of complete files, plus each missing file's ".part" up to the file's
// size, times 100 over the total. File metadata only: the polling pages ask
// for it every second or so. Failed when the last fetch left its reason
// (`voice_models_failed_name`) in the support folder.
ModelReadiness catalogue_models_readiness(const std::filesystem::path& support);

// Signed 16-bit little-endian samples divided by 32768 (an odd last byte is
// ignored); nothing for a file that cannot be read.
std::vector<float> read_pcm_samples(const std::filesystem::path& path);

}  // namespace vobi::window
