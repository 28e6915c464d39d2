/*
 * Checks how stored JSON about a person is read: their links, the stamp of a voice print, and the
 * prints made by one model joined with their decoded samples. The inputs mix good entries with
 * broken ones, since a broken entry must be skipped without losing its neighbours. Values of the
 * wrong JSON type give an empty result.
 */
#include "vobi-core/memory/person_rows.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using namespace vobi;
using nlohmann::json;

// Midnight of that day is 1735776000; 3 h 4 min 5 s add 11045.
constexpr double jan_2_2025 = 1735787045.0;  // 2025-01-02T03:04:05Z

TEST(PersonRows, LinksThatReadInKeyOrderAndTheRestSkipped) {
    // The entries above the blank line are readable, those below are not. A link may be an object
    // or an array of kind, url, handle, call and seen. The unknown kind "sms" falls back to web,
    // and the text "yesterday" loses just the date, while a number as seen rejects the whole
    // entry.
    const json links = json::parse(R"({
        "mailto:a@x.org": {"order": 1, "link": {"kind": "email", "url": "mailto:a@x.org", "handle": "a@x.org"}},
        "https://t.me/bo": {"order": 2.5, "link": ["telegram", "https://t.me/Bo", "@Bo", "m1", "2025-01-02T03:04:05Z"]},
        "Upper": {"order": -3, "link": ["web", "u", "h"]},
        "big order": {"order": 18446744073709551615, "link": {"kind": "web", "url": "u", "handle": "h", "call": null}},
        "sms": {"order": 0, "link": {"kind": "sms", "url": "s", "handle": "h", "seen": "yesterday", "extra": 1}},
        "seen null": {"order": 0, "link": {"kind": "web", "url": "n", "handle": "h", "seen": null}},

        "removed": null,
        "no order": {"link": {"kind": "web", "url": "u", "handle": "h"}},
        "order text": {"order": "4", "link": {"kind": "web", "url": "u", "handle": "h"}},
        "no link": {"order": 1},
        "link text": {"order": 1, "link": "https://example.org"},
        "kind number": {"order": 1, "link": {"kind": 5, "url": "u", "handle": "h"}},
        "no handle": {"order": 1, "link": {"kind": "web", "url": "u"}},
        "seen number": {"order": 1, "link": {"kind": "web", "url": "u", "handle": "h", "seen": 5}},
        "array of six": {"order": 1, "link": ["web", "u", "h", null, null, 1]},
        "array of two": {"order": 1, "link": ["web", "u"]},
        "not an object": [1, {"kind": "web", "url": "u", "handle": "h"}]
    })");
    // Sorted by key in byte order, not by the order field: "Upper" comes first because capitals
    // sort before small letters, and "sms" comes last although its order is 0. The largest
    // unsigned 64-bit order is kept as the nearest double.
    const std::vector<PersonLinkEntry> want = {
        {"Upper", -3.0, {LinkKind::web, "u", "h", std::nullopt, std::nullopt}},
        {"big order", 18446744073709551615.0, {LinkKind::web, "u", "h", std::nullopt, std::nullopt}},
        {"https://t.me/bo", 2.5, {LinkKind::telegram, "https://t.me/Bo", "@Bo", "m1", jan_2_2025}},
        {"mailto:a@x.org", 1.0, {LinkKind::email, "mailto:a@x.org", "a@x.org", std::nullopt, std::nullopt}},
        {"seen null", 0.0, {LinkKind::web, "n", "h", std::nullopt, std::nullopt}},
        {"sms", 0.0, {LinkKind::web, "s", "h", std::nullopt, std::nullopt}},
    };
    EXPECT_EQ(read_person_links_value(links), want);

    for (const char* other : {"null", "[]", R"("links")", "{}"})
        EXPECT_TRUE(read_person_links_value(json::parse(other)).empty()) << other;
}

TEST(PersonRows, VoicePrintStamp) {
    const struct {
        const char* value;
        std::optional<PrintStamp> stamp;
    } cases[] = {
        {R"({"model": "m", "heard_at": 5})", PrintStamp{"m", 5.0}},
        {R"({"model": "m", "heard_at": -3, "dims": 2, "by": "00"})", PrintStamp{"m", -3.0}},
        {R"({"model": "", "heard_at": 0.25})", PrintStamp{"", 0.25}},
        {R"({"model": "m", "heard_at": 18446744073709551615})", PrintStamp{"m", 18446744073709551615.0}},
        {R"({"model": "m"})", std::nullopt},
        {R"({"model": "m", "heard_at": null})", std::nullopt},
        {R"({"model": "m", "heard_at": "5"})", std::nullopt},
        {R"({"heard_at": 5})", std::nullopt},
        {R"({"model": 1, "heard_at": 5})", std::nullopt},
        {R"(["m", 5])", std::nullopt},
        {"null", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(voice_print_stamp(json::parse(c.value)), c.stamp) << c.value;
}

TEST(PersonRows, PrintsOfOneModelWithTheirSamples) {
    const json prints = json::parse(R"({
        "h1": {"model": "m", "heard_at": 5, "dims": 2, "by": "ab"},
        "h0": {"model": "m", "heard_at": -1.5},
        "other model": {"model": "m2", "heard_at": 1},
        "other case": {"model": "M", "heard_at": 1},
        "no samples": {"model": "m", "heard_at": 2},
        "removed": null,
        "no time": {"model": "m"},
        "time text": {"model": "m", "heard_at": "5"}
    })");
    DecodedPrints samples;
    // The first sample is the length of the key, so a result shows which key it came from: 2 for
    // "h1", 10 for "other case". The key "no samples" is left out on purpose.
    for (const char* key : {"h1", "h0", "other model", "other case", "removed", "no time", "time text"})
        samples[key] = {static_cast<float>(std::string_view(key).size()), 0.5F};
    // Samples without a matching row must not produce a print.
    samples["not in the row"] = {1.0F};

    // h0 comes before h1 although the row lists h1 first, and it needs neither dims nor by to be
    // accepted.
    const std::vector<ModelPrint> want = {
        {"h0", -1.5, {2.0F, 0.5F}},
        {"h1", 5.0, {2.0F, 0.5F}},
    };
    EXPECT_EQ(find_print_of_model(prints, samples, "m"), want);
    // Model names are compared with case, so "M" finds its one print and none of those of "m".
    EXPECT_EQ(find_print_of_model(prints, samples, "M"), (std::vector<ModelPrint>{{"other case", 1.0, {10.0F, 0.5F}}}));
    EXPECT_TRUE(find_print_of_model(prints, samples, "").empty());
    EXPECT_TRUE(find_print_of_model(prints, {}, "m").empty());
    EXPECT_TRUE(find_print_of_model(json::array(), samples, "m").empty());
}

}  // namespace
