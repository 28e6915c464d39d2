// The call page's player in the real window under Xvfb: shown for a call
// whose others.pcm exists, loading the call's audio through `call_audio`
// only when played (the data URL passes the pages' policy and the web view
// reads its length back), playing from a transcript line's clock, and
// absent for a call without audio.
#include <gtest/gtest.h>

#include <vobi-core/records/meeting_store.hpp>
#include <vobi-core/records/time_text.hpp>

#include <nlohmann/json.hpp>

#include "../../core/tests/views_fixture.hpp"
#include "harness.hpp"

namespace fs = std::filesystem;
using namespace vobi::window;
using uitest::Harness;

namespace {

using uitest::script;

// A ready call with two transcript lines; with `seconds` of tone as its
// others.pcm when that is above 0, made by sox.
void add_call(Harness& h, const std::string& id, double seconds) {
    vobi::Meeting m = views_fixture::meeting({.id = id, .seconds = seconds});
    m.event = "Planning";
    vobi::Turn first;
    first.speaker = "Speaker 1";
    first.text = "Good morning.";
    first.start = 0;
    first.end = 0.8;
    vobi::Turn second = first;
    second.text = "Let us start.";
    second.start = 1.25;
    second.end = 2;
    m.turns = {first, second};
    ASSERT_TRUE(vobi::create_meeting(h.support(), m).has_value());
    if (seconds <= 0) return;
    const fs::path track = h.support() / "Meetings" / id / "others.pcm";
    const auto made = testkit::run({"sox", "-n", "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer", "-t",
                                    "raw", track.string(), "synth", std::to_string(seconds), "sine", "440", "vol",
                                    "0.3"});
    ASSERT_EQ(made.exit_code, 0) << made.err;
}

// Resolves with what `audio` reports once `event` has fired on it (at once
// when `ready` already holds).
constexpr std::string_view audio_event_script = R"JS(
  const audioEvent = (audio, event, ready) => new Promise((resolve) => {
    if (ready()) return resolve(true);
    audio.addEventListener(event, () => resolve(true), { once: true });
    audio.addEventListener('error', () => resolve(false), { once: true });
  });
)JS";

TEST(CallPlayer, LoadsWhenPlayedAndPlaysFromALine) {
    for (const WindowTheme theme : {WindowTheme::light, WindowTheme::dark}) {
        Harness h(theme);
        add_call(h, "b", 2.5);
        add_call(h, "a", 0);
        ASSERT_TRUE(h.open_and_wait_for_fit(WindowPage::notes("b")));
        EXPECT_EQ(h.run_js("notes", script(R"JS(
            await waitFor(() => document.querySelector('.call-page')?.dataset.id === 'b');
            const player = document.querySelector('.player');
            const clocks = [...document.querySelectorAll('.line .clock-play')];
            return [player.dataset.state, player.querySelector('.player-start').textContent,
                    clocks.map((c) => [c.getAttribute('aria-label'), c.dataset.start]),
                    document.querySelectorAll('audio').length];
        )JS")),
                  R"(["idle","Play from 0:00",[["Play from 0:00","0"],["Play from 0:01","1.25"]],0])");
        // Nothing was asked before the user played.
        EXPECT_EQ(h.count("notes:call_audio"), 0);
        h.snapshot("notes", theme == WindowTheme::dark ? "notes-player-idle-dark" : "notes-player-idle-light");

        h.run_js("notes", "document.querySelector('.player-start').click(); return 0;");
        EXPECT_EQ(h.run_js("notes", script(std::string(audio_event_script) + R"JS(
            await waitFor(() => document.querySelector('.player audio'));
            const audio = document.querySelector('.player audio');
            const loaded = await audioEvent(audio, 'loadedmetadata', () => audio.readyState >= 1);
            return [loaded, Math.round(audio.duration * 10) / 10, audio.src.startsWith('data:audio/wav;base64,'),
                    document.querySelector('.player').dataset.state];
        )JS")),
                  R"([true,2.5,true,"ready"])");
        EXPECT_EQ(h.count("notes:call_audio"), 1);

        // A line's clock plays from the line's start, with the audio already
        // there; the player stays the same element across a redraw.
        EXPECT_EQ(h.run_js("notes", script(std::string(audio_event_script) + R"JS(
            const audio = document.querySelector('.player audio');
            audio.pause();
            document.querySelectorAll('.line .clock-play')[1].click();
            await audioEvent(audio, 'seeked', () => Math.abs(audio.currentTime - 1.25) < 0.05);
            const at = Math.round(audio.currentTime * 100) / 100;
            audio.pause();
            return [at >= 1.25 && at < 2.5, document.querySelectorAll('audio').length];
        )JS")),
                  "[true,1]");
        EXPECT_EQ(h.count("notes:call_audio"), 1);
        h.snapshot("notes", theme == WindowTheme::dark ? "notes-player-dark" : "notes-player-light");

        // The call without audio has no player and plain clocks.
        h.run_js("notes", "document.querySelector('.call-row[data-id=\"a\"]').click(); return 0;");
        EXPECT_EQ(h.run_js("notes", script(R"JS(
            await waitFor(() => document.querySelector('.call-page')?.dataset.id === 'a');
            return [document.querySelectorAll('.player, audio, .clock-play').length,
                    document.querySelectorAll('.line span.clock').length];
        )JS")),
                  "[0,2]");
        EXPECT_EQ(h.run_js("notes", "return window.__violations;"), "[]");
    }
}

// The import button at the foot of the list: the file the dialog names
// becomes a call, which the page picks and shows with its player.
TEST(CallPlayer, AnImportedRecordingIsPickedWithItsPlayer) {
    Harness h;
    add_call(h, "a", 0);
    testkit::TempDir files;
    const fs::path wav = files / "Design review.wav";
    const auto made = testkit::run({"sox", "-n", "-r", "22050", "-c", "2", "-b", "16", wav.string(), "synth", "3",
                                    "sine", "300"});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    h.tools().answer("zenity", wav.string() + "\n");
    ASSERT_TRUE(h.open_and_wait_for_fit(WindowPage::notes("a")));
    h.run_js("notes", script(R"JS(
        await waitFor(() => document.querySelector('.call-page')?.dataset.id === 'a');
        document.querySelector('.notes-import').click();
        return 0;
    )JS"));
    ASSERT_TRUE(h.spin_until([&] { return h.count("notes:import_recording") == 1; }));
    EXPECT_EQ(h.run_js("notes", script(R"JS(
        await waitFor(() => document.querySelector('.call-page')?.dataset.id !== 'a' &&
                            document.querySelector('.call-page .player'));
        const id = document.querySelector('.call-page').dataset.id;
        return [id === document.body.dataset.call, document.querySelector('.call-page-title').textContent,
                document.querySelector(`.call-row[data-id="${id}"]`) !== null];
    )JS")),
              R"([true,"Design review",true])");
    const auto folders = vobi::meeting_folder_ids(h.support());
    EXPECT_EQ(folders.size(), 2u);
}

// Audio removed after the page was drawn: the player asks, gets null and
// stays without sound.
TEST(CallPlayer, AudioGoneSinceTheDrawLeavesThePlayerSilent) {
    // A new pass over the list (the next poll, or the one the window's focus
    // brings once the first pass is over) would redraw the call without its
    // player, as it has no audio any more. Both are held back here, however
    // slow the machine, so the press meets the player drawn with audio.
    const std::string no_focus_pass = "window.addEventListener('focus', (e) => e.stopImmediatePropagation(), true);";
    Harness h(WindowTheme::none, {}, std::string(uitest::fake_timers) + no_focus_pass);
    add_call(h, "b", 1);
    ASSERT_TRUE(h.open_and_wait_for_fit(WindowPage::notes("b")));
    h.run_js("notes", script(R"JS(
        await waitFor(() => document.querySelector('.player-start'));
        return 0;
    )JS"));
    fs::remove(h.support() / "Meetings" / "b" / "others.pcm");
    h.run_js("notes", "document.querySelector('.player-start').click(); return 0;");
    EXPECT_EQ(h.run_js("notes", script(R"JS(
        await waitFor(() => document.querySelector('.player')?.dataset.state === 'none');
        return [document.querySelectorAll('audio').length, document.querySelector('.player-start').disabled];
    )JS")),
              "[0,true]");
    EXPECT_EQ(h.count("notes:call_audio"), 1);
}

}  // namespace
