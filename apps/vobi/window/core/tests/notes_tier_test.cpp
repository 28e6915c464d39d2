/*
 * Checks how the notes model state follows from the preferences, the download kind, two memory
 * sizes in bytes and a download share. A running, failed or blocked download decides the status in
 * notes_model_tier_state; with an idle download the result is advice based on tier and memory. The
 * other tests cover preferences carried into the same state, the readers that turn JSON words into
 * enum values, and the table of memory needs per tier.
 */
#include "vobi-window/notes_tier.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace vobi::window {
namespace {

using Code = NotesModelStatus::Code;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

Prefs with_tier(NotesTier tier) {
    Prefs prefs = default_prefs();
    prefs.notes_model = tier;
    return prefs;
}

TEST(NotesTier, AdviceOnFixedMemorySizes) {
    struct Case {
        NotesTier tier;
        std::uint64_t ram, vram;
        Code code;
    };
    // Sits just below the 24 GiB step and has to miss it, so sizes are compared without rounding
    // up to whole GiB.
    const std::uint64_t almost_24 = 24 * gib - gib / 10;  // 23.9 GiB
    // RAM and vram are judged separately and the better one counts: balanced fits from 24 GiB of
    // RAM or 10 GiB of vram, precise from 36 or 20. So 8 GiB with 20 GiB of vram reaches precise.
    // A chosen balanced or precise tier is reported as chosen, even with 8 GiB.
    for (const Case& c : std::initializer_list<Case>{
             {NotesTier::fast, 16 * gib, 12 * gib, Code::fast_balanced_fits},
             {NotesTier::fast, almost_24, 0, Code::fast_only},
             {NotesTier::fast, 24 * gib, 0, Code::fast_balanced_fits},
             {NotesTier::fast, 36 * gib, 0, Code::fast_precise_fits},
             {NotesTier::fast, 8 * gib, 20 * gib, Code::fast_precise_fits},
             {NotesTier::fast, 16 * gib, 10 * gib - 1, Code::fast_only},
             {NotesTier::fast, 16 * gib, 10 * gib, Code::fast_balanced_fits},
             {NotesTier::fast, 36 * gib - 1, 20 * gib - 1, Code::fast_balanced_fits},
             {NotesTier::fast, 0, 0, Code::fast_only},  // memory unknown
             {NotesTier::balanced, 8 * gib, 0, Code::balanced_chosen},
             {NotesTier::precise, 8 * gib, 0, Code::precise_chosen},
         }) {
        const auto state = notes_model_tier_state(with_tier(c.tier), NotesDownloadKind::idle, c.ram, c.vram, 0.5);
        EXPECT_EQ(state.status, (NotesModelStatus{c.code, 0})) << c.ram << " " << c.vram;
        EXPECT_EQ(state.download_fraction, std::nullopt);
        EXPECT_FALSE(state.download_failed);
    }
}

// With 64 GiB of RAM an idle fast tier would be told that precise fits, so these results show the
// download outranking the advice.
TEST(NotesTier, DownloadStatesTakePrecedence) {
    struct Case {
        NotesTier tier;
        NotesDownloadKind download;
        double share;
        NotesModelStatus status;
        std::optional<double> fraction;
        bool failed;
    };
    // The share is clamped to 0..1 and its percentage cut to a whole number, so 0.456 gives 45,
    // not 46, and 1.7 gives 100. NaN has to become 0. For no_room the number follows the tier and
    // the share is ignored.
    for (const Case& c : std::initializer_list<Case>{
             {NotesTier::fast, NotesDownloadKind::downloading, 0.456, {Code::downloading, 45}, 0.456, false},
             {NotesTier::fast, NotesDownloadKind::downloading, 1.7, {Code::downloading, 100}, 1.0, false},
             {NotesTier::fast, NotesDownloadKind::downloading, -0.2, {Code::downloading, 0}, 0.0, false},
             {NotesTier::fast, NotesDownloadKind::downloading, nan, {Code::downloading, 0}, 0.0, false},
             {NotesTier::balanced, NotesDownloadKind::failed, 0.5, {Code::download_failed, 0}, std::nullopt, true},
             {NotesTier::fast, NotesDownloadKind::no_room, 0.5, {Code::no_room, 7}, std::nullopt, false},
             {NotesTier::balanced, NotesDownloadKind::no_room, 0.5, {Code::no_room, 11}, std::nullopt, false},
             {NotesTier::precise, NotesDownloadKind::no_room, 0.5, {Code::no_room, 18}, std::nullopt, false},
         }) {
        const auto state = notes_model_tier_state(with_tier(c.tier), c.download, 64 * gib, 0, c.share);
        EXPECT_EQ(state.status, c.status) << c.share;
        EXPECT_EQ(state.download_fraction, c.fraction) << c.share;
        EXPECT_EQ(state.download_failed, c.failed);
        EXPECT_EQ(state.model, c.tier);
    }
}

TEST(NotesTier, SettingsBesideTheModel) {
    Prefs prefs = default_prefs();
    auto state = notes_model_tier_state(prefs, NotesDownloadKind::idle, 0, 0, 0);
    EXPECT_EQ(state.cloud_model, "");
    EXPECT_EQ(state.cloud_provider, std::nullopt);
    EXPECT_FALSE(state.has_cloud_key);
    EXPECT_TRUE(state.keep_audio);
    EXPECT_TRUE(state.names_from_call_app);
    EXPECT_FALSE(state.needs_accessibility);

    prefs.your_name = "Ada";
    prefs.words = {"Vobi", "Tarnwick"};
    prefs.cloud_model = "m-1";
    prefs.cloud_provider = "mistral";
    // Blank space alone does not count as a key, while the padded key at the end does.
    prefs.cloud_api_key = " \t ";
    prefs.keep_audio = false;
    // Stored in the negative, reported in the positive: setting it turns names_from_call_app off.
    prefs.no_call_context = true;
    state = notes_model_tier_state(prefs, NotesDownloadKind::idle, 0, 0, 0);
    EXPECT_EQ(state.your_name, "Ada");
    EXPECT_EQ(state.words, prefs.words);
    EXPECT_EQ(state.cloud_model, "m-1");
    EXPECT_EQ(state.cloud_provider, "mistral");
    EXPECT_FALSE(state.has_cloud_key);
    EXPECT_FALSE(state.keep_audio);
    EXPECT_FALSE(state.names_from_call_app);
    prefs.cloud_api_key = " sk-1 ";
    EXPECT_TRUE(notes_model_tier_state(prefs, NotesDownloadKind::idle, 0, 0, 0).has_cloud_key);
}

// A tier may be a bare string or an object with the word as key and null as value; a value of 1 is
// refused. Words match by exact case, and a mismatch gives an empty result, not a default.
TEST(NotesTier, WordReaders) {
    const auto tier = [](std::string_view text) {
        return json::read_document<NotesTier>(text, [](const json::Node& n, json::Path) { return parse_notes_tier_value(n); });
    };
    const auto state = [](std::string_view text) {
        return json::read_document<DownloadState>(
            text, [](const json::Node& n, json::Path) { return parse_download_state_value(n); });
    };
    EXPECT_EQ(tier(" \"precise\""), NotesTier::precise);
    EXPECT_EQ(tier("{\"balanced\": null}"), NotesTier::balanced);
    EXPECT_FALSE(tier("\"Fast\""));
    EXPECT_FALSE(tier("{\"fast\": 1}"));
    EXPECT_FALSE(tier("1"));
    EXPECT_EQ(state("\"noRoom\""), DownloadState::no_room);
    EXPECT_EQ(state("\"getting\""), DownloadState::getting);
    EXPECT_FALSE(state("\"no_room\""));
    EXPECT_FALSE(state("[\"failed\"]"));
}

TEST(NotesTier, TableOfTheThreeTiers) {
    EXPECT_EQ(notes_tiers().size(), 3u);
    for (const NotesTierFacts& facts : notes_tiers()) {
        // Comparing addresses requires a reference into the table itself; an equal copy would not
        // pass.
        EXPECT_EQ(&notes_tier_facts(facts.tier), &facts);
        // One and a half times the need, so 8 GiB would give 12. Halving first is exact for an
        // even byte count.
        EXPECT_EQ(facts.full_speed_ram, facts.ram_needed / 2 * 3);
        EXPECT_EQ(facts.key, word_of(facts.tier));
    }
    // Either kind of memory is enough alone, and the two are not added up: one byte short on both
    // sides fails, although the sum is nearly 14 GiB.
    EXPECT_TRUE(tier_runs_here(NotesTier::fast, {8 * gib, 0}));
    EXPECT_TRUE(tier_runs_here(NotesTier::fast, {0, 6 * gib}));
    EXPECT_FALSE(tier_runs_here(NotesTier::fast, {8 * gib - 1, 6 * gib - 1}));
    EXPECT_FALSE(memory_known({0, 0}));
    EXPECT_TRUE(memory_known({0, 1}));
}

}  // namespace
}  // namespace vobi::window
