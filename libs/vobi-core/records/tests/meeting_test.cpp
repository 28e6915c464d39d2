#include "vobi-core/records/meeting.hpp"

#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <testkit/testkit.hpp>

#include "vobi-core/records/json_write.hpp"

namespace {

using namespace vobi;
using json::parse_json_value;

const char* const minimal = R"({"app":"Zoom","id":"1-a","startedAt":"2024-05-01T09:30:00Z","status":"recording"})";

std::string fixture(const char* name) {
    return testkit::read_file(testkit::source_dir() / "libs/vobi-core/records/tests/fixtures" / name);
}

std::string with(std::string_view extra) {
    return std::string(R"({"app":"Zoom","id":"1-a","startedAt":"2024-05-01T09:30:00Z","status":"ready",)") +
           std::string(extra) + "}";
}

// The message without its position (positions are tested with the framework).
std::string error_of(const json::Read<Meeting>& r) {
    if (r) return "";
    const std::string& m = r.error().message;
    return m.substr(0, m.find(" at line "));
}

TEST(MeetingRecord, FullFixtureRoundTripsByteForByte) {
    const std::string text = fixture("meeting_full.json");
    auto m = read_meeting(text);
    ASSERT_TRUE(m) << m.error().message;
    EXPECT_EQ(m->status, MeetingStatus::failed);
    EXPECT_EQ(m->turns->at(0).asides.at(0).words, (std::vector<WordSpan>{{1.2, 1.35}}));
    EXPECT_EQ(*meeting_text(*m), text);
    // The value path reads the same record and writes the same text.
    auto v = parse_json_value(text);
    ASSERT_TRUE(v);
    auto from_value = meeting_from_json_value(*v);
    ASSERT_TRUE(from_value) << from_value.error().message;
    EXPECT_EQ(*from_value, *m);
    EXPECT_EQ(meeting_text_from_value(*v, true), text);
    EXPECT_EQ(meeting_text_from_value(*v, false), text);
}

TEST(MeetingRecord, MinimalLayout) {
    auto m = read_meeting(minimal);
    ASSERT_TRUE(m) << m.error().message;
    EXPECT_FALSE(m->turns);
    EXPECT_EQ(*meeting_text(*m),
              "{\n  \"app\" : \"Zoom\",\n  \"id\" : \"1-a\",\n  \"startedAt\" : \"2024-05-01T09:30:00Z\",\n"
              "  \"status\" : \"recording\"\n}");
}

TEST(MeetingRecord, RefusedDocuments) {
    struct Case {
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {R"({"app":"Zoom","id":"1-a","startedAt":"2024-05-01T09:30:00Z"})", "missing field `status`"},
        {R"({"app":"Zoom","id":"1-a","startedAt":"2024-05-01T09:30:00Z","status":"Ready"})",
         "unknown variant `Ready`, expected one of `recording`, `processing`, `ready`, `failed`"},
        {R"({"app":"Zoom","id":"1-a","startedAt":"2024-05-01T09:30:00Z","status":null})",
         "invalid type: null, expected enum MeetingStatus"},
        {R"({"app":"Zoom","id":"1-a","startedAt":"2024-05-01T09:30:00.250Z","status":"ready"})",
         "not a date: 2024-05-01T09:30:00.250Z"},
        {with(R"("app":"Meet")"), "duplicate field `app`"},
        {with(R"("timings":{"total":null})"), "invalid type: null, expected f64"},
        {with(R"("turns":"x")"), "invalid type: string \"x\", expected a sequence"},
        {with(R"("voices":{})"), "invalid type: map, expected a sequence"},
        {with(R"("micStartedAtMicros":1.5)"), "invalid type: floating point `1.5`, expected i64"},
        {with(R"("notes":5)"), "invalid type: integer `5`, expected struct Notes"},
        {std::string(minimal) + " x", "trailing characters"},
        {std::string(minimal) + minimal, "trailing characters"},
        {"[null,\"a\",null,null,null,null,null,\"i\",null,null,null,null,null,null,null,null,null,null,null,null,"
         "\"2024-05-01T09:30:00Z\",\"ready\",null,null,null,null]",
         "invalid length 26, expected struct Meeting with 27 elements"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(error_of(read_meeting(c.text)), c.error) << c.text;
    }
}

TEST(MeetingRecord, AcceptedVariants) {
    auto obj_status =
        read_meeting(R"({"app":"a","id":"i","startedAt":"2024-05-01T09:30:00+02:00","status":{"ready":null}})");
    ASSERT_TRUE(obj_status) << obj_status.error().message;
    EXPECT_EQ(obj_status->status, MeetingStatus::ready);
    EXPECT_EQ(format_time_text(obj_status->started_at), "2024-05-01T07:30:00Z");
    auto nulls = read_meeting(with(R"("endedAt":null,"turns":null,"voices":null,"notes":null,"agentsOut":null)"));
    ASSERT_TRUE(nulls);
    EXPECT_FALSE(nulls->ended_at);
    EXPECT_FALSE(nulls->turns);
    EXPECT_FALSE(nulls->agents_out);
    auto dup_map = read_meeting(with(R"("emails":{"a":"x","a":"y"})"));
    ASSERT_TRUE(dup_map);
    EXPECT_EQ(dup_map->emails->at("a"), "y");

    const std::string arr =
        "[null,\"a\",null,null,null,null,null,\"i\",null,null,null,null,null,null,null,null,null,"
        "null,null,null,\"2024-05-01T09:30:00Z\",\"ready\",null,null,null,null,\"you\"]";
    auto from_array = read_meeting(arr);
    ASSERT_TRUE(from_array) << from_array.error().message;
    EXPECT_EQ(*from_array,
              *read_meeting(R"({"app":"a","id":"i","startedAt":"2024-05-01T09:30:00Z","status":"ready","you":"you"})"));
    EXPECT_EQ(error_of(read_meeting(arr.substr(0, arr.size() - 1) + ",null]")), "trailing characters");
    auto value = parse_json_value(arr.substr(0, arr.size() - 1) + ",null]");
    EXPECT_EQ(meeting_from_json_value(*value).error().message, "invalid length 28, expected fewer elements in array");

    // A key given twice in a parsed value counts with its last occurrence.
    auto twice = parse_json_value(with(R"("app":"Meet")"));
    ASSERT_TRUE(twice);
    EXPECT_EQ(meeting_from_json_value(*twice)->app, "Meet");
}

TEST(MeetingRecord, UnknownKeysAndTheSyncText) {
    auto m = read_meeting(with(R"("title":"x")"));
    ASSERT_TRUE(m);
    EXPECT_EQ(meeting_text(*m)->find("title"), std::string::npos);
    auto v = parse_json_value(with(R"("title":"x")"));
    EXPECT_EQ(meeting_text_from_value(*v, true).find("title"), std::string::npos);
    EXPECT_NE(meeting_text_from_value(*v, false).find("\"title\" : \"x\""), std::string::npos);
    auto junk = nlohmann::json::parse(R"({"b":[],"a":1.5})");
    EXPECT_EQ(meeting_text_from_value(junk, true), "{\n  \"a\" : 1.5,\n  \"b\" : [\n\n  ]\n}");
}

TEST(MeetingRecord, EmptyContainersAndSubSecondStart) {
    Meeting m = *read_meeting(minimal);
    m.emails.emplace();
    m.invitees.emplace();
    m.voices.emplace();
    m.turns.emplace();
    m.timings = std::map<std::string, double>{{"total", 3.0}, {"nan", std::numeric_limits<double>::quiet_NaN()}};
    m.started_at = time_from_micros(1714555800'750'000);
    m.mic_started_at_micros = 1714555800'750'000;
    m.scratchpad = "a/b\x1f";
    const std::string text = *meeting_text(m);
    EXPECT_EQ(text,
              "{\n  \"app\" : \"Zoom\",\n  \"emails\" : {\n\n  },\n  \"id\" : \"1-a\",\n  \"invitees\" : [\n\n  ],\n"
              "  \"micStartedAtMicros\" : 1714555800750000,\n  \"scratchpad\" : \"a\\/b\\u001f\",\n"
              "  \"startedAt\" : \"2024-05-01T09:30:00Z\",\n  \"status\" : \"recording\",\n"
              "  \"timings\" : {\n    \"total\" : 3\n  },\n  \"turns\" : [\n\n  ],\n  \"voices\" : [\n\n  ]\n}");
    auto back = read_meeting(text);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(back->started_at, (UtcDateTime{m.started_at.days, m.started_at.second, 0}));
    EXPECT_EQ(*back->mic_started_at_micros, 1714555800'750'000);
}

TEST(MeetingRecord, WriterNeverWritesWhatItsReaderRefuses) {
    const Meeting base = *read_meeting(minimal);
    const auto nan = std::numeric_limits<double>::quiet_NaN();
    Meeting bad_turn = base;
    bad_turn.turns = std::vector<Turn>{Turn{.end = nan, .speaker = "Me", .start = 0.0, .text = "a"}};
    Meeting bad_aside = base;
    bad_aside.turns = std::vector<Turn>{
        Turn{.asides = {Aside{.at = 0, .end = std::numeric_limits<double>::infinity(), .speaker = "S", .start = 0}},
             .end = 1,
             .speaker = "Me",
             .start = 0,
             .text = "a"}};
    Meeting far_future = base;
    far_future.started_at = time_from_seconds(253402300800.0);
    Meeting far_ended = base;
    far_ended.ended_at = UtcDateTime{days_from_civil(-1, 1, 1), 0, 0};
    Meeting huge_micros = base;
    huge_micros.others_started_at_micros = std::numeric_limits<std::int64_t>::max();
    for (const Meeting* m : {&bad_turn, &bad_aside, &far_future, &far_ended, &huge_micros}) {
        auto text = meeting_text(*m);
        ASSERT_FALSE(text);
        EXPECT_EQ(text.error().code, std::errc::invalid_argument);
    }
    // Everything the writer does write reads back to the same record.
    Meeting ok = base;
    ok.turns = std::vector<Turn>{
        Turn{.end = 2.5, .speaker = "Me", .start = 0.1, .text = "a", .words = {{.start = 0.1, .end = 0.2}}}};
    ok.timings = std::map<std::string, double>{{"total", -0.0}, {"x", 1e-7}, {"y", 1e300}};
    ok.notes = Notes{.actions = {Action{.at = nan, .owner = "o", .task = "t"}}, .title = "T"};
    auto back = read_meeting(*meeting_text(ok));
    ASSERT_TRUE(back) << back.error().message;
    ok.notes->actions[0].at.reset();
    EXPECT_EQ(*back, ok);
}

}  // namespace
