// The window's edits of agents/grants.json on real files, the access log's
// reader and the agent connection texts.
#include "vobi-core/agents/access_log.hpp"
#include "vobi-core/agents/grant_edits.hpp"

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace vobi;

namespace {

// Shared moment of the tests below; other times are offsets from it, such as + 300 for 12:05.
constexpr double feb29_noon = 1709208000.0;  // 2024-02-29T12:00:00Z

// A grant with the four scopes that make up the notes preset. Members not named here keep their
// defaults.
AgentGrant grant(std::string id, std::vector<std::string> scopes = {"meetings", "notes", "people", "commitments"}) {
    return AgentGrant{.id = std::move(id), .client = {.name = "Claude"}, .scopes = std::move(scopes)};
}

// A line needs a text `grant` and a `t` with a time zone, else it gives no entry. The other
// members are lenient: a wrong kind is dropped and the line still counts.
TEST(AccessLog, ReadsEachLineByItsRules) {
    struct Case {
        std::string_view line;
        std::optional<AccessLogEntry> entry;
    };
    // `ok` is false for false and for a number equal to zero, such as 0.0; 2, "no", null or an
    // absent key leave it true. 13:00 at +01:00 is the same moment as noon UTC. Of a repeated
    // `grant` the first counts, and items of `meetings` that are not text are left out.
    const Case cases[] = {
        {R"({"grant":"g_1","tool":"search","t":"2024-02-29T12:00:00Z","ok":true,"meetings":["a",1,"b"]})",
         AccessLogEntry{.grant = "g_1", .tool = "search", .meetings = {"a", "b"}, .t = feb29_noon}},
        {R"({"grant":"g_1","t":"2024-02-29T13:00:00+01:00","ok":0,"code":"expired"})",
         AccessLogEntry{.grant = "g_1", .code = "expired", .t = feb29_noon, .ok = false}},
        {R"({"grant":"g_1","t":"2024-02-29T12:00:00Z","ok":0.0})",
         AccessLogEntry{.grant = "g_1", .t = feb29_noon, .ok = false}},
        {R"({"grant":"g_1","t":"2024-02-29T12:00:00Z","ok":2})", AccessLogEntry{.grant = "g_1", .t = feb29_noon}},
        {R"({"grant":"g_1","t":"2024-02-29T12:00:00Z","ok":"no"})", AccessLogEntry{.grant = "g_1", .t = feb29_noon}},
        {R"({"grant":"g_1","t":"2024-02-29T12:00:00Z","ok":null,"tool":7})",
         AccessLogEntry{.grant = "g_1", .t = feb29_noon}},
        {"  {\"grant\":\"g_1\",\"t\":\"2024-02-29T12:00:00Z\",\"grant\":\"g_2\"}\r",
         AccessLogEntry{.grant = "g_1", .t = feb29_noon}},
        {R"({"grant":"g_1","t":"2024-02-29T12:00:00"})", std::nullopt},  // no zone
        {R"({"grant":"g_1"})", std::nullopt},
        {R"({"grant":1,"t":"2024-02-29T12:00:00Z"})", std::nullopt},
        {R"(["grant","g_1"])", std::nullopt},
        {R"({"grant":"g_1","t":"2024-02-29T12:00:00Z")", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto entries = parse_access_log(c.line);
        if (c.entry) {
            // Ends the test on a wrong count, so entries[0] is not read from an empty list.
            ASSERT_EQ(entries.size(), 1u) << c.line;
            EXPECT_EQ(entries[0], *c.entry) << c.line;
        } else {
            EXPECT_TRUE(entries.empty()) << c.line;
        }
    }
}

// "First" goes by place in the file and not by time: the last line is the earliest at 11:00 and
// still leads the list.
TEST(AccessLog, TheLastLineComesFirstAndGroupsFollowNfc) {
    const std::string composed = "g_\xC3\xA9";     // g_é
    const std::string decomposed = "g_e\xCC\x81";  // g_e + combining acute
    const std::string text = "\n{\"grant\":\"" + composed + "\",\"t\":\"2024-02-29T12:00:00Z\"}\n\n" +
                             "garbage\n{\"grant\":\"g_2\",\"t\":\"2024-02-29T12:05:00Z\"}\n" + "{\"grant\":\"" +
                             decomposed + "\",\"t\":\"2024-02-29T11:00:00Z\"}";
    const auto entries = parse_access_log(text);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].grant, decomposed) << "a last line without a line feed counts";
    EXPECT_EQ(entries[2].grant, composed);
    // Both spellings of the id fall into one group. It takes the spelling met first, the
    // decomposed one, and the latest time, noon, from the composed entry.
    EXPECT_EQ(group_access_log(entries), (std::vector<LatestRead>{{decomposed, feb29_noon}, {"g_2", feb29_noon + 300}}));
    EXPECT_TRUE(parse_access_log("\n\n  \n").empty());
    EXPECT_TRUE(group_access_log({}).empty());
}

// The cursor walks the text in file order: each call gives the next valid
// line's entry and leaves the cursor at the line after it.
TEST(AccessLog, TheCursorReadsValidLinesInOrderAndSkipsTheRest) {
    const std::string first = R"({"grant":"g_1","t":"2024-02-29T12:00:00Z"})";
    const std::string second = R"({"grant":"g_2","t":"2024-02-29T12:00:00Z","ok":false})";
    // Between the valid lines stand a blank line, text that is not JSON and an object without a
    // time; one line ends in CR LF.
    const std::string text = first + "\n\n" + "not json\n" + R"({"grant":"g_3"})" + "\n" + second + "\r\n" +
                             R"({"grant":"g_4","t":"2024-02-29T12:00:00Z"})";
    struct Step {
        std::optional<AccessLogEntry> entry;
        std::string_view rest;  // what the cursor has left after the step
    };
    const std::string after_second = R"({"grant":"g_4","t":"2024-02-29T12:00:00Z"})";
    // The expected rests are views into `text` and `after_second`, so both strings must outlive
    // the table. After the first step just that line's own line feed is gone, and the blank line
    // after it is still there.
    const Step steps[] = {
        {AccessLogEntry{.grant = "g_1", .t = feb29_noon}, std::string_view(text).substr(first.size() + 1)},
        {AccessLogEntry{.grant = "g_2", .t = feb29_noon, .ok = false}, after_second},
        {AccessLogEntry{.grant = "g_4", .t = feb29_noon}, ""},  // the last line needs no line feed
        {std::nullopt, ""},
        {std::nullopt, ""},
    };
    AccessLogCursor cursor{text};
    for (const Step& step : steps) {
        EXPECT_EQ(next_access_log_entry(cursor), step.entry) << step.rest;
        // Checks the position as well as the entry, so skipping too much or too little shows at
        // the step where it happens.
        EXPECT_EQ(cursor.rest, step.rest);
    }
    // Bad lines only: nothing, and the whole text read.
    AccessLogCursor bad{"x\n{}\n[1]\n\n"};
    EXPECT_EQ(next_access_log_entry(bad), std::nullopt);
    // The bad lines are used up although they gave no entry; a loop that runs until none therefore
    // ends.
    EXPECT_TRUE(bad.rest.empty());
}

TEST(AccessLog, TheFileOfASupportFolder) {
    testkit::TempDir dir;
    // Neither the folder nor the log exists yet: that reads as an empty log, not as an error.
    EXPECT_TRUE(agents_read_access_log(dir.path()).empty());
    fs::create_directories(dir / "agents");
    testkit::write_file(access_log_path(dir.path()), "{\"grant\":\"g\",\"t\":\"2024-02-29T12:00:00Z\"}\n");
    EXPECT_EQ(agents_read_access_log(dir.path()).size(), 1u);
    // The same line with one byte that is not UTF-8 inside the grant's id.
    testkit::write_file(access_log_path(dir.path()), "{\"grant\":\"g\xFF\",\"t\":\"2024-02-29T12:00:00Z\"}\n");
    EXPECT_TRUE(agents_read_access_log(dir.path()).empty()) << "not UTF-8";
}

TEST(AccessLog, ErrorCodesHaveShortTexts) {
    EXPECT_EQ(agent_error_from_code("expired"), "access ended");
    EXPECT_EQ(agent_error_from_code("off"), "agents off");
    EXPECT_EQ(agent_error_from_code("method_not_allowed"), "bad request");
    EXPECT_EQ(agent_error_from_code("internal"), "error in Vobi");
    // Unknown codes give none instead of a general text, and the match is case-sensitive, as
    // "Expired" shows.
    EXPECT_EQ(agent_error_from_code("teapot"), std::nullopt);
    EXPECT_EQ(agent_error_from_code("Expired"), std::nullopt);
    EXPECT_EQ(agent_error_from_code("?"), std::nullopt);
}

TEST(GrantEdits, ScopePresetsAreSets) {
    using V = std::vector<std::string>;
    // Order and the repeated "notes" make no difference. A missing scope or one outside the
    // preset, as in the cases below, gives `other`.
    EXPECT_EQ(grant_scope_tables(V{"notes", "people", "commitments", "meetings", "notes"}), ScopePreset::notes);
    EXPECT_EQ(grant_scope_tables(V{"quotes", "notes", "people", "commitments", "meetings"}),
              ScopePreset::notes_and_quotes);
    EXPECT_EQ(grant_scope_tables(V{"notes"}), ScopePreset::other);
    EXPECT_EQ(grant_scope_tables(V{}), ScopePreset::other);
    EXPECT_EQ(grant_scope_tables(V{"meetings", "notes", "people", "commitments", "transcripts"}), ScopePreset::other);
}

TEST(GrantEdits, TrimmedOrNoneKeepsLineBreaks) {
    struct Case {
        std::string_view typed;
        std::optional<std::string> name;
    };
    // Spaces, tabs and Unicode spaces go from both ends, among them U+00A0, U+3000 and the
    // zero-width U+200B, but a line feed stops the trimming. That is why "  Claude \n" keeps the
    // space before its line feed. A name with nothing left is none.
    const Case cases[] = {
        {"  Claude \n", "Claude \n"},
        {"   ", std::nullopt},
        {"", std::nullopt},
        {"\xC2\xA0" "Claude\xC2\xA0", "Claude"},
        {"\xE3\x80\x80\xE2\x80\x8B Ann Lee\xE2\x80\xAF\t", "Ann Lee"},
        {"\xC2\xA0 \xE2\x80\x8A", std::nullopt},
        {"\nA", "\nA"},
    };
    for (const Case& c : cases) EXPECT_EQ(trimmed_or_none(c.typed), c.name) << c.typed;
}

TEST(GrantEdits, McpConfigurationByteForByte) {
    // Keys come in byte order: args, command, env. Slashes in the path stay plain here, whereas
    // agents_json_write escapes them, so this text has a form of its own. The quote in the token
    // must be escaped, or the JSON would break.
    EXPECT_EQ(mcp_config_json("/opt/Vobi Apps/bin/vobi", "vo_ab\"c"),
              "{\n"
              "  \"mcpServers\" : {\n"
              "    \"vobi\" : {\n"
              "      \"args\" : [\n"
              "        \"mcp\"\n"
              "      ],\n"
              "      \"command\" : \"/opt/Vobi Apps/bin/vobi\",\n"
              "      \"env\" : {\n"
              "        \"VOBI_TOKEN\" : \"vo_ab\\\"c\"\n"
              "      }\n"
              "    }\n"
              "  }\n"
              "}");
}

TEST(GrantEdits, ShellQuotingKeepsAnyPathOneWord) {
    EXPECT_EQ(shell_quoted("vobi"), "'vobi'");
    EXPECT_EQ(shell_quoted("/home/a b/vobi"), "'/home/a b/vobi'");
    // Within single quotes the shell expands neither $ nor backquotes. A single quote cannot stand
    // inside them, so it becomes '\'': close, an escaped quote, open again.
    EXPECT_EQ(shell_quoted("/x/it's \"$(rm)\"`"), "'/x/it'\\''s \"$(rm)\"`'");
    // An empty text still needs its quotes, or the word would disappear from the command line.
    EXPECT_EQ(shell_quoted(""), "''");
}

TEST(GrantEdits, RevokingComparesIdsInNfc) {
    AgentGrants grants;
    // The first and last ids are the same text in decomposed and composed form, with a different
    // one between them.
    grants.grants = {grant("g_e\xCC\x81"), grant("g_2"), grant("g_\xC3\xA9")};
    EXPECT_FALSE(remove_grant_by_id(grants, "g_3"));
    EXPECT_EQ(grants.grants.size(), 3u);
    // One call removes both spellings, not just the one that equals the argument byte for byte. A
    // call that finds nothing returns false and leaves the list alone.
    EXPECT_TRUE(remove_grant_by_id(grants, "g_\xC3\xA9"));
    ASSERT_EQ(grants.grants.size(), 1u);
    EXPECT_EQ(grants.grants[0].id, "g_2");
}

TEST(GrantsFileEdits, PauseRoundTripsAndCreatesTheFile) {
    testkit::TempDir dir;
    // The folder is empty at this point, so the edit starts from the defaults and makes the file.
    auto paused = set_agents_pause(dir.path(), feb29_noon);
    ASSERT_TRUE(paused.has_value()) << paused.error().message();
    EXPECT_EQ(load_agent_grants(dir.path()).paused_until, feb29_noon);
    // Grants made meanwhile stay; resuming removes the time only.
    AgentGrants with_grant = load_agent_grants(dir.path());
    // Differs from the state the pause saved, so the checks after resuming show that the edit
    // rewrote the file from its current content.
    with_grant.on = true;
    with_grant.grants.push_back(grant("g_1"));
    ASSERT_TRUE(save_agent_grants(dir.path(), with_grant).has_value());
    ASSERT_TRUE(set_agents_pause(dir.path(), std::nullopt).has_value());
    const AgentGrants resumed = load_agent_grants(dir.path());
    EXPECT_EQ(resumed.paused_until, std::nullopt);
    EXPECT_TRUE(resumed.on);
    ASSERT_EQ(resumed.grants.size(), 1u);
    EXPECT_EQ(resumed.grants[0].id, "g_1");
}

TEST(GrantsFileEdits, MemoryFlagFollowsOnlyAnExistingFile) {
    testkit::TempDir dir;
    // Success without a file: the flag alone is no reason to make one.
    ASSERT_TRUE(sync_agents_memory_flag(dir.path(), false).has_value());
    EXPECT_FALSE(fs::exists(grants_path(dir.path()))) << "no file is made";
    // Clearing a pause that was never set still saves, which gives the flag a file to follow.
    ASSERT_TRUE(set_agents_pause(dir.path(), std::nullopt).has_value());
    ASSERT_TRUE(sync_agents_memory_flag(dir.path(), false).has_value());
    EXPECT_FALSE(load_agent_grants(dir.path()).memory);
    ASSERT_TRUE(sync_agents_memory_flag(dir.path(), true).has_value());
    EXPECT_TRUE(load_agent_grants(dir.path()).memory);
}

// A grants.json that does not read holds grants the user made: no edit
// saves defaults over it.
TEST(GrantsFileEdits, AFileThatDoesNotReadIsNeverReplaced) {
    testkit::TempDir dir;
    fs::create_directories(dir / "agents");
    // Cut off in the middle of a grant, as valid JSON would not reach the Invalid error by way of
    // the parser.
    const std::string broken = "{\"version\" : 1, \"grants\" : [ {\"id\" : ";
    testkit::write_file(grants_path(dir.path()), broken);
    const auto paused = set_agents_pause(dir.path(), feb29_noon);
    ASSERT_FALSE(paused.has_value());
    EXPECT_TRUE(paused.error().is<grants_error::Invalid>());
    // Asking for true needs no save, so the broken file does not matter. Asking for false would
    // have to write and therefore meets the Invalid error.
    EXPECT_TRUE(sync_agents_memory_flag(dir.path(), true).has_value()) << "nothing to change";
    const auto synced = sync_agents_memory_flag(dir.path(), false);
    ASSERT_FALSE(synced.has_value());
    EXPECT_TRUE(synced.error().is<grants_error::Invalid>());
    // Compares the bytes after all three edits, so a partial or reformatted write would show too.
    EXPECT_EQ(testkit::read_file(grants_path(dir.path())), broken);
}

}  // namespace
