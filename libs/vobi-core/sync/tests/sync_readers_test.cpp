/*
 * Checks the readers that turn JSON text into sync rows or a take, and the lookup of ids in a
 * people view. Failed reads come back as results with a message, and the tests pin the parts of it
 * that say what was expected and where.
 */
#include "vobi-core/sync/sync_readers.hpp"

#include <gtest/gtest.h>

namespace {

using namespace vobi;
using nlohmann::json;

// Gives a fixed text for a successful read, since such a result has no error to ask for.
std::string message_of(const auto& r) { return r ? std::string("(read)") : r.error().message; }

TEST(SyncReaders, SyncRows) {
    // A device id is 64 hex digits, quoted here so that it can be pasted into the JSON texts.
    const std::string d = "\"" + std::string(64, '0') + "\"";
    const std::string row = R"({"id":["m","o","f"],"ty":"set","value":null,"stamp":[1,2,)" + d + R"(],"seq":1})";
    EXPECT_EQ(parse_sync_rows("[]")->size(), 0u);
    EXPECT_EQ(parse_sync_rows(" [ \n ]\n")->size(), 0u);
    EXPECT_FALSE(parse_sync_rows("[] x"));
    EXPECT_FALSE(parse_sync_rows(""));
    EXPECT_FALSE(parse_sync_rows("  "));
    const auto obj = parse_sync_rows("{}");
    ASSERT_FALSE(obj);
    EXPECT_NE(obj.error().message.find("expected a sequence"), std::string::npos);
    const auto rows = parse_sync_rows("[" + row + "," + row + "]");
    ASSERT_TRUE(rows) << message_of(rows);
    EXPECT_EQ(rows->size(), 2u);
    EXPECT_TRUE((*rows)[0].value.is_null());
    const auto bad = parse_sync_rows("[" + row + ",\n 3]");
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().message.find("struct Row"), std::string::npos);
    // The newline before the 3 puts the bad element on the second line. One bad row refuses the
    // whole list.
    EXPECT_NE(bad.error().message.find("line 2"), std::string::npos) << bad.error().message;
    // A row may also be an array of its parts in fixed order. This one has seven and is refused;
    // the one below stops after seq, and its prev stays empty.
    EXPECT_FALSE(parse_sync_rows(R"([[["m","o","f"],"set",1,[1,2,)" + d + "],1,null,7]]"));
    const auto five = parse_sync_rows(R"([[["m","o","f"],"set",1,[1,2,)" + d + "],1]]");
    ASSERT_TRUE(five);
    EXPECT_FALSE((*five)[0].prev);
}

TEST(SyncReaders, TakeText) {
    // The unknown key "more" is skipped, and a null context counts as none.
    const auto take = parse_take_text(R"({"turns":[{"speaker":"Me"}],"labels":["Me"],"context":null,"more":1})");
    ASSERT_TRUE(take) << message_of(take);
    EXPECT_EQ(take->turns, json::parse(R"([{"speaker":"Me"}])"));
    EXPECT_EQ(take->labels, std::vector<std::string>{"Me"});
    EXPECT_FALSE(take->context);
    // The reader's error reaches the caller, which treats the meeting as
    // having no take.
    for (const char* bad : {"", R"({"labels":null})", R"({"turns":1} trailing)", "[1,null]"}) {
        const auto refused = parse_take_text(bad);
        EXPECT_FALSE(refused) << bad;
    }
    // Both faults are present, null labels and no turns, and the missing field is the one
    // reported.
    EXPECT_NE(message_of(parse_take_text(R"({"labels":null})")).find("missing field `turns`"), std::string::npos);
}

// An id outside the map comes back unchanged, as with people_canonical_id.
TEST(SyncReaders, PeopleMapLookup) {
    sync::PeopleLibraryView view;
    view.aliases = {{"a", "a"}, {"b", "a"}};
    EXPECT_EQ(people_map_lookup(view, "b"), "a");
    EXPECT_EQ(people_map_lookup(view, "a"), "a");
    EXPECT_EQ(people_map_lookup(view, "stranger"), "stranger");
}

}  // namespace
