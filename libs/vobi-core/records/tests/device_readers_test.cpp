/*
 * Checks the JSON readers for a Reference that may be null and for a list of Device records. Two
 * small helpers run a reader over a whole text, and tables pair malformed texts with a piece of
 * the error they must give.
 */
#include "vobi-core/records/device_readers.hpp"

#include <gtest/gtest.h>

namespace {

using namespace vobi;

json::Read<std::optional<Reference>> reference(std::string_view text) {
    return json::read_document<std::optional<Reference>>(text, read_reference);
}
json::Read<std::vector<Device>> devices(std::string_view text) {
    return json::read_document<std::vector<Device>>(text, read_device);
}

TEST(ReferenceReader, Forms) {
    EXPECT_EQ(*reference("null"), std::nullopt);
    // The unknown key x is passed over, nested value included; the array form on the next case
    // gives the fields by position.
    EXPECT_EQ(*reference(R"({"day":"2024-05-01","value":"ab","x":[1,{}]})"),
              (Reference{.day = "2024-05-01", .value = "ab"}));
    EXPECT_EQ(*reference(R"(["d","v"])"), (Reference{.day = "d", .value = "v"}));
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {R"({"day":"d"})", "missing field `value`"},
        {R"({})", "missing field `day`"},
        {R"(["d"])", "struct Reference with 2 elements"},
        {R"("d")", "struct Reference"},
        {R"({"day":"d","day":"e","value":"v"})", "duplicate field `day`"},
        {R"({"day":1,"value":"v"})", "expected a string"},
        {"nul", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        const auto r = reference(c.text);
        ASSERT_FALSE(r) << c.text;
        // Looks for a part of the message, so an empty error text matches whatever is said and the
        // row asks just for a refusal.
        EXPECT_NE(r.error().message.find(c.error), std::string::npos) << r.error().message;
    }
}

TEST(DeviceReader, Forms) {
    EXPECT_EQ(*devices("[]"), std::vector<Device>{});
    // The platform may be left out and then reads as empty, in both forms. Writing it as null is a
    // different matter and is refused below.
    EXPECT_EQ(*devices(R"([{"id":"1","name":"Laptop"},["2","Phone"],["3","Tab","android"]])"),
              (std::vector<Device>{{"1", "Laptop", ""}, {"2", "Phone", ""}, {"3", "Tab", "android"}}));
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {R"([{"id":"1","name":"L","platform":null}])", "expected a string"},
        {R"([["1","2","3","4"]])", ""},
        {R"([null])", "struct Device"},
        {R"({})", "expected a sequence"},
        {R"(null)", "expected a sequence"},
        {R"([{"id":"1","name":"a","name":"b"}])", "duplicate field `name`"},
        {R"([{"name":"a"}])", "missing field `id`"},
        {R"([["1"]])", "struct Device with 3 elements"},
    };
    for (const auto& c : cases) {
        const auto r = devices(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_NE(r.error().message.find(c.error), std::string::npos) << r.error().message;
    }
}

}  // namespace
