/*
 * Turns facts about recording, models and updates into the tray menu's translated texts and rows.
 * A status is first chosen from the facts, then worded as one line; the row builder does neither,
 * but takes that line ready-made in its facts. Row ids go out as text and come back through the
 * same table, so both directions agree. Nothing is kept between calls: the words and the clock
 * reading are passed in.
 */
#include "vobi-app/tray/tray_menu_texts.hpp"
#include <kit-text/numbers.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace vobi::app {

namespace {

using kit::words::PlaceholderArg;

constexpr std::int64_t seconds_per_day = 86400;
// The seconds since 1970 that a date-time can hold (years -262144 to
// 262142); a clock reading beyond them reads as 1970-01-01.
constexpr std::int64_t earliest_second = -8'334'632'937'600;
constexpr std::int64_t latest_second = 8'210'266'876'799;

// Whole minutes from `start` to the clock's reading `wall_now`, never
// negative. The reading counts to the millisecond, rounded half away from
// zero; the difference is cut to whole seconds toward zero.
std::int64_t recording_minutes(const UtcDateTime& start, double wall_now) {
    // Saturating keeps a huge clock reading from overflowing the integer; the range check below
    // then catches it.
    const std::int64_t now_ms = kit::text::saturating_i64(std::round(wall_now * 1000.0));
    std::int64_t now_s = now_ms / 1000;
    std::int64_t now_ns = (now_ms % 1000) * 1'000'000;
    // Division cuts toward zero, so a reading before 1970 leaves a negative remainder. Borrowing a
    // second makes it positive: -1500 ms becomes -2 s and 500,000,000 ns.
    if (now_ns < 0) {
        now_s -= 1;
        now_ns += 1'000'000'000;
    }
    if (now_s > latest_second || now_s < earliest_second) {
        now_s = 0;
        now_ns = 0;
    }
    // The start's days must count from 1970-01-01, as now_s does.
    const std::int64_t start_s = start.days * seconds_per_day + static_cast<std::int64_t>(start.second);
    std::int64_t seconds = now_s - start_s;
    // Now at 120.2 s and start at 60.9 s give 60 seconds and -700,000,000 nanos, truly 59.3 s;
    // dropping to 59 makes that 0 minutes, not 1.
    const std::int64_t nanos = now_ns - static_cast<std::int64_t>(start.nanos);
    // (seconds + nanos / 1e9) truncated toward zero, with |nanos| < 1e9.
    if (seconds > 0 && nanos < 0) seconds -= 1;
    if (seconds < 0 && nanos > 0) seconds += 1;
    const std::int64_t minutes = seconds / 60;
    // A clock set back to before the start shows 0.
    return minutes < 0 ? 0 : minutes;
}

std::string translate_with(const kit::words::Words& words, std::string_view key, PlaceholderArg arg) {
    const std::array<PlaceholderArg, 1> args = {std::move(arg)};
    return kit::words::translate(words, key, args);
}

}  // namespace

TrayMenuTexts tray_menu_texts(const kit::words::Words& words) {
    return TrayMenuTexts{
        .all_notes = kit::words::translate(words, "All Notes\u2026"),
        .take_notes = kit::words::translate(words, "Take Notes of This Call"),
        .stop_taking_notes = kit::words::translate(words, "Stop Taking Notes"),
        .settings = kit::words::translate(words, "Settings\u2026"),
        .quit = kit::words::translate(words, "Quit Vobi"),
    };
}

// The first match wins, so the order of the tests is the priority: capture trouble, failed models,
// downloads, then the ordinary states. Failed models outrank even a recording that hears both
// sides.
TrayStatus choose_tray_status(const TrayStatusFacts& facts) {
    const bool recording = facts.recording_started.has_value();
    // Said before anything else: the call is happening now, and a recording
    // that records nothing must not look like one.
    if (recording) {
        // Both losses are tested together first; otherwise the microphone's test would answer for
        // the pair.
        if (facts.mic_lost && facts.others_lost) return StatusCantRecord{};
        if (facts.mic_lost) return StatusCantHearYou{};
        if (facts.others_lost) return StatusCantHearCall{};
    } else if (facts.recording_broken) {
        return StatusCantRecord{};
    }
    if (facts.models_failed) return StatusModelsFailed{};
    // While recording or writing notes, download progress is held back so that it doesn't hide
    // that work.
    const bool busy = recording || facts.job_running;
    if (!facts.models_ready && !busy) {
        // A total of 0 would divide by zero, so 1 stands in. The percentage is cut, not rounded: 2
        // of 3 bytes gives 66.
        const std::uint64_t total = facts.model_bytes.total == 0 ? 1 : facts.model_bytes.total;
        return StatusDownloading{.percent = static_cast<std::int64_t>(facts.model_bytes.present * 100 / total)};
    }
    // Only the wanted notes model's download is shown; another model's falls through to the states
    // below. The share is a fraction, so 0.5 reads as 50.
    if (facts.downloading_model && *facts.downloading_model == facts.wanted_notes_model && !busy) {
        return StatusDownloading{.percent = kit::text::saturating_i64(facts.download_share * 100.0)};
    }
    if (!recording) {
        // A running job hides the title of notes that are already finished.
        if (facts.job_running) return StatusWriting{};
        if (facts.ready_notes_title) return StatusNotesReady{.title = *facts.ready_notes_title};
        return StatusIdle{};
    }
    // Reached only while recording, so recording_started holds a value here.
    return StatusRecording{.minutes = recording_minutes(*facts.recording_started, facts.wall_now)};
}

std::string tray_status_line(const kit::words::Words& words, const TrayStatus& status) {
    // std::visit needs an overload for each status in the variant; a new status without one here
    // doesn't compile.
    struct Line {
        const kit::words::Words& words;
        std::string operator()(const StatusModelsFailed&) const {
            return kit::words::translate(words, "The voice models didn't download");
        }
        std::string operator()(const StatusDownloading& s) const {
            return translate_with(words, "Downloading the model, %@",
                                  kit::words::format_percent(words.language, s.percent));
        }
        std::string operator()(const StatusRecording& s) const {
            return translate_with(words, "Taking notes \u00B7 %@ min", std::to_string(s.minutes));
        }
        std::string operator()(const StatusWriting&) const {
            return kit::words::translate(words, "Writing the notes\u2026");
        }
        std::string operator()(const StatusNotesReady& s) const {
            return translate_with(words, "Notes ready: %@", s.title);
        }
        std::string operator()(const StatusIdle&) const {
            return kit::words::translate(words, "Ready for your next call");
        }
        std::string operator()(const StatusCantRecord&) const { return kit::words::translate(words, "CAN'T RECORD"); }
        std::string operator()(const StatusCantHearYou&) const {
            return kit::words::translate(words, "CAN'T HEAR YOU");
        }
        std::string operator()(const StatusCantHearCall&) const {
            return kit::words::translate(words, "CAN'T HEAR THE CALL");
        }
    };
    return std::visit(Line{words}, status);
}

std::string update_row_label(const kit::words::Words& words, const TrayRowFacts& facts) {
    // Installing is tested first because an available version alone would give the "Update to"
    // label. A missing version goes in as empty text.
    if (facts.update_installing) {
        return translate_with(words, "Updating to Vobi %@\u2026", facts.available_version.value_or(std::string()));
    }
    if (facts.available_version) return translate_with(words, "Update to Vobi %@", *facts.available_version);
    return kit::words::translate(words, "Check for Updates");
}

namespace {

// By the ids' values in order.
constexpr std::array<std::string_view, 7> row_id_texts{"take", "stop", "notes", "welcome", "settings", "update", "quit"};

TrayChoice choice(TrayRowId id, std::string label) {
    return TrayChoice{.id = std::string(tray_row_id_text(id)), .label = std::move(label)};
}

}  // namespace

// The id's number is the index into the table, so 2 gives "notes"; the enum and the table must
// change together. An id past the table's end makes at() throw.
std::string_view tray_row_id_text(TrayRowId id) { return row_id_texts.at(static_cast<std::size_t>(id)); }

// The inverse of tray_row_id_text: the position of the match becomes the id, so "stop" at index 1
// gives the id with value 1. The match is exact, and unknown text gives none.
std::optional<TrayRowId> tray_row_id_of(std::string_view text) {
    const auto found = std::find(row_id_texts.begin(), row_id_texts.end(), text);
    if (found == row_id_texts.end()) return std::nullopt;
    return static_cast<TrayRowId>(found - row_id_texts.begin());
}

// The rows and their order are fixed; the facts change only the labels and whether the third row
// takes notes or stops.
std::vector<TrayRow> build_tray_rows(const kit::words::Words& words, const TrayRowFacts& facts) {
    const TrayMenuTexts texts = tray_menu_texts(words);
    // Starting and stopping share one place in the menu but carry different ids, so a picked row
    // tells which was meant.
    TrayChoice take = facts.recording ? choice(TrayRowId::stop, texts.stop_taking_notes)
                                      : choice(TrayRowId::take, texts.take_notes);
    return {
        TrayCaption{.label = facts.status_line},
        choice(TrayRowId::notes, texts.all_notes),
        std::move(take),
        TraySeparator{},
        choice(TrayRowId::welcome, kit::words::translate_base(words, "Welcome to Vobi") + "\u2026"),
        choice(TrayRowId::settings, texts.settings),
        choice(TrayRowId::update, update_row_label(words, facts)),
        TraySeparator{},
        choice(TrayRowId::quit, texts.quit),
    };
}

}  // namespace vobi::app
