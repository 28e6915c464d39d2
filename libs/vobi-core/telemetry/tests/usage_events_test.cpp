/*
 * Checks how a usage event becomes a flat JSON row that says little about its sender. Small
 * functions first turn raw input into coarse or listed values: seconds into buckets, versions into
 * short texts, an application id into a channel. build_usage_event_row joins these with the day
 * and the reference, and gives no row if one part does not fit. validate_usage_event_row then
 * judges a finished row against the same fixed rules and names the property at fault, so the tests
 * feed it both built rows and hand-made ones.
 */
#include "vobi-core/telemetry/usage_events.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>
#include <nlohmann/json.hpp>

using namespace vobi;

namespace {

constexpr std::string_view reference = "0123456789abcdef0123456789abcdef";

// The expected rows follow from this context: "linux" gives the device "pc", and "6.8.0" is cut to
// the os "6.8".
const UsageContext linux_context{
    .platform = "linux",
    .application_id = "app.vobi.Vobi",
    .app_version = "0.2.5",
    .os_version = "6.8.0",
    .sharing = Sharing::on,
};

// A valid app_opened row with one property changed (none: removed).
nlohmann::json app_opened_row(std::string_view key = {}, std::optional<nlohmann::json> value = std::nullopt) {
    // Holds exactly the eight common properties, as app_opened has none of its own. A test that
    // changes one key therefore knows which property the fault must name.
    nlohmann::json row = {{"channel", "release"},   {"day", "2024-05-01"}, {"device", "pc"},
                          {"event", "app_opened"},  {"os", "6.8"},         {"platform", "linux"},
                          {"reference", reference}, {"version", "0.2.5"}};
    if (!key.empty()) {
        if (value)
            row[std::string(key)] = *value;
        else
            row.erase(std::string(key));
    }
    return row;
}

}  // namespace

TEST(UsageEvents, Buckets) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double seconds;
        std::string_view minutes;
        std::string_view second;
    };
    // A lower edge belongs to its own bucket: 59.9 is still "0-1" and "30-60", while 60 is "1-5"
    // and "60-120". Negative and non-finite values go to the first bucket, and that includes plus
    // infinity, which does not count as "120+".
    const std::vector<Case> cases = {
        {0, "0-1", "0-10"},       {9.99, "0-1", "0-10"},      {10, "0-1", "10-30"},     {59.9, "0-1", "30-60"},
        {60, "1-5", "60-120"},    {299.99, "1-5", "120-300"}, {300, "5-15", "300-600"}, {599.99, "5-15", "300-600"},
        {600, "5-15", "600+"},    {900, "15-30", "600+"},     {1800, "30-60", "600+"},  {3600, "60-120", "600+"},
        {7199, "60-120", "600+"}, {7200, "120+", "600+"},     {-5, "0-1", "0-10"},      {nan, "0-1", "0-10"},
        {inf, "0-1", "0-10"},     {-inf, "0-1", "0-10"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(minute_bucket(c.seconds), c.minutes) << c.seconds;
        EXPECT_EQ(second_bucket(c.seconds), c.second) << c.seconds;
    }
}

TEST(UsageEvents, VersionDeviceAndFailureTexts) {
    struct VersionCase {
        std::string text;
        std::optional<std::string> app;
        std::optional<std::string> os;
    };
    // Both functions trim the text and refuse anything but digits and dots, with at most five
    // digits to a part. The app version needs exactly three parts and keeps them as written. The
    // os version keeps two, drops leading zeros and fills in a missing minor: "06.08.1" becomes
    // "6.8" and "6" becomes "6.0".
    const std::vector<VersionCase> versions = {
        {"0.2.5", "0.2.5", "0.2"},
        {" 0.2.5\n", "0.2.5", "0.2"},
        {"6.8.0", "6.8.0", "6.8"},
        {"06.08.1", "06.08.1", "6.8"},
        {"6", std::nullopt, "6.0"},
        {"6.8", std::nullopt, "6.8"},
        {"1.2.3.4", std::nullopt, "1.2"},
        {"12345.1.1", std::nullopt, "12345.1"},
        {"123456.1", std::nullopt, std::nullopt},
        {"6.8.0-45", std::nullopt, std::nullopt},
        {"6..0", std::nullopt, std::nullopt},
        {"0.2.5-beta", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"a.b.c", std::nullopt, std::nullopt},
    };
    for (const VersionCase& c : versions) {
        EXPECT_EQ(app_version_text(c.text), c.app) << c.text;
        EXPECT_EQ(os_version_text(c.text), c.os) << c.text;
    }

    struct DeviceCase {
        std::string platform;
        std::string model;
        std::optional<std::string_view> device;
    };
    // The model matters on ios alone, where the prefix "iPad" in this exact case gives "ipad" and
    // all else "iphone". Platform names must match exactly too, so "Linux" has no device.
    const std::vector<DeviceCase> devices = {
        {"linux", "", "pc"},         {"windows", "x", "pc"},      {"macos", "", "mac"},
        {"ios", "iPad13,1", "ipad"}, {"ios", "iPhone", "iphone"}, {"ios", "iPa", "iphone"},
        {"ios", "ipad", "iphone"},   {"Linux", "", std::nullopt}, {"android", "", std::nullopt},
    };
    for (const DeviceCase& c : devices) EXPECT_EQ(device_of_platform(c.platform, c.model), c.device) << c.platform;

    struct FailureCase {
        std::string reason;
        std::string_view code;
    };
    // The reason is trimmed and then looked up as it is, case included. An unlisted one becomes
    // "other", so free text does not get into a row.
    const std::vector<FailureCase> failures = {
        {"disk", "disk"},         {"  disk\t", "disk"}, {"no-microphone", "no-microphone"},
        {"too-long", "too-long"}, {"Disk", "other"},    {"", "other"},
        {"cancelled", "other"},
    };
    for (const FailureCase& c : failures) EXPECT_EQ(failure_code(c.reason), c.code) << c.reason;
}

TEST(UsageEvents, ChannelOfApplicationId) {
    struct Case {
        std::string id;
        Distribution distribution;
        AppChannel channel;
    };
    // The id is trimmed, and a test build is known by the ending ".test" with its dot and lower
    // case, so "test" alone is not one. Distribution::store turns the plain phone id from beta
    // into release, but the phone id with the test ending stays beta.
    const std::vector<Case> cases = {
        {"app.vobi.Vobi", Distribution::direct, {.test_build = false, .channel = Channel::release}},
        {"app.vobi.Vobi.test", Distribution::direct, {.test_build = true, .channel = Channel::release}},
        {" app.vobi.Vobi.test\n", Distribution::direct, {.test_build = true, .channel = Channel::release}},
        {".test", Distribution::direct, {.test_build = true, .channel = Channel::release}},
        {"test", Distribution::direct, {.test_build = false, .channel = Channel::release}},
        {"app.vobi.Vobi.Test", Distribution::direct, {.test_build = false, .channel = Channel::release}},
        {"app.vobi.phone", Distribution::direct, {.test_build = false, .channel = Channel::beta}},
        {"app.vobi.phone", Distribution::store, {.test_build = false, .channel = Channel::release}},
        {"app.vobi.phone.preview", Distribution::direct, {.test_build = false, .channel = Channel::preview}},
        {"app.vobi.phone.test", Distribution::store, {.test_build = true, .channel = Channel::beta}},
    };
    for (const Case& c : cases) EXPECT_EQ(telemetry_channel_of_app_id(c.id, c.distribution), c.channel) << c.id;
}

TEST(UsageEvents, AppOpenedOnLinux) {
    const auto row = build_usage_event_row(AppOpened{}, linux_context, "2024-05-01", reference);
    ASSERT_TRUE(row);
    // The JSON object sorts its keys, so the whole text can be compared and not just the single
    // values.
    EXPECT_EQ(row->dump(), R"({"channel":"release","day":"2024-05-01","device":"pc","event":"app_opened","os":"6.8",)"
                           R"("platform":"linux","reference":"0123456789abcdef0123456789abcdef","version":"0.2.5"})");
}

// Each event's own properties, or none when the event cannot make a row.
TEST(UsageEvents, RowsOfEachEvent) {
    // `own` holds what comes on top of the eight common properties. An empty object means a valid
    // row with nothing added, whereas nullopt means that no row is made.
    struct Case {
        std::string name;
        UsageEvent event;
        UsageContext context;
        std::optional<nlohmann::json> own;
    };
    UsageContext ipad = linux_context;
    ipad.platform = "ios";
    ipad.device_model = "iPad8,1";
    UsageContext bad_platform = linux_context;
    bad_platform.platform = "Linux";
    UsageContext four_part_version = linux_context;
    four_part_version.app_version = "0.2.5.1";
    UsageContext no_kernel = linux_context;
    no_kernel.os_version = "";
    // Listed texts such as source and way are refused when unknown, while an unknown failure
    // reason still makes a row with the code "other". A context that does not fit stops even
    // app_opened, which has no properties that could be wrong.
    const std::vector<Case> cases = {
        {"recording", RecordingSaved{.source = "call", .seconds = 61}, linux_context,
         nlohmann::json{{"source", "call"}, {"minutes", "1-5"}}},
        {"import", RecordingSaved{.source = "import", .seconds = 7200}, linux_context,
         nlohmann::json{{"source", "import"}, {"minutes", "120+"}}},
        {"capital source", RecordingSaved{.source = "Call", .seconds = 61}, linux_context, std::nullopt},
        {"notes written", NotesWritten{.recorded_seconds = 1800, .processing_seconds = 600}, linux_context,
         nlohmann::json{{"minutes", "30-60"}, {"seconds", "600+"}}},
        {"notes failed", NotesFailed{.reason = " transcription "}, linux_context,
         nlohmann::json{{"code", "transcription"}}},
        {"unknown failure", NotesFailed{.reason = "gremlins"}, linux_context, nlohmann::json{{"code", "other"}}},
        {"models ready", ModelsReady{.seconds = 30}, linux_context, nlohmann::json{{"minutes", "0-1"}}},
        {"shared", NoteShared{.way = "send"}, linux_context, nlohmann::json{{"way", "send"}}},
        {"shared otherwise", NoteShared{.way = "tweet"}, linux_context, std::nullopt},
        {"ipad", AppOpened{}, ipad, nlohmann::json::object()},
        {"platform not exact", AppOpened{}, bad_platform, std::nullopt},
        {"four-part version", AppOpened{}, four_part_version, std::nullopt},
        {"no kernel release", AppOpened{}, no_kernel, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto row = build_usage_event_row(c.event, c.context, "2024-05-01", reference);
        ASSERT_EQ(row.has_value(), c.own.has_value()) << c.name;
        if (!row) continue;
        EXPECT_EQ((*row)["event"], usage_event_name(c.event)) << c.name;
        for (const auto& [key, value] : c.own->items()) EXPECT_EQ((*row)[key], value) << c.name << " " << key;
        // The count closes the gap left by the loop above, which would not notice a property that
        // was added by mistake.
        EXPECT_EQ(row->size(), 8 + c.own->size()) << c.name;
        EXPECT_TRUE(validate_usage_event_row(*row)) << c.name;
    }
    EXPECT_EQ((*build_usage_event_row(AppOpened{}, ipad, "2024-05-01", reference))["device"], "ipad");
    // The day and reference are checked too.
    EXPECT_FALSE(build_usage_event_row(AppOpened{}, linux_context, "1999-05-01", reference));
    // Upper-case hex is refused and not converted, so a caller must pass the reference in lower
    // case.
    EXPECT_FALSE(build_usage_event_row(AppOpened{}, linux_context, "2024-05-01", "0123456789ABCDEF0123456789ABCDEF"));
}

TEST(UsageEvents, ValidationNamesTheOffendingProperty) {
    using K = RowFault::Kind;
    struct Case {
        std::string name;
        nlohmann::json row;
        std::optional<RowFault> fault;
    };
    // One property removed and one added leaves the count at eight, so counting alone would pass
    // this row. The fault names the missing "reference", not the foreign "zzz".
    nlohmann::json swapped = app_opened_row("reference");
    swapped["zzz"] = reference;
    nlohmann::json shared = app_opened_row("event", "note_shared");
    shared["way"] = "copy";
    // The event is looked up first, because it decides which further properties are required;
    // without a known one the fault names no property. The day is checked by ranges, with no
    // calendar: a month of 13 or a day of 32 fails, but February 31st passes. Version and os must
    // already be in their final form, so "6.8.0" fails as an os although os_version_text would
    // accept it.
    const std::vector<Case> cases = {
        {"valid", app_opened_row(), std::nullopt},
        {"note shared", shared, std::nullopt},
        {"note shared without way", app_opened_row("event", "note_shared"), RowFault{K::property, "way"}},
        {"one key more", app_opened_row("extra", "x"), RowFault{K::property, "extra"}},
        {"reference missing", app_opened_row("reference"), RowFault{K::property, "reference"}},
        {"same count, a wrong name", swapped, RowFault{K::property, "reference"}},
        {"year 1999", app_opened_row("day", "1999-05-01"), RowFault{K::property, "day"}},
        {"month 00", app_opened_row("day", "2024-00-10"), RowFault{K::property, "day"}},
        {"month 13", app_opened_row("day", "2024-13-01"), RowFault{K::property, "day"}},
        {"day 32", app_opened_row("day", "2024-01-32"), RowFault{K::property, "day"}},
        {"one-digit month", app_opened_row("day", "2024-1-01"), RowFault{K::property, "day"}},
        {"February 31st passes", app_opened_row("day", "2024-02-31"), std::nullopt},
        {"upper-case reference", app_opened_row("reference", "0123456789ABCDEF0123456789ABCDEF"),
         RowFault{K::property, "reference"}},
        {"short reference", app_opened_row("reference", "0123"), RowFault{K::property, "reference"}},
        {"os of three parts", app_opened_row("os", "6.8.0"), RowFault{K::property, "os"}},
        {"version of two parts", app_opened_row("version", "0.2"), RowFault{K::property, "version"}},
        {"device not in the list", app_opened_row("device", "android"), RowFault{K::property, "device"}},
        {"a number value", app_opened_row("channel", 2), RowFault{K::property, "channel"}},
        {"event missing", app_opened_row("event"), RowFault{K::unknown_event, ""}},
        {"event unknown", app_opened_row("event", "app_closed"), RowFault{K::unknown_event, ""}},
        {"event not a text", app_opened_row("event", 1), RowFault{K::unknown_event, ""}},
        {"an array", nlohmann::json::array({app_opened_row()}), RowFault{K::not_object, ""}},
    };
    for (const Case& c : cases) {
        const auto result = validate_usage_event_row(c.row);
        if (!c.fault) {
            EXPECT_TRUE(result) << c.name << ": " << result.error().text();
        } else {
            ASSERT_FALSE(result) << c.name;
            EXPECT_EQ(result.error(), *c.fault) << c.name << ": " << result.error().text();
        }
    }
    EXPECT_EQ(RowFault(K::property, "day").text(), "usage row property day is not allowed");
}

TEST(UsageEvents, SchemaRules) {
    std::vector<std::string_view> names;
    for (const PropertyRule& r : common_property_rules()) names.push_back(r.name);
    // The order is part of the check, so moving a rule within the list fails here even if the set
    // of names is the same.
    EXPECT_EQ(names, (std::vector<std::string_view>{"event", "day", "reference", "platform", "channel", "version", "os",
                                                    "device"}));
    // An event without properties of its own gives an empty list, and an unknown event gives none
    // at all; code that treats the two alike would accept unknown events.
    EXPECT_EQ(event_property_rules("app_opened")->size(), 0u);
    EXPECT_EQ(event_property_rules("notes_written")->front().name, "minutes");
    EXPECT_FALSE(event_property_rules("app_closed"));
}
