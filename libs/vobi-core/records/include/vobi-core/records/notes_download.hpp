#pragma once
// notes-download.json: the state of the notes-model download that the engine
// publishes for the window. One line of compact JSON with the keys `model`,
// `state`, `share` and `at`; absent when no download is under way and no
// failure is to be reported.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vobi-core/records/atomic_file.hpp"
#include "vobi-core/records/prefs.hpp"

namespace vobi {

enum class DownloadState : std::uint8_t { getting, failed, no_room };
std::string_view word_of(DownloadState state);

// The file's text: a "getting" share clamped to 0..1 (not-a-number written as
// null), 0 for "failed" and "noRoom".
std::string notes_download_text(NotesTier model, DownloadState state, double share, double at);

// State none removes the file (a missing file is success); any other state
// replaces it atomically, creating the support folder when needed.
Result save_notes_download_state(const std::filesystem::path& support, NotesTier model,
                                 std::optional<DownloadState> state, double share, double at);

// voice-models-failed: the reason, on one line, why the last fetch of the
// voice models ("--models") stopped; absent while a fetch runs, after one
// that succeeded, and before the first. It lets the window say that the
// download failed rather than that it goes on in the background.
inline constexpr std::string_view voice_models_failed_name = "voice-models-failed";

// A reason replaces the file atomically; none removes it (a missing file is
// success).
Result save_voice_models_failure(const std::filesystem::path& support, const std::optional<std::string>& reason);
bool voice_models_fetch_failed(const std::filesystem::path& support);

}  // namespace vobi
