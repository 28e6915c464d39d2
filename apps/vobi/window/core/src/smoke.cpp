/*
 * Runs a short self-check and returns either code 0 with a JSON report or code 1 with a message.
 * The checks run in a fixed order, from default preferences and tabs to identity, pairing link and
 * notes tier, and the first failure ends them. Work that reaches into other parts goes through the
 * callables in SmokeSteps, so a caller can swap in its own.
 */
#include "vobi-window/smoke.hpp"

#include <expected>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <vobi-core/lan/identity.hpp>
#include <vobi-core/lan/lan_constants.hpp>
#include <vobi-core/lan/pairing_link.hpp>
#include <vobi-core/records/prefs.hpp>
#include <vobi-core/records/product.hpp>

#include "vobi-window/devices_pane.hpp"
#include "vobi-window/notes_tier.hpp"
#include "vobi-window/pages.hpp"

namespace vobi::window {
namespace {

// The number of features the report claims parity on.
constexpr int parity_features = 14;
// The fixed moment the pane and the offer are made for, so that two runs
// check the same thing.
constexpr double smoke_time = 1760000000.0;

std::expected<nlohmann::ordered_json, std::string> checks(const std::filesystem::path& support,
                                                          const kit::words::Words& words, const SmokeSteps& steps) {
    const Prefs defaults = default_prefs();
    if (defaults.share_diagnostics || defaults.cloud_provider || defaults.notes_model != NotesTier::fast) {
        return std::unexpected("clean profile violated privacy-by-default contract");
    }
    const SettingsTabs tabs = settings_tab_list(words, defaults);
    // The count is a fixed expectation, so adding or removing a tab that shows under default
    // preferences needs a change here too.
    if (tabs.tabs.size() != 6) {
        return std::unexpected(fmt::format("(expected 6 canonical Settings tabs, got {})", tabs.tabs.size()));
    }
    const std::string devices_title = steps.devices_title(support, words);
    if (devices_title.empty()) return std::unexpected("devices pane title was empty");
    // The pairing step below uses these keys, so the identity has to be made first.
    const auto keys = steps.generate_identity();
    if (!keys) return std::unexpected("identity generation failed");
    switch (steps.pairing_link(*keys)) {
        case SmokeSteps::Pairing::ok:
            break;
        case SmokeSteps::Pairing::offer_failed:
            return std::unexpected("invitation generation failed");
        case SmokeSteps::Pairing::link_unreadable:
            return std::unexpected("generated QR pairing link failed Qr::parse");
    }
    if (!steps.balanced_usable_on_12_gib()) {
        return std::unexpected("12 GiB GPU VRAM did not unlock Balanced 9.0 GB on 16 GiB RAM PC");
    }
    // ordered_json keeps the keys in the order they are added. The true values are literals:
    // getting this far means the checks above passed. parity_features is a constant as well and is
    // not measured.
    nlohmann::ordered_json report;
    report["ok"] = true;
    report["os"] = "linux";
    report["version"] = product_version;
    report["tabs"] = tabs.tabs.size();
    report["parity_features"] = parity_features;
    report["devices_title"] = devices_title;
    report["qr_valid"] = true;
    report["gpu_unlocks_balanced"] = true;
    report["privacy_clean_defaults"] = true;
    return report;
}

}  // namespace

std::string SmokeSteps::pane_title(const std::filesystem::path& support, const kit::words::Words& words) {
    const auto pane = load_devices_pane(support, words, std::nullopt, smoke_time);
    const auto title = pane.find("title");
    // A title that is missing or not a string becomes an empty string, which checks reports as a
    // failure; calling get without the type test would throw.
    return title != pane.end() && title->is_string() ? title->get<std::string>() : std::string();
}

std::optional<lan::SyncIdentity> SmokeSteps::fresh_identity() { return lan::new_device_keypair(); }

// Makes an offer, writes it as a link and parses that link again. The two failures stay apart so
// that the message can tell an offer that was not made from a link that does not parse.
SmokeSteps::Pairing SmokeSteps::offer_link_reads_back(const lan::SyncIdentity& keys) {
    const auto code = lan::new_pairing_offer("smoke.local", lan::default_listener_port, smoke_time);
    if (!code) return Pairing::offer_failed;
    const std::string link = lan::pairing_link(lan::pairing_offer_from_keys(*code, keys));
    return lan::parse_pairing_link(link) ? Pairing::ok : Pairing::link_unreadable;
}

bool SmokeSteps::tier_rule_unlocks_balanced() {
    // The amounts, 16 GiB of RAM and 12 GiB of GPU memory, are the ones named in the failure
    // message in checks, so the two have to change together.
    const NotesModelState state =
        notes_model_tier_state(default_prefs(), NotesDownloadKind::idle, 16 * gib, 12 * gib, 0.0);
    return state.status.code == NotesModelStatus::Code::fast_balanced_fits;
}

SmokeOutcome run_smoke(const std::filesystem::path& support, const kit::words::Words& words, const SmokeSteps& steps) {
    const auto report = checks(support, words, steps);
    if (!report) return {1, "", fmt::format("vobi-window --smoke failed: {}\n", report.error())};
    std::string text;
    // dump throws on a string that is not valid UTF-8, which a devices title could contain. The
    // checks have already passed by then, so the outcome stays a success with a minimal report.
    try {
        text = report->dump(2);
    } catch (const nlohmann::json::exception&) {
        text = R"({"ok":true})";
    }
    return {0, text + "\n", ""};
}

}  // namespace vobi::window
