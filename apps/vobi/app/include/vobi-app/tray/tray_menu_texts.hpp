#pragma once
// What the tray says: the status line chosen from the engine's state, the
// translated labels of the fixed rows, and the nine rows of the menu. Every
// text is a translation key ("…" is U+2026, "·" U+00B7); nothing is kept
// between refreshes.
//
//   TrayMenuTexts, tray_menu_texts    the labels of the fixed rows
//   TrayStatus, choose_tray_status    which status line, from the facts
//   tray_status_line                  its translated text
//   TrayRowId, tray_row_id_text, tray_row_id_of   the rows' ids and their texts
//   build_tray_rows                   the menu, always nine rows

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <kit-words/words.hpp>
#include <vobi-core/models/models.hpp>
#include <vobi-core/records/prefs.hpp>
#include <vobi-core/records/time_text.hpp>

#include "vobi-app/tray/tray_model.hpp"

namespace vobi::app {

struct TrayMenuTexts {
    std::string all_notes;          // "All Notes…"
    std::string take_notes;         // "Take Notes of This Call"
    std::string stop_taking_notes;  // "Stop Taking Notes"
    std::string settings;           // "Settings…"
    std::string quit;               // "Quit Vobi"
};

// Each label's key through `translate` (supplementary table, base table, key).
TrayMenuTexts tray_menu_texts(const kit::words::Words& words);

// ---- The status line ------------------------------------------------------

struct StatusModelsFailed {  // "The voice models didn't download"
    bool operator==(const StatusModelsFailed&) const = default;
};
struct StatusDownloading {  // "Downloading the model, %@" with the percentage
    std::int64_t percent = 0;
    bool operator==(const StatusDownloading&) const = default;
};
struct StatusRecording {  // "Taking notes · %@ min"
    std::int64_t minutes = 0;
    bool operator==(const StatusRecording&) const = default;
};
struct StatusWriting {  // "Writing the notes…"
    bool operator==(const StatusWriting&) const = default;
};
struct StatusNotesReady {  // "Notes ready: %@" with the title as it is
    std::string title;
    bool operator==(const StatusNotesReady&) const = default;
};
struct StatusIdle {  // "Ready for your next call"
    bool operator==(const StatusIdle&) const = default;
};
struct StatusCantRecord {  // "CAN'T RECORD"
    bool operator==(const StatusCantRecord&) const = default;
};
struct StatusCantHearYou {  // "CAN'T HEAR YOU": the microphone track records nothing
    bool operator==(const StatusCantHearYou&) const = default;
};
struct StatusCantHearCall {  // "CAN'T HEAR THE CALL": the others track records nothing
    bool operator==(const StatusCantHearCall&) const = default;
};
using TrayStatus = std::variant<StatusModelsFailed, StatusDownloading, StatusRecording, StatusWriting,
                                StatusNotesReady, StatusIdle, StatusCantRecord, StatusCantHearYou, StatusCantHearCall>;

// The engine's state as far as the status line reads it.
struct TrayStatusFacts {
    bool models_failed = false;  // the last voice-model fetch failed
    bool models_ready = false;
    // Bytes of the core bundles on disk and in all; read only while the
    // models are not ready.
    ModelBytes model_bytes{};
    std::optional<UtcDateTime> recording_started{};  // set while a recording runs
    // Tracks of the recording in progress that record nothing.
    bool mic_lost = false;
    bool others_lost = false;
    // The last recording could not start or recorded nothing.
    bool recording_broken = false;
    bool job_running = false;
    std::optional<NotesTier> downloading_model{};
    double download_share = 0;
    NotesTier wanted_notes_model = NotesTier::fast;
    std::optional<std::string> ready_notes_title{};
    double wall_now = 0;  // seconds since 1970
};

// The first rule that applies: a recording that cannot record (both tracks
// lost, or while none runs the last one broken), that cannot hear you or
// cannot hear the call; a failed fetch; the voice models still
// coming (percent of the core bundles' bytes on disk, while nothing records
// or runs); the wanted notes model coming (its share truncated to a whole
// percent); then, while nothing records, writing, ready notes or idle; and
// while a recording runs, its whole minutes (never below 0).
TrayStatus choose_tray_status(const TrayStatusFacts& facts);

// The status's key through `translate`, its argument filled in: minutes in
// decimal digits, a percentage in the language's form (`format_percent`).
std::string tray_status_line(const kit::words::Words& words, const TrayStatus& status);

// ---- The menu -------------------------------------------------------------

// The rows the user can pick. Their texts ("take", "stop", "notes",
// "welcome", "settings", "update", "quit") are what the tray hands back
// for a picked row; one table holds them.
enum class TrayRowId : std::uint8_t { take, stop, notes, welcome, settings, update, quit };
std::string_view tray_row_id_text(TrayRowId id);
// None for any other text.
std::optional<TrayRowId> tray_row_id_of(std::string_view text);

struct TrayRowFacts {
    std::string status_line;
    bool recording = false;
    bool update_installing = false;
    std::optional<std::string> available_version{};  // of the update last offered
};

// The status caption; "notes"; "take" or, while recording, "stop"; a
// separator; "welcome" (the base table's "Welcome to Vobi" and "…");
// "settings"; "update"; a separator; "quit". No row is ever hidden or
// disabled.
std::vector<TrayRow> build_tray_rows(const kit::words::Words& words, const TrayRowFacts& facts);

// "Updating to Vobi %@…" while installing (an empty version when none is
// known), else "Update to Vobi %@" when an update is offered, else "Check
// for Updates".
std::string update_row_label(const kit::words::Words& words, const TrayRowFacts& facts);

}  // namespace vobi::app
