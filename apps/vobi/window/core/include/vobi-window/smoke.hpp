#pragma once
// The self-check behind "--smoke": a few pieces of the shared logic the
// settings window relies on, run against the real support folder, with no
// window and no diagnostics. Prints one JSON record (exit 0) or one failure
// line on stderr (exit 1).

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <kit-words/words.hpp>
#include <vobi-core/lan/identity.hpp>

namespace vobi::window {

// The checks that rest on the devices, pairing and notes-model code, each
// the real one by default; a test puts a failing one in its place to see
// the check stop there.
struct SmokeSteps {
    enum class Pairing { ok, offer_failed, link_unreadable };
    // The devices pane's title for the support folder at 1760000000.0 with
    // nothing being removed: reads the store, and may make the identity, as
    // the pane does.
    static std::string pane_title(const std::filesystem::path& support, const kit::words::Words& words);
    // A device key pair from the system's randomness.
    static std::optional<lan::SyncIdentity> fresh_identity();
    // The offer for "smoke.local", 52421 at 1760000000.0 bound to `keys`,
    // its link written and read back.
    static Pairing offer_link_reads_back(const lan::SyncIdentity& keys);

    // Empty fails.
    std::function<std::string(const std::filesystem::path& support, const kit::words::Words& words)> devices_title =
        pane_title;
    std::function<std::optional<lan::SyncIdentity>()> generate_identity = fresh_identity;
    std::function<Pairing(const lan::SyncIdentity& keys)> pairing_link = offer_link_reads_back;
    // The Balanced tier is usable with 16 GiB of memory and 12 GiB of
    // graphics memory: the tier rule, asked with the default settings and
    // nothing downloading, says the Fast tier is chosen and Balanced fits.
    static bool tier_rule_unlocks_balanced();
    std::function<bool()> balanced_usable_on_12_gib = tier_rule_unlocks_balanced;
};

struct SmokeOutcome {
    int exit_code = 1;
    std::string out;  // the record and its newline, on success
    std::string err;  // the failure line, on failure
};

SmokeOutcome run_smoke(const std::filesystem::path& support, const kit::words::Words& words,
                       const SmokeSteps& steps = {});

}  // namespace vobi::window
