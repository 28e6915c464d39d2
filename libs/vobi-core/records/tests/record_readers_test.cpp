/*
 * Feeds small JSON values to the readers of notes bodies, raw notes and versions, then checks what
 * comes back or which error is given. Records are accepted in two shapes: an object with named
 * keys, and an array whose elements stand for fields by position. Some cases write the record out
 * again, which holds reader and writer to the same form. Error messages are matched in part, so
 * the tests pin the telling words and leave the rest free.
 */
#include "vobi-core/records/record_readers.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "vobi-core/records/hex_text.hpp"

namespace {

using namespace vobi;
using nlohmann::json;

// The text must be well-formed, since json::parse throws on bad JSON; an error in the result is a
// refusal by read_body.
vobi::json::Read<Body> body_of(std::string_view text) {
    return vobi::json::read_value<Body>(json::parse(text), read_body);
}

std::string message_of(const auto& r) { return r ? std::string("(read)") : r.error().message; }

TEST(NotesBody, ReadAndWrite) {
    // The unknown key "other" is accepted and then dropped, and absent names and sections are
    // written as no key at all, not as null.
    const auto four = body_of(R"({"title":"T","summary":[],"decisions":[],"actions":[],"other":1})");
    ASSERT_TRUE(four) << message_of(four);
    EXPECT_FALSE(four->names);
    EXPECT_FALSE(four->sections);
    EXPECT_EQ(body_to_value(*four).dump(), R"({"actions":[],"decisions":[],"summary":[],"title":"T"})");

    const auto nulls =
        body_of(R"({"title":"T","summary":[],"decisions":[],"actions":[],"names":null,"sections":null})");
    ASSERT_TRUE(nulls);
    EXPECT_FALSE(nulls->names);
    EXPECT_FALSE(nulls->sections);

    // A body keeps names as whatever JSON it was given, even a bare number, and writes it back
    // unchanged.
    for (const char* names : {R"("text")", "12", R"({"a":[1]})"}) {
        const auto b = body_of(
            std::string(R"({"title":"T","summary":[{"id":"1","text":"s"}],"decisions":[],"actions":[],"names":)") +
            names + "}");
        ASSERT_TRUE(b) << names << message_of(b);
        EXPECT_EQ(body_to_value(*b)["names"], json::parse(names));
    }

    const auto null_title = body_of(R"({"title":null,"summary":[],"decisions":[],"actions":[]})");
    ASSERT_FALSE(null_title);
    EXPECT_NE(null_title.error().message.find("expected a string"), std::string::npos);
    // Four elements are enough because names and sections come last and may be left off. The
    // message for three still gives the full count of six, and a seventh element is refused.
    EXPECT_TRUE(body_of(R"(["T",[],[],[]])"));
    const auto three = body_of(R"(["T",[],[]])");
    ASSERT_FALSE(three);
    EXPECT_NE(three.error().message.find("struct Body with 6 elements"), std::string::npos);
    EXPECT_FALSE(body_of(R"(["T",[],[],[],null,null,1])"));
    const auto missing = body_of(R"({"title":"T","summary":[],"actions":[]})");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message.find("missing field `decisions`"), std::string::npos);
    EXPECT_NE(body_of("\"T\"").error().message.find("struct Body"), std::string::npos);
}

TEST(RecordReaders, RawNotes) {
    const char* full =
        R"({"title":"T","summary":["s"],"decisions":[],"actions":[{"owner":"[Anna]","task":"x"}],"names":[]})";
    const auto raw = parse_raw_notes(full);
    ASSERT_TRUE(raw) << message_of(raw);
    EXPECT_EQ(raw->summary, std::vector<std::string>{"s"});
    EXPECT_EQ(raw->actions.at(0).owner, "[Anna]");
    // Unlike a body, raw notes must carry names: leaving it out or giving null fails, while an
    // empty list passes.
    EXPECT_FALSE(parse_raw_notes(R"({"title":"T","summary":[],"decisions":[],"actions":[]})"));
    EXPECT_FALSE(parse_raw_notes(R"({"title":"T","summary":[],"decisions":[],"actions":[],"names":null})"));
    EXPECT_TRUE(parse_raw_notes(R"(["T",[],[],[],[]])"));
    const auto four = parse_raw_notes(R"(["T",[],[],[]])");
    ASSERT_FALSE(four);
    EXPECT_NE(four.error().message.find("struct Raw with 5 elements"), std::string::npos);
    const auto text = parse_raw_notes(R"("T")");
    ASSERT_FALSE(text);
    EXPECT_NE(text.error().message.find("struct Raw"), std::string::npos);
}

TEST(RecordReaders, Versions) {
    const json body = json::parse(R"({"title":"T","summary":[],"decisions":[],"actions":[]})");
    json v = {{"id", "v1"}, {"rank", 2}, {"by", "dev"}, {"made_at", 12}, {"body", body}};
    const auto a = read_version(v);
    ASSERT_TRUE(a) << message_of(a);
    EXPECT_FALSE(a->take);
    EXPECT_EQ(a->made_at, 12.0);
    v["take"] = nullptr;
    EXPECT_FALSE(read_version(v)->take);
    v["take"] = "t1";
    EXPECT_EQ(read_version(v)->take, "t1");
    // The rank must be a whole number that fits 32 unsigned bits: 4294967296 is one too many. The
    // copy keeps v valid, so the rank alone can cause the refusal.
    for (const json& rank : {json(-1), json(4294967296LL), json(1.5)}) {
        json w = v;
        w["rank"] = rank;
        EXPECT_FALSE(read_version(w)) << rank;
    }
    // By position the fields are id, take, model, rank, by, made_at and body. The body is required
    // and last, so six elements fail.
    const json arr = json::array({"v1", nullptr, "m", 1, "dev", 3.5, body});
    const auto b = read_version(arr);
    ASSERT_TRUE(b) << message_of(b);
    EXPECT_EQ(b->model, "m");
    json eight = arr;
    eight.push_back(1);
    EXPECT_FALSE(read_version(eight));
    json six = arr;
    six.erase(6);
    const auto short_one = read_version(six);
    ASSERT_FALSE(short_one);
    EXPECT_NE(short_one.error().message.find("struct Version with 7 elements"), std::string::npos);
    EXPECT_NE(read_version(json("x")).error().message.find("struct Version"), std::string::npos);

    Version w = *a;
    w.made_at = std::nan("");
    const json out = version_to_value(w);
    EXPECT_TRUE(out.at("take").is_null());
    EXPECT_TRUE(out.at("model").is_null());
    // A NaN held as a number would also dump as null, so this looks at the value itself: the
    // writer has to have replaced it.
    EXPECT_TRUE(out.at("made_at").is_null());
    EXPECT_EQ(
        out.dump(),
        R"({"body":{"actions":[],"decisions":[],"summary":[],"title":"T"},"by":"dev","id":"v1","made_at":null,"model":null,"rank":2,"take":null})");
    EXPECT_EQ(*read_version(version_to_value(*b)), *b);
}

}  // namespace
