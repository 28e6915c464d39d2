#pragma once
// The notes-model tiers on this machine: what each tier needs, whether it
// runs here, and the state of the chosen one that the Notes tab shows.
//
//   NotesTierFacts, notes_tier_facts    the fixed table of the three tiers
//   tier_runs_here, memory_known        a tier against the machine's memory
//   notes_model_tier_state              the chosen tier's status code, its
//                                       download, and the notes settings beside it
//   parse_notes_tier_value, parse_download_state_value
//                                       the words of notes-download.json

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <vobi-core/records/json_record.hpp>
#include <vobi-core/records/notes_download.hpp>
#include <vobi-core/records/prefs.hpp>

#include "vobi-window/memory_probe.hpp"

namespace vobi::window {

inline constexpr std::uint64_t gib = std::uint64_t{1} << 30;

struct NotesTierFacts {
    NotesTier tier;
    std::string_view key;           // "fast", "balanced", "precise"
    std::string_view choice_title;  // text key, also the inventory title
    std::string_view short_name;    // text key
    std::uint64_t file_bytes;       // the GGUF file; graphics memory this big holds it whole
    std::uint64_t ram_needed;       // it runs with this much memory...
    std::uint64_t vram_needed;      // ...or this much graphics memory
    int needs_gb;                   // the N of "(needs N GB)"
    std::uint64_t full_speed_ram;   // 1.5 times ram_needed
    // The disk space a download needs: the file and room to spare.
    std::uint64_t disk_needed() const { return file_bytes + 1'000'000'000; }
};

// Fast, balanced, precise: the order in which they are always shown.
std::span<const NotesTierFacts> notes_tiers();
const NotesTierFacts& notes_tier_facts(NotesTier tier);

// Neither figure known: nothing is rated.
bool memory_known(MachineMemory memory);
// Memory or graphics memory reaches the tier's need (both inclusive).
bool tier_runs_here(NotesTier tier, MachineMemory memory);

// The chosen tier's download as the engine reports it.
enum class NotesDownloadKind : std::uint8_t { idle, downloading, failed, no_room };

struct NotesModelStatus {
    enum class Code : std::uint8_t {
        no_room,             // number: decimal GB the chosen tier needs, rounded up
        download_failed,
        downloading,         // number: percent done, 0..100
        fast_only,           // fast chosen; balanced and precise do not run here
        fast_balanced_fits,  // fast chosen; balanced runs, precise does not
        fast_precise_fits,   // fast chosen; precise runs
        balanced_chosen,
        precise_chosen,
    };
    Code code = Code::fast_only;
    int number = 0;
    bool operator==(const NotesModelStatus&) const = default;
};

// The notes settings as the Notes tab shows them; every text a copy, the
// cloud key only as whether one is there.
struct NotesModelState {
    NotesTier model = NotesTier::fast;
    NotesModelStatus status;
    std::optional<double> download_fraction;  // clamped to 0..1; only while downloading
    bool download_failed = false;
    std::string your_name;
    std::vector<std::string> words;
    std::string cloud_model;  // empty when none
    std::optional<std::string> cloud_provider;
    bool has_cloud_key = false;  // stored and not blank
    bool keep_audio = true;
    bool names_from_call_app = true;
    bool needs_accessibility = false;  // no permission to ask for on this platform
};

// `ram_bytes`: total memory; `vram_bytes`: the largest card's; `share` is
// read only while downloading (not a number counts 0 percent).
NotesModelState notes_model_tier_state(const Prefs& prefs, NotesDownloadKind download, std::uint64_t ram_bytes,
                                       std::uint64_t vram_bytes, double share);

// The exact words (case-sensitive), as a string or as an object whose only
// key is the word with a null value.
json::Read<NotesTier> parse_notes_tier_value(const json::Node& value);
json::Read<DownloadState> parse_download_state_value(const json::Node& value);

}  // namespace vobi::window
