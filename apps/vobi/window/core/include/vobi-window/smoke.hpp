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
// defaults to what this build can do: a step whose code is not in it yet
// fails, so the check stops there rather than claim what it did not test.
struct SmokeSteps {
    enum class Pairing { ok, offer_failed, link_unreadable };
    // A device key pair from the system's randomness.
    static bool fresh_identity();
    // The offer for "smoke.local", 52421 at 1760000000.0 with fresh keys;
    // ends at the link, which this build can neither write nor read back.
    static Pairing offer_without_link();

    // The devices pane's title for the support folder (at the time
    // 1760000000.0, nothing being removed); empty fails. No devices pane yet.
    std::function<std::string(const std::filesystem::path& support, const kit::words::Words& words)> devices_title =
        [](const std::filesystem::path&, const kit::words::Words&) { return std::string(); };
    // A fresh device key pair could be generated.
    std::function<bool()> generate_identity = fresh_identity;
    // A pairing offer ("smoke.local", 52421) was made, and its link parses.
    std::function<Pairing()> pairing_link = offer_without_link;
    // The Balanced tier is usable with 16 GiB of memory and 12 GiB of
    // graphics memory. No tier rule yet.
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
