// What the tray says: the status line's rules and words, the nine rows,
// and the drawn icon.
#include "vobi-app/tray/tray_menu_texts.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "vobi-app/tray/tray_icon.hpp"

namespace {

using namespace vobi::app;
using vobi::ModelBytes;
using vobi::NotesTier;
using vobi::UtcDateTime;

// The table is loaded on the first call and lives until the program ends. The case tables below
// keep references to it, so a value returned from here would not do.
const kit::words::Words& english() {
    static const kit::words::Words words = kit::words::load_words(kit::words::kProductSet, "en");
    return words;
}

// Recordings start at 2024-05-01T09:30:00.250Z; the clock reads from there.
constexpr double started_seconds = 1714555800.25;

// A baseline to which no rule applies, so the status chosen for it is StatusIdle; a case changes
// just the facts it is about. The facts not named here (mic_lost, others_lost, recording_broken)
// keep their defaults. The clock stands exactly at the recording start, so a case's offset is also
// its elapsed time.
TrayStatusFacts ready_facts() {
    return TrayStatusFacts{.models_failed = false,
                           .models_ready = true,
                           .model_bytes = {},
                           .recording_started = {},
                           .job_running = false,
                           .downloading_model = {},
                           .download_share = 0,
                           .wanted_notes_model = NotesTier::fast,
                           .ready_notes_title = {},
                           .wall_now = started_seconds};
}

// The same instant as started_seconds, put together from whole seconds and a fraction: 250'000'000
// ns is the .25 of the constant. The two must change together, or the rounding cases below shift.
UtcDateTime start_with_millis() {
    UtcDateTime t = vobi::time_from_seconds(1714555800);
    t.nanos = 250'000'000;
    return t;
}

TEST(TrayStatus, TheFirstRuleThatAppliesChoosesTheLine) {
    // The change is applied to a fresh copy of the ready facts, and why names the case when it
    // fails.
    struct Case {
        const char* why;
        std::function<void(TrayStatusFacts&)> change;
        TrayStatus want;
    };
    // Makes a change that sets both the start and the clock, so that exactly seconds_in have
    // passed; a negative value puts the start in the future. The offset is captured by value
    // because the inner lambda outlives this call.
    const auto recording = [](double seconds_in) {
        return [seconds_in](TrayStatusFacts& f) {
            f.recording_started = start_with_millis();
            // The clock is rounded to milliseconds before the start is subtracted. With 59.9996 it
            // ends in .2496, which becomes .250: 60.000 s, one minute. With 59.9994 it ends in
            // .2494, which becomes .249: 59.999 s, still minute 0.
            f.wall_now = started_seconds + seconds_in;
        };
    };
    const Case cases[] = {
        {"idle", [](TrayStatusFacts&) {}, StatusIdle{}},
        {"a failed fetch, even while recording",
         [&](TrayStatusFacts& f) {
             // Builds the change and applies it at once. Ten minutes of recording would read
             // StatusRecording{10}, so the expected result shows that the failed fetch is asked
             // about first.
             recording(600)(f);
             f.models_failed = true;
         },
         StatusModelsFailed{}},
        {"first start without models", [](TrayStatusFacts& f) { f.models_ready = false; }, StatusDownloading{0}},
        {"half of the bytes on disk",
         [](TrayStatusFacts& f) {
             // 500 of 1000 bytes is 50 percent. The share comes from the bytes on disk here, not
             // from download_share, which stays 0.
             f.models_ready = false;
             f.model_bytes = ModelBytes{.present = 500, .total = 1000};
         },
         StatusDownloading{50}},
        {"a catalogue of no bytes counts as one",
         [](TrayStatusFacts& f) {
             // A total of 0 is taken as 1, so the share is 0 / 1 and there is no division by zero.
             f.models_ready = false;
             f.model_bytes = ModelBytes{.present = 0, .total = 0};
         },
         StatusDownloading{0}},
        {"models missing while a job runs: writing",
         [](TrayStatusFacts& f) {
             // Without the job these facts would read StatusDownloading{0}, as in the first-start
             // case above.
             f.models_ready = false;
             f.job_running = true;
         },
         StatusWriting{}},
        {"the wanted notes model coming, truncated",
         [](TrayStatusFacts& f) {
             // The tier equals wanted_notes_model from the baseline, which is what lets the
             // percentage show. 0.999 gives 99.9, cut to 99, so 100 does not appear before the
             // download is complete.
             f.downloading_model = NotesTier::fast;
             f.download_share = 0.999;
         },
         StatusDownloading{99}},
        {"another tier coming shows no percentage",
         [](TrayStatusFacts& f) {
             // The baseline wants the fast tier, so the precise one is passed over and the rules
             // run on to idle.
             f.downloading_model = NotesTier::precise;
             f.download_share = 0.5;
         },
         StatusIdle{}},
        {"a share that is no number",
         [](TrayStatusFacts& f) {
             // Converting NaN to an integer is undefined in C++, so it has to be caught before the
             // cast; the expected result is 0.
             f.downloading_model = NotesTier::fast;
             f.download_share = std::nan("");
         },
         StatusDownloading{0}},
        {"a share beyond the range",
         [](TrayStatusFacts& f) {
             // The percentage would be 1e302, far beyond a 64-bit integer. It is held at the
             // largest value of the type, not at 100.
             f.downloading_model = NotesTier::fast;
             f.download_share = 1e300;
         },
         StatusDownloading{std::numeric_limits<std::int64_t>::max()}},
        {"writing beats ready notes",
         [](TrayStatusFacts& f) {
             // Both facts hold at once, so this case fixes their order; the title alone is the
             // next case.
             f.job_running = true;
             f.ready_notes_title = "Weekly sync";
         },
         StatusWriting{}},
        {"ready notes", [](TrayStatusFacts& f) { f.ready_notes_title = "Weekly sync"; },
         StatusNotesReady{"Weekly sync"}},
        {"recording for 59 seconds", recording(59), StatusRecording{0}},
        {"recording for 61 seconds", recording(61), StatusRecording{1}},
        {"recording for 59.9996 seconds rounds the clock to 60 s", recording(59.9996), StatusRecording{1}},
        {"recording for 59.9994 seconds stays below", recording(59.9994), StatusRecording{0}},
        {"a start in the future", recording(-600), StatusRecording{0}},
        {"a clock beyond every date reads as 1970", recording(1e20), StatusRecording{0}},
        // A recording that cannot record says so before anything else.
        {"the others track records nothing, even with a failed fetch",
         [&](TrayStatusFacts& f) {
             // The same facts as the second case plus others_lost, which moves the answer from the
             // failed fetch to the lost track.
             recording(600)(f);
             f.models_failed = true;
             f.others_lost = true;
         },
         StatusCantHearCall{}},
        {"the microphone track records nothing",
         [&](TrayStatusFacts& f) {
             // One lost track names the side that is missing; only both together give
             // StatusCantRecord, as the next case shows.
             recording(5)(f);
             f.mic_lost = true;
         },
         StatusCantHearYou{}},
        {"neither track records",
         [&](TrayStatusFacts& f) {
             recording(5)(f);
             f.mic_lost = true;
             f.others_lost = true;
         },
         StatusCantRecord{}},
        {"the last recording could not record, nothing runs now",
         [](TrayStatusFacts& f) {
             // No recording_started is set here, so the broken flag speaks for the last recording,
             // and it also wins over the running job.
             f.recording_broken = true;
             f.job_running = true;
         },
         StatusCantRecord{}},
        {"a new recording that records is not the broken one",
         [&](TrayStatusFacts& f) {
             // With a recording under way the broken flag is ignored, and 61 seconds count as one
             // full minute.
             recording(61)(f);
             f.recording_broken = true;
         },
         StatusRecording{1}},
        {"recording beats a download of the notes model",
         [&](TrayStatusFacts& f) {
             // 3600 seconds are 60 minutes. The share is still 0, so if the order were turned
             // round the line would be StatusDownloading{0}.
             recording(3600)(f);
             f.downloading_model = NotesTier::fast;
         },
         StatusRecording{60}},
    };
    for (const Case& c : cases) {
        // Fresh facts for each case, so that no change leaks into the next one.
        TrayStatusFacts facts = ready_facts();
        c.change(facts);
        EXPECT_EQ(choose_tray_status(facts), c.want) << c.why;
    }
}

TEST(TrayStatus, LinesAreTranslatedWithTheirArgument) {
    // These two tables must live as long as the cases, which hold them by reference.
    const auto german = kit::words::load_words(kit::words::kProductSet, "de");
    const auto french = kit::words::load_words(kit::words::kProductSet, "fr");
    struct Case {
        const kit::words::Words& words;
        TrayStatus status;
        std::string want;
    };
    // The space before the percent sign belongs to the language: none in English, a no-break space
    // in German, a narrow no-break space in French. The title "Plan %@ 100%" looks like a format
    // itself and must come out unchanged, so the finished line may not be searched for
    // placeholders again.
    const Case cases[] = {
        {english(), StatusModelsFailed{}, "The voice models didn't download"},
        {english(), StatusDownloading{42}, "Downloading the model, 42%"},
        {german, StatusDownloading{42}, "Modell wird geladen, 42\u00A0%"},
        {french, StatusDownloading{7}, "T\u00E9l\u00E9chargement du mod\u00E8le, 7\u202F%"},
        {english(), StatusRecording{12}, "Taking notes \u00B7 12 min"},
        {german, StatusRecording{12}, "Notizen laufen \u00B7 12 Min."},
        {english(), StatusWriting{}, "Writing the notes\u2026"},
        {english(), StatusNotesReady{"Plan %@ 100%"}, "Notes ready: Plan %@ 100%"},
        {english(), StatusIdle{}, "Ready for your next call"},
        {english(), StatusCantRecord{}, "CAN'T RECORD"},
        {english(), StatusCantHearYou{}, "CAN'T HEAR YOU"},
        {english(), StatusCantHearCall{}, "CAN'T HEAR THE CALL"},
    };
    for (const Case& c : cases) EXPECT_EQ(tray_status_line(c.words, c.status), c.want);
}

TEST(TrayRows, NineRowsWithTheirIdsAndLabels) {
    const auto rows = build_tray_rows(english(), TrayRowFacts{.status_line = "Ready for your next call"});
    // Comparing whole vectors checks the kind of each row, its text and its place, separators
    // included.
    const std::vector<TrayRow> want = {
        TrayCaption{"Ready for your next call"},
        TrayChoice{"notes", "All notes\u2026"},
        TrayChoice{"take", "Take notes of this call"},
        TraySeparator{},
        TrayChoice{"welcome", "Welcome to Vobi\u2026"},
        TrayChoice{"settings", "Settings\u2026"},
        TrayChoice{"update", "Check for Updates"},
        TraySeparator{},
        TrayChoice{"quit", "Quit Vobi"},
    };
    EXPECT_EQ(rows, want);
    // While recording, the third row changes its id as well as its label, from "take" to "stop",
    // and keeps its place.
    const auto recording = build_tray_rows(english(), TrayRowFacts{.status_line = "x", .recording = true});
    EXPECT_EQ(recording[2], TrayRow(TrayChoice{"stop", "Stop taking notes"}));
}

TEST(TrayRows, TheUpdateRowFollowsTheUpdateState) {
    struct Case {
        TrayRowFacts facts;
        std::string want;
    };
    // An install in progress wins over an available version. Without a version its place stays
    // empty, which leaves "Updating to Vobi " followed directly by the ellipsis.
    const Case cases[] = {
        {{.status_line = "", .recording = false, .update_installing = false, .available_version = {}},
         "Check for Updates"},
        {{.status_line = "", .recording = false, .update_installing = false, .available_version = "9.9.9"},
         "Update to Vobi 9.9.9"},
        {{.status_line = "", .recording = false, .update_installing = true, .available_version = "9.9.9"},
         "Updating to Vobi 9.9.9\u2026"},
        {{.status_line = "", .recording = false, .update_installing = true, .available_version = {}},
         "Updating to Vobi \u2026"},
    };
    for (const Case& c : cases) EXPECT_EQ(update_row_label(english(), c.facts), c.want);
}

TEST(TrayRows, TheWelcomeRowReadsOnlyTheBaseTable) {
    // The supplement has a translation under the very key that is looked up, so a lookup that fell
    // back to it would show "Hello there". With an empty base the key itself is shown.
    kit::words::Words words{.language = "en", .base = {}, .supplement = {{"Welcome to Vobi", "Hello there"}}};
    EXPECT_EQ(build_tray_rows(words, {})[4], TrayRow(TrayChoice{"welcome", "Welcome to Vobi\u2026"}));
    // Now the base has the key, and its text wins. The table entry has no ellipsis; the row adds
    // it.
    words.base = {{"Welcome to Vobi", "Willkommen"}};
    EXPECT_EQ(build_tray_rows(words, {})[4], TrayRow(TrayChoice{"welcome", "Willkommen\u2026"}));
    // A language without the keys shows the keys.
    const kit::words::Words empty{.language = "en", .base = {}, .supplement = {}};
    // The key is spelled "All Notes" with a capital N, while the English table turns it into "All
    // notes", so this result can only come from the key.
    EXPECT_EQ(build_tray_rows(empty, {})[1], TrayRow(TrayChoice{"notes", "All Notes\u2026"}));
}

TEST(TrayIcon, EachCellIsFourOpaquePixelsInsideTheSquareFromFiveToTwentySix) {
    for (const TrayMask* mask : {&idle_mask, &notes_ready_mask, &recording_mask}) {
        const TrayIcon icon = draw_tray_icon(*mask);
        ASSERT_EQ(icon.width, 32u);
        ASSERT_EQ(icon.height, 32u);
        ASSERT_EQ(icon.argb.size(), 32u * 32u * 4u);
        std::size_t cells = 0;
        // Each '#' is one painted cell of the mask; the total is held against the painted pixels
        // at the end.
        for (const auto row : *mask) cells += static_cast<std::size_t>(std::count(row.begin(), row.end(), '#'));
        std::size_t opaque = 0;
        for (std::uint32_t y = 0; y < 32; ++y) {
            for (std::uint32_t x = 0; x < 32; ++x) {
                // Pixels lie row by row, four bytes each: x = 5, y = 1 begins at byte (32 + 5) * 4
                // = 148.
                const std::uint8_t* px = &icon.argb[(y * 32 + x) * 4];
                // 5 to 26 is 22 pixels, or 11 cells of two, with a margin of 5 on both sides of
                // the 32.
                const bool inside = x >= 5 && x <= 26 && y >= 5 && y <= 26;
                // Pixels 5 and 6 fall in cell 0, 25 and 26 in cell 10. The test of inside must
                // come first: x and y are unsigned, so below 5 the subtraction would wrap and
                // index far outside the mask.
                const bool painted = inside && (*mask)[(y - 5) / 2][(x - 5) / 2] == '#';
                if (painted) {
                    ++opaque;
                    // A, R, G, B: opaque #F2F2F7.
                    EXPECT_EQ(std::vector<std::uint8_t>(px, px + 4), (std::vector<std::uint8_t>{255, 242, 242, 247}));
                } else {
                    // Unpainted pixels must be zero in the colour bytes too, not just in alpha.
                    EXPECT_EQ(std::vector<std::uint8_t>(px, px + 4), (std::vector<std::uint8_t>{0, 0, 0, 0}))
                        << x << "," << y;
                }
            }
        }
        // Two by two pixels for each cell.
        EXPECT_EQ(opaque, cells * 4);
    }
    // Different masks give different icons, and drawing one mask twice gives equal ones.
    EXPECT_NE(draw_tray_icon(idle_mask), draw_tray_icon(notes_ready_mask));
    EXPECT_EQ(draw_tray_icon(recording_mask), draw_tray_icon(recording_mask));
}

// The ids the tray hands back are the rows' fixed words, and only those:
// a row's word and its id are one table, read both ways.
TEST(TrayRowIds, EachIdIsItsWordAndNoOtherWordIsAnId) {
    const std::pair<TrayRowId, std::string_view> rows[] = {
        {TrayRowId::take, "take"},         {TrayRowId::stop, "stop"},     {TrayRowId::notes, "notes"},
        {TrayRowId::welcome, "welcome"},   {TrayRowId::settings, "settings"}, {TrayRowId::update, "update"},
        {TrayRowId::quit, "quit"},
    };
    for (const auto& [id, word] : rows) {
        EXPECT_EQ(tray_row_id_text(id), word);
        EXPECT_EQ(tray_row_id_of(word), id) << word;
    }
    // The match is exact: an empty word, another case or a trailing space gives no id.
    for (const std::string_view other : {"", "Quit", "quit ", "ignore", "open"}) {
        EXPECT_EQ(tray_row_id_of(other), std::nullopt) << other;
    }
    // The menu carries exactly those words, in its order.
    std::vector<std::string> ids;
    // Both menus are collected into one list, the idle one first, so its first six ids belong to
    // that menu and the last six to the recording one.
    for (const bool recording : {false, true}) {
        // An empty word table will do, since only the ids are looked at and they are not
        // translated.
        for (const TrayRow& row : build_tray_rows(kit::words::Words{}, TrayRowFacts{.status_line = "s", .recording = recording})) {
            // The caption and the separators carry no id and are skipped.
            if (const auto* choice = std::get_if<TrayChoice>(&row)) ids.push_back(choice->id);
        }
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"notes", "take", "welcome", "settings", "update", "quit", "notes", "stop",
                                             "welcome", "settings", "update", "quit"}));
}

}  // namespace
