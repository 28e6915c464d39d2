/*
 * Drives run_smoke through its replaceable steps and compares exit code, stdout and stderr. A test
 * swaps single members of SmokeSteps and leaves the others as built, so one outcome can be forced
 * at a time. Success gives exit code 0 and a JSON report on stdout; a failed step gives 1, an
 * empty stdout and one line on stderr. The built steps are also called directly, against temporary
 * folders.
 */
#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

#include <vobi-core/sync/sync_store.hpp>

#include "vobi-window/smoke.hpp"

using namespace vobi::window;

namespace {

const kit::words::Words english = kit::words::load_words(kit::words::kProductSet, "en");

TEST(Smoke, ReportHasElevenLinesInTheirOrder) {
    testkit::TempDir support;
    SmokeSteps steps;
    // The quotes in the title make the report show its escaping: "here" must come out as \"here\".
    // The other steps stay as built.
    steps.devices_title = [](const auto&, const auto&) { return std::string("Devices \"here\""); };
    const auto outcome = run_smoke(support.path(), english, steps);
    EXPECT_EQ(outcome.exit_code, 0);
    EXPECT_EQ(outcome.err, "");
    // Compared as one text, so key order, the two-space indent and the last newline are fixed too.
    // A new version or tab count has to be entered here.
    EXPECT_EQ(outcome.out,
              "{\n"
              "  \"ok\": true,\n"
              "  \"os\": \"linux\",\n"
              "  \"version\": \"0.2.5\",\n"
              "  \"tabs\": 6,\n"
              "  \"parity_features\": 14,\n"
              "  \"devices_title\": \"Devices \\\"here\\\"\",\n"
              "  \"qr_valid\": true,\n"
              "  \"gpu_unlocks_balanced\": true,\n"
              "  \"privacy_clean_defaults\": true\n"
              "}\n");
}

TEST(Smoke, FirstFailedStepIsTheOneLineOnStderr) {
    testkit::TempDir support;
    struct Case {
        std::function<void(SmokeSteps&)> change;
        std::string line;
    };
    // Each row makes one step return its own kind of failure: an empty title, an empty optional,
    // an enum value or false.
    const Case cases[] = {
        {[](SmokeSteps& s) { s.devices_title = [](const auto&, const auto&) { return std::string(); }; },
         "vobi-window --smoke failed: devices pane title was empty\n"},
        {[](SmokeSteps& s) { s.generate_identity = [] { return std::optional<vobi::lan::SyncIdentity>(); }; },
         "vobi-window --smoke failed: identity generation failed\n"},
        {[](SmokeSteps& s) { s.pairing_link = [](const auto&) { return SmokeSteps::Pairing::offer_failed; }; },
         "vobi-window --smoke failed: invitation generation failed\n"},
        {[](SmokeSteps& s) { s.pairing_link = [](const auto&) { return SmokeSteps::Pairing::link_unreadable; }; },
         "vobi-window --smoke failed: generated QR pairing link failed Qr::parse\n"},
        {[](SmokeSteps& s) { s.balanced_usable_on_12_gib = [] { return false; }; },
         "vobi-window --smoke failed: 12 GiB GPU VRAM did not unlock Balanced 9.0 GB on 16 GiB RAM PC\n"},
    };
    for (const Case& c : cases) {
        // Steps are built anew for each row, or the failure of one row would carry over into the
        // next.
        SmokeSteps s;
        c.change(s);
        const auto outcome = run_smoke(support.path(), english, s);
        EXPECT_EQ(outcome.exit_code, 1);
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(outcome.err, c.line);
    }
}

// The real steps: the pane of a folder without a store makes nothing; the
// pane of a folder whose store lacks the identity makes the identity, as the
// pane does; the offer's link reads back; the tier rule unlocks Balanced.
TEST(Smoke, TheRealStepsPass) {
    const SmokeSteps built;
    testkit::TempDir bare;
    EXPECT_EQ(built.devices_title(bare.path(), english), "Devices");
    EXPECT_TRUE(std::filesystem::is_empty(bare.path()));

    testkit::TempDir with_store;
    {
        // This keypair only lends the store a device id. No identity.key is written here, so the
        // one found below comes from devices_title.
        const auto someone = vobi::lan::new_device_keypair();
        std::filesystem::create_directories(with_store / "sync");
        ASSERT_TRUE(vobi::sync::sync_store_open_at(with_store / "sync" / "store.sqlite", someone->device_id));
    }
    EXPECT_EQ(built.devices_title(with_store.path(), kit::words::load_words(kit::words::kProductSet, "de")),
              kit::words::translate(kit::words::load_words(kit::words::kProductSet, "de"), "Devices"));
    const auto key = with_store / "sync" / "identity.key";
    EXPECT_EQ(std::filesystem::file_size(key), 64u);
    // Exactly mode 0600: group and others get nothing.
    EXPECT_EQ(std::filesystem::status(key).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    const auto keys = built.generate_identity();
    // Stops the test here, because the next check dereferences keys.
    ASSERT_TRUE(keys.has_value());
    EXPECT_EQ(built.pairing_link(*keys), SmokeSteps::Pairing::ok);
    EXPECT_TRUE(built.balanced_usable_on_12_gib());

    const auto outcome = run_smoke(bare.path(), english);
    EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
    EXPECT_TRUE(outcome.out.find("\n  \"devices_title\": \"Devices\",\n") != std::string::npos) << outcome.out;
}

TEST(Smoke, AReportThatCannotBeWrittenIsTheShortRecord) {
    testkit::TempDir support;
    SmokeSteps steps;
    // The byte c3 opens a two-byte UTF-8 sequence that never ends, so the title is not empty but
    // is invalid as JSON text.
    steps.devices_title = [](const auto&, const auto&) { return std::string("bad \xc3"); };
    EXPECT_EQ(run_smoke(support.path(), english, steps).out, "{\"ok\":true}\n");
}

}  // namespace
