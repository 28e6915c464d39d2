#pragma once
// The self-check behind "--smoke": a few pieces of the shared logic the
// settings window relies on, run against the real support folder, with no
// window and no diagnostics. Prints one JSON record (exit 0) or one failure
// line on stderr (exit 1).

#include <filesystem>
#include <functional>
#include <string>

#include <kit-words/words.hpp>

namespace vobi::window {

// The checks that rest on the devices, pairing and notes-model code. Each
// defaults to the answer of a build that lacks that code, so the check fails
// at its first such step rather than claim what it did not test.
struct SmokeSteps {
    // The devices pane's title for the support folder (at the time
    // 1760000000.0, nothing being removed); empty fails.
    std::function<std::string(const std::filesystem::path& support, const kit::words::Words& words)> devices_title =
        [](const std::filesystem::path&, const kit::words::Words&) { return std::string(); };
    // A fresh device key pair could be generated.
    std::function<bool()> generate_identity = [] { return false; };
    // A pairing offer ("smoke.local", 52421) was made, and its link parses.
    enum class Pairing { ok, offer_failed, link_unreadable };
    std::function<Pairing()> pairing_link = [] { return Pairing::offer_failed; };
    // The Balanced tier is usable with 16 GiB of memory and 12 GiB of graphics memory.
    std::function<bool()> balanced_usable_on_12_gib = [] { return false; };
};

struct SmokeOutcome {
    int exit_code = 1;
    std::string out;  // the record and its newline, on success
    std::string err;  // the failure line, on failure
};

SmokeOutcome run_smoke(const std::filesystem::path& support, const kit::words::Words& words,
                       const SmokeSteps& steps = {});

}  // namespace vobi::window
