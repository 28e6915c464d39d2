/*
 * Holds the fixed facts of three note models and turns preferences, download progress and machine
 * memory into one display state. The enum value of a tier is its index both into the facts table
 * and into the word list the parser reads, so these orders must agree. A running, failed or
 * space-starved download decides the status by itself. An idle one leaves it to the chosen tier
 * and, for the fast tier, to what the memory would also allow.
 */
#include "vobi-window/notes_tier.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include <kit-text/text.hpp>

namespace vobi::window {
namespace {

// Row order must follow the enumerator values: notes_tier_facts indexes this table with the cast
// enum and checks no bounds.
constexpr std::array<NotesTierFacts, 3> tiers = {{
    {NotesTier::fast, "fast", "Fast (5.3 GB)", "Fast", 5'335'291'936, 8 * gib, 6 * gib, 8, 12 * gib},
    {NotesTier::balanced, "balanced", "Balanced (9.0 GB)", "Balanced", 9'001'753'376, 24 * gib, 10 * gib, 24,
     36 * gib},
    {NotesTier::precise, "precise", "Precise (16.5 GB)", "Precise", 16'547'398'784, 36 * gib, 20 * gib, 36, 54 * gib},
}};

constexpr std::string_view tier_words[] = {"fast", "balanced", "precise"};
constexpr std::string_view download_words[] = {"getting", "failed", "noRoom"};

// Decimal gigabytes, rounded up.
int gigabytes_up(std::uint64_t bytes) { return static_cast<int>((bytes + 999'999'999) / 1'000'000'000); }

NotesModelStatus idle_status(NotesTier tier, std::uint64_t ram, std::uint64_t vram) {
    using Code = NotesModelStatus::Code;
    // Balanced is tested before precise. Each number in its row is lower than the one below it, so
    // a machine that cannot run balanced cannot run precise either. Memory given as 0 and 0 ends
    // as fast_only.
    switch (tier) {
        case NotesTier::fast: {
            const MachineMemory memory{ram, vram};
            if (!tier_runs_here(NotesTier::balanced, memory)) return {Code::fast_only, 0};
            if (tier_runs_here(NotesTier::precise, memory)) return {Code::fast_precise_fits, 0};
            return {Code::fast_balanced_fits, 0};
        }
        case NotesTier::balanced:
            return {Code::balanced_chosen, 0};
        case NotesTier::precise:
            return {Code::precise_chosen, 0};
    }
    return {Code::fast_only, 0};
}

}  // namespace

std::span<const NotesTierFacts> notes_tiers() { return tiers; }

const NotesTierFacts& notes_tier_facts(NotesTier tier) { return tiers[static_cast<std::size_t>(tier)]; }

bool memory_known(MachineMemory memory) { return memory.ram != 0 || memory.vram != 0; }

bool tier_runs_here(NotesTier tier, MachineMemory memory) {
    const NotesTierFacts& facts = notes_tier_facts(tier);
    // Either kind of memory is enough alone; the two are not added together.
    return memory.ram >= facts.ram_needed || memory.vram >= facts.vram_needed;
}

NotesModelState notes_model_tier_state(const Prefs& prefs, NotesDownloadKind download, std::uint64_t ram_bytes,
                                       std::uint64_t vram_bytes, double share) {
    using Code = NotesModelStatus::Code;
    NotesModelState state;
    state.model = prefs.notes_model;
    switch (download) {
        case NotesDownloadKind::downloading: {
            // NaN is caught first, because std::clamp would hand it back and the cast to int below
            // would be undefined. The cast truncates, so a share of 0.999 reads 99 and 100 appears
            // at the full share.
            const double clamped = std::isnan(share) ? 0.0 : std::clamp(share, 0.0, 1.0);
            state.status = {Code::downloading, static_cast<int>(clamped * 100.0)};
            state.download_fraction = clamped;
            break;
        }
        case NotesDownloadKind::failed:
            state.status = {Code::download_failed, 0};
            state.download_failed = true;
            break;
        case NotesDownloadKind::no_room:
            // Rounded up so that the number never understates the need: 9'001'753'376 bytes would
            // read 10.
            state.status = {Code::no_room, gigabytes_up(notes_tier_facts(prefs.notes_model).disk_needed())};
            break;
        case NotesDownloadKind::idle:
            state.status = idle_status(prefs.notes_model, ram_bytes, vram_bytes);
            break;
    }
    state.your_name = prefs.your_name;
    state.words = prefs.words;
    state.cloud_model = prefs.cloud_model.value_or("");
    state.cloud_provider = prefs.cloud_provider;
    // A key of nothing but white space counts as no key.
    state.has_cloud_key = prefs.cloud_api_key && !kit::text::trim_white_space(*prefs.cloud_api_key).empty();
    state.keep_audio = prefs.keep_audio;
    state.names_from_call_app = !prefs.no_call_context;
    state.needs_accessibility = false;
    return state;
}

json::Read<NotesTier> parse_notes_tier_value(const json::Node& value) {
    const auto index = json::read_word(value, tier_words, "NotesTier");
    if (!index) return std::unexpected(std::move(index.error()));
    return static_cast<NotesTier>(*index);
}

json::Read<DownloadState> parse_download_state_value(const json::Node& value) {
    const auto index = json::read_word(value, download_words, "DownloadState");
    if (!index) return std::unexpected(std::move(index.error()));
    return static_cast<DownloadState>(*index);
}

}  // namespace vobi::window
