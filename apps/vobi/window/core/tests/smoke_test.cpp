#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

#include "vobi-window/smoke.hpp"

using namespace vobi::window;

namespace {

const kit::words::Words english = kit::words::load_words(kit::words::kProductSet, "en");

TEST(Smoke, ReportHasElevenLinesInTheirOrder) {
    testkit::TempDir support;
    SmokeSteps steps;
    steps.devices_title = [](const auto&, const auto&) { return std::string("Devices \"here\""); };
    steps.generate_identity = [] { return true; };
    steps.pairing_link = [] { return SmokeSteps::Pairing::ok; };
    steps.balanced_usable_on_12_gib = [] { return true; };
    const auto outcome = run_smoke(support.path(), english, steps);
    EXPECT_EQ(outcome.exit_code, 0);
    EXPECT_EQ(outcome.err, "");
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
    SmokeSteps steps;
    steps.devices_title = [](const auto&, const auto&) { return std::string("Devices"); };
    struct Case {
        std::function<void(SmokeSteps&)> change;
        std::string line;
    };
    const Case cases[] = {
        {[](SmokeSteps& s) { s.generate_identity = [] { return false; }; },
         "vobi-window --smoke failed: identity generation failed\n"},
        {[](SmokeSteps& s) { s.pairing_link = [] { return SmokeSteps::Pairing::offer_failed; }; },
         "vobi-window --smoke failed: invitation generation failed\n"},
        {[](SmokeSteps& s) { s.pairing_link = [] { return SmokeSteps::Pairing::link_unreadable; }; },
         "vobi-window --smoke failed: generated QR pairing link failed Qr::parse\n"},
        {[](SmokeSteps& s) { s.balanced_usable_on_12_gib = [] { return false; }; },
         "vobi-window --smoke failed: 12 GiB GPU VRAM did not unlock Balanced 9.0 GB on 16 GiB RAM PC\n"},
    };
    for (const Case& c : cases) {
        SmokeSteps s = steps;
        s.generate_identity = [] { return true; };
        s.pairing_link = [] { return SmokeSteps::Pairing::ok; };
        s.balanced_usable_on_12_gib = [] { return true; };
        c.change(s);
        const auto outcome = run_smoke(support.path(), english, s);
        EXPECT_EQ(outcome.exit_code, 1);
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(outcome.err, c.line);
    }
}

// What this build has: real key pairs and offers, no devices pane, pairing
// link or tier rule. Each missing step stops the check in its turn.
TEST(Smoke, ThisBuildStopsAtEachStepItLacks) {
    testkit::TempDir support;
    const SmokeSteps built;
    EXPECT_TRUE(built.generate_identity());
    EXPECT_EQ(built.pairing_link(), SmokeSteps::Pairing::link_unreadable);
    EXPECT_FALSE(built.balanced_usable_on_12_gib());

    struct Case {
        std::function<void(SmokeSteps&)> fill;
        std::string line;
    };
    const Case cases[] = {
        {[](SmokeSteps&) {}, "vobi-window --smoke failed: devices pane title was empty\n"},
        {[](SmokeSteps& s) { s.devices_title = [](const auto&, const auto&) { return std::string("Devices"); }; },
         "vobi-window --smoke failed: generated QR pairing link failed Qr::parse\n"},
        {[](SmokeSteps& s) {
             s.devices_title = [](const auto&, const auto&) { return std::string("Devices"); };
             s.pairing_link = [] { return SmokeSteps::Pairing::ok; };
         },
         "vobi-window --smoke failed: 12 GiB GPU VRAM did not unlock Balanced 9.0 GB on 16 GiB RAM PC\n"},
    };
    for (const Case& c : cases) {
        SmokeSteps steps;
        c.fill(steps);
        const auto outcome = run_smoke(support.path(), english, steps);
        EXPECT_EQ(outcome.exit_code, 1);
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(outcome.err, c.line);
    }
    // The check leaves nothing behind in the support folder yet.
    EXPECT_TRUE(std::filesystem::is_empty(support.path()));
}

TEST(Smoke, AReportThatCannotBeWrittenIsTheShortRecord) {
    testkit::TempDir support;
    SmokeSteps steps;
    steps.devices_title = [](const auto&, const auto&) { return std::string("bad \xc3"); };
    steps.generate_identity = [] { return true; };
    steps.pairing_link = [] { return SmokeSteps::Pairing::ok; };
    steps.balanced_usable_on_12_gib = [] { return true; };
    EXPECT_EQ(run_smoke(support.path(), english, steps).out, "{\"ok\":true}\n");
}

}  // namespace
