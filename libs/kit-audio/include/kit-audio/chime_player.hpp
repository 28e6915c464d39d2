#pragma once
// Playing the interface sounds without blocking the caller. Requests go to
// one long-lived thread, "kit-chime", started by the first request; it cuts
// off the sound still playing, makes sure the chime's WAV file exists in the
// per-user chime folder, and starts a system player on it (pw-play, else
// paplay, else aplay). Every failure is silent.
//
// Whether sounds are muted is the caller's decision; `KIT_SILENT`, `CI` or
// `GITHUB_ACTIONS` in the environment (any value) silence every chime.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "kit-audio/chime.hpp"

namespace kit::audio {

// Queues the chime for the process's chime thread and returns at once.
void play_chime(Chime chime);

// Whether the environment silences chimes.
bool chimes_silenced();

// The folder of the chime files: "kit-chimes" in `XDG_RUNTIME_DIR` when it is
// set, else "kit-chimes-<uid>" in `TMPDIR` (or /tmp). Created with mode 0700
// when missing; refused (with the reason) when it is a symbolic link, not a
// folder, or not this user's own.
std::expected<std::filesystem::path, std::string> chime_folder();

// Makes sure "vobi-<word>.wav" in the chime folder holds the chime's bytes
// (written through a temporary file created exclusively, then renamed into
// place) and returns its path.
std::expected<std::filesystem::path, std::string> ensure_chime_file(Chime chime);

// One player thread with its queue. `play_chime` uses a single process-wide
// instance; tests may make their own.
class ChimePlayer {
public:
    ChimePlayer();
    ~ChimePlayer();  // stops the sound still playing and ends the thread
    ChimePlayer(const ChimePlayer&) = delete;
    ChimePlayer& operator=(const ChimePlayer&) = delete;

    void play(Chime chime);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace kit::audio
