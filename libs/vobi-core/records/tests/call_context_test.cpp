/*
 * Checks how the context of a call is read from JSON, either from a meeting folder or from text,
 * and which links may be opened. Reading is all or nothing: one wrong type, missing required key
 * or repeated known key loses the whole context, while unknown keys are passed over. Optional
 * parts may be absent or null, and both read as none.
 */
#include "vobi-core/records/call_context.hpp"

#include <gtest/gtest.h>

#include <testkit/testkit.hpp>

namespace vobi {
namespace {

// The smallest text that is accepted: an adapter and three lists, which may be empty but not left
// out.
constexpr std::string_view minimal = R"({"adapter":"zoom","participants":[],"speaking":[],"captions":[]})";

TEST(CallContext, ReadsAFullFileFromTheMeetingFolder) {
    testkit::TempDir dir;
    // Carries unknown keys at the top ("extra") and inside a participant ("colour"), a number
    // written as 1e1, and a link name given twice.
    testkit::write_file(dir / "context.json", R"({
  "adapter": "meet", "title": "Weekly sync", "extra": {"ignored": [1, 2]},
  "participants": [{"name": "Anna", "isMe": false, "colour": "red"}, {"name": "Bob", "isMe": true}],
  "speaking": [{"name": "Anna", "start": 1e1, "end": 12}],
  "captions": [{"name": "Anna", "text": "Hello there everyone", "at": 12}],
  "openChat": "Anna Schmidt",
  "links": {"Anna": "mailto:a@example.org", "Anna": "https://example.org/anna", "Bob": "tg://resolve?domain=bob"}
}
)");
    // Takes the folder; the file name context.json is added by the reader.
    const auto c = read_call_context(dir.path());
    ASSERT_TRUE(c);
    EXPECT_EQ(c->adapter, "meet");
    EXPECT_EQ(c->title, "Weekly sync");
    ASSERT_EQ(c->participants.size(), 2U);
    EXPECT_EQ(c->participants[1], (CallParticipant{.name = "Bob", .is_me = true}));
    ASSERT_EQ(c->speaking.size(), 1U);
    // 1e1 reads as 10, and whole numbers such as 12 are accepted as times too.
    EXPECT_EQ(c->speaking[0], (Speaking{.name = "Anna", .start = 10.0, .end = 12.0}));
    ASSERT_EQ(c->captions.size(), 1U);
    EXPECT_EQ(c->captions[0].at, 12.0);
    EXPECT_EQ(c->open_chat, "Anna Schmidt");
    ASSERT_TRUE(c->links);
    // Three entries are written but "Anna" is there twice, so two remain. Repeats are allowed here
    // because these keys are data; a repeated field name makes the file malformed.
    EXPECT_EQ(c->links->size(), 2U);
    EXPECT_EQ(c->links->at("Anna"), "https://example.org/anna");  // the last of a repeated name
}

TEST(CallContext, MissingFileGivesNone) {
    testkit::TempDir dir;
    EXPECT_FALSE(read_call_context(dir.path()));
    // A missing folder gives the same answer as a folder without the file.
    EXPECT_FALSE(read_call_context(dir / "no-such-meeting"));
}

TEST(CallContext, MinimalAndNullOptionals) {
    const auto c = parse_call_context(minimal);
    ASSERT_TRUE(c);
    EXPECT_FALSE(c->title);
    EXPECT_FALSE(c->open_chat);
    EXPECT_FALSE(c->links);
    // Null stands for absent in the optional fields. The adapter and the name may be empty texts,
    // and an end before its start is not corrected.
    const auto n = parse_call_context(
        R"({"adapter":"","title":null,"openChat":null,"links":null,"participants":[],"speaking":[{"name":"","start":5,"end":1}],"captions":[]})");
    ASSERT_TRUE(n);
    EXPECT_FALSE(n->title);
    EXPECT_FALSE(n->links);
    EXPECT_EQ(n->speaking[0].end, 1.0);  // passed on as written
    const auto e = parse_call_context(R"({"adapter":"zoom","links":{},"participants":[],"speaking":[],"captions":[]})");
    // An empty object stays distinct from null: the links are there, with nothing in them.
    ASSERT_TRUE(e && e->links);
    EXPECT_TRUE(e->links->empty());
    // White space after the object is allowed; anything else there, such as a second object or a
    // comma, is malformed.
    EXPECT_TRUE(parse_call_context(std::string(minimal) + "\n\t \r\n"));
}

TEST(CallContext, MalformedFilesGiveNone) {
    // The texts cover missing and null lists, values of the wrong type (1 or "true" for a
    // boolean), repeated keys at the top and inside items, text after the end, a missing closing
    // brace, invalid UTF-8 and a key in the wrong letter case. The record written as an array is
    // refused too.
    const std::string_view bad[] = {
        "",
        "{}",
        "[\"zoom\", null, [], [], []]",
        R"({"adapter":"zoom","participants":null,"speaking":[],"captions":[]})",
        R"({"adapter":"zoom","participants":[{"name":"A"}],"speaking":[],"captions":[]})",
        R"({"adapter":"zoom","participants":[{"name":"A","isMe":"true"}],"speaking":[],"captions":[]})",
        R"({"adapter":"zoom","participants":[{"name":"A","isMe":1}],"speaking":[],"captions":[]})",
        R"({"adapter":"zoom","participants":[],"speaking":[{"name":"A","start":"1","end":2}],"captions":[]})",
        R"({"adapter":"zoom","participants":[],"speaking":[],"captions":[],"links":{"A":1}})",
        R"({"adapter":"zoom","participants":[],"speaking":[],"captions":[],"links":[]})",
        R"({"adapter":"zoom","adapter":"meet","participants":[],"speaking":[],"captions":[]})",
        R"({"adapter":"zoom","participants":[{"name":"A","name":"B","isMe":false}],"speaking":[],"captions":[]})",
        R"({"adapter":"zoom","participants":[],"speaking":[],"captions":[{"name":"A","text":"x","at":1,"at":2}]})",
        R"({"adapter":"zoom","participants":[],"speaking":[],"captions":[]}{})",
        R"({"adapter":"zoom","participants":[],"speaking":[],"captions":[]},)",
        R"({"adapter":"zoom","participants":[],"speaking":[],"captions":[])",
        "{\"adapter\":\"zo\xff\",\"participants\":[],\"speaking\":[],\"captions\":[]}",
        R"({"Adapter":"zoom","participants":[],"speaking":[],"captions":[]})",
    };
    for (const std::string_view text : bad) EXPECT_FALSE(parse_call_context(text)) << text;
}

// The scheme is compared without regard to letter case and has to stand at the very start, so a
// leading space is refused. Plain http is refused although https is accepted, and "mailto:" needs
// something after it.
TEST(CallContext, OnlyExpectedSchemesAreOpenable) {
    EXPECT_TRUE(is_openable_link("mailto:anna@example.org"));
    EXPECT_TRUE(is_openable_link("HTTPS://example.org"));
    EXPECT_TRUE(is_openable_link("tg://resolve?domain=anna"));
    EXPECT_TRUE(is_openable_link("whatsapp://send?phone=1"));
    EXPECT_FALSE(is_openable_link("http://example.org"));
    EXPECT_FALSE(is_openable_link("javascript:alert(1)"));
    EXPECT_FALSE(is_openable_link("file:///etc/passwd"));
    EXPECT_FALSE(is_openable_link("mailto:"));
    EXPECT_FALSE(is_openable_link(" https://example.org"));
}

}  // namespace
}  // namespace vobi
