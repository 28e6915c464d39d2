/*
 * Checks how a diagnostics context is built and what it lets into the telemetry queue. Apart from
 * the table of kernel releases, the tests point make_diagnostics_context at a temporary support
 * folder, write settings.json there, and look at what diagnostics_record_event answers and what
 * read_telemetry_queue then finds. That folder is the state the calls share, so the settings have
 * to be in place before the call whose answer depends on them.
 */
#include "vobi-diagnostics/diagnostics_context.hpp"

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

#include <optional>
#include <string>
#include <vector>

#include "vobi-core/records/product.hpp"
#include "vobi-core/telemetry/queue.hpp"

namespace fs = std::filesystem;
using namespace vobi;

namespace {

constexpr double may1 = 1714555800.0;  // 2024-05-01T09:30:00Z

void write_settings(const fs::path& support, std::string_view text) {
    testkit::write_file(support / "settings.json", text);
}

}  // namespace

TEST(DiagnosticsContext, KernelReleases) {
    struct Case {
        std::string release;
        std::string version;
    };
    // The version is the leading run of digits and dots once outer space is gone, less its
    // trailing dots: "6.8.0-45-generic\n" ends at the hyphen and "6.." loses both dots. Text that
    // starts with a letter gives an empty version, not the number further in.
    const std::vector<Case> cases = {
        {"6.8.0-45-generic\n", "6.8.0"},
        {"6.8.", "6.8"},
        {"6..", "6"},
        {" 5.15.0 ", "5.15.0"},
        {"linux-6.8", ""},
        {"", ""},
        {"6", "6"},
        {"6.1.0-18-amd64", "6.1.0"},
    };
    for (const Case& c : cases) EXPECT_EQ(clean_kernel_version(c.release), c.version) << c.release;
}

TEST(DiagnosticsContext, DescribesThisProgram) {
    testkit::TempDir dir;
    const DiagnosticsContext normal = make_diagnostics_context(dir.path(), product_version, DiagnosticsMode::normal);
    EXPECT_EQ(normal.support_dir, dir.path());
    EXPECT_EQ(normal.application_id, vobi_application_id);
    EXPECT_EQ(normal.os, "linux");
    EXPECT_EQ(normal.app_version, "0.2.5");
    EXPECT_EQ(normal.os_version, clean_kernel_version(testkit::read_file("/proc/sys/kernel/osrelease")));
    // Two empty strings would pass the comparison above, which runs the same cleaning on both
    // sides so that it holds on whatever kernel the test meets.
    EXPECT_FALSE(normal.os_version.empty());

    const DiagnosticsContext test = make_diagnostics_context(dir.path(), product_version, DiagnosticsMode::test);
    EXPECT_EQ(test.application_id, std::string(vobi_application_id) + ".test");
    // The ".test" ending alone has to mark the build as a test one, even with the direct
    // distribution.
    EXPECT_TRUE(telemetry_channel_of_app_id(test.application_id, Distribution::direct).test_build);
}

TEST(DiagnosticsContext, ConsentComesFromTheSettingsAtEveryCall) {
    testkit::TempDir dir;
    // Built once, before there is a settings file: if the context kept the consent it saw here,
    // the later rows would still answer not_set.
    const DiagnosticsContext context = make_diagnostics_context(dir.path(), product_version, DiagnosticsMode::normal);
    struct Case {
        std::optional<std::string> settings;
        Sharing sharing;
    };
    // The row without a file must stay first, since the rows share one folder and nothing deletes
    // settings.json between them. The last row holds a true answer in text that is not valid JSON
    // as a whole, and counts as no answer.
    const std::vector<Case> cases = {
        {std::nullopt, Sharing::not_set},
        {R"({})", Sharing::not_set},
        {R"({"shareDiagnostics":null})", Sharing::not_set},
        {R"({"shareDiagnostics":true})", Sharing::on},
        {R"({"shareDiagnostics":false})", Sharing::off},
        {R"({"shareDiagnostics":true} trailing)", Sharing::not_set},
    };
    for (const Case& c : cases) {
        if (c.settings) write_settings(dir.path(), *c.settings);
        EXPECT_EQ(diagnostics_sharing_setting(context), c.sharing) << c.settings.value_or("(none)");
        const UsageContext usage = diagnostics_event_context(context);
        EXPECT_EQ(usage.sharing, c.sharing);
        EXPECT_EQ(usage.platform, "linux");
        EXPECT_EQ(usage.application_id, context.application_id);
        EXPECT_EQ(usage.device_model, "");
    }
}

TEST(DiagnosticsContext, RecordsOnlyWithConsentAndNeverInTestMode) {
    struct Case {
        std::string name;
        DiagnosticsMode mode;
        std::string settings;
        bool queued;
    };
    const std::vector<Case> cases = {
        {"consent given", DiagnosticsMode::normal, R"({"shareDiagnostics":true})", true},
        {"no answer yet", DiagnosticsMode::normal, R"({})", false},
        {"refused", DiagnosticsMode::normal, R"({"shareDiagnostics":false})", false},
        {"test mode", DiagnosticsMode::test, R"({"shareDiagnostics":true})", false},
    };
    for (const Case& c : cases) {
        testkit::TempDir dir;
        // Every case starts with consent and one queued row, whatever its own settings, so that a
        // refusal has a row to clear.
        write_settings(dir.path(), R"({"shareDiagnostics":true})");
        const DiagnosticsContext normal =
            make_diagnostics_context(dir.path(), product_version, DiagnosticsMode::normal);
        ASSERT_TRUE(diagnostics_record_event(normal, ModelsReady{.seconds = 90}, may1));  // something to lose

        write_settings(dir.path(), c.settings);
        const DiagnosticsContext context = make_diagnostics_context(dir.path(), product_version, c.mode);
        EXPECT_EQ(diagnostics_record_event(context, AppOpened{}, may1), c.queued) << c.name;
        // With consent the first row and the new one make 2. Otherwise the count is 0, not 1: the
        // refused call also drops the row queued before it, in test mode too.
        EXPECT_EQ(read_telemetry_queue(dir.path()).rows.size(), c.queued ? 2u : 0u) << c.name;
    }
}

TEST(DiagnosticsContext, QueueErrorsCountAsNotRecorded) {
    testkit::TempDir dir;
    write_settings(dir.path(), R"({"shareDiagnostics":true})");
    // A directory where the lock file belongs makes the queue fail to lock. Consent is given
    // above, so the false answer can come only from that error.
    fs::create_directories(telemetry_lock_path(dir.path()));
    const DiagnosticsContext context = make_diagnostics_context(dir.path(), product_version, DiagnosticsMode::normal);
    EXPECT_FALSE(diagnostics_record_event(context, AppOpened{}, may1));
}
