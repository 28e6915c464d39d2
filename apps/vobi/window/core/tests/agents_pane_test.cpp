// The Agents tab's views byte for byte: the pane, the access log sheet and
// the connect sheet; the last-read steps, the scope sets and the log's
// names as tables.
#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

#include <ctime>

#include <vobi-core/records/json_write.hpp>

#include "views_fixture.hpp"
#include "vobi-window/agents_pane.hpp"
#include "vobi-window/pause_times.hpp"

using namespace vobi;
using namespace vobi::window;

namespace {

// Tuesday 5 March 2024, 15:07 UTC.
constexpr double now = 1709651220;

using namespace views_fixture;

// A grant with neither since nor expires, which the pane words as All calls and Until revoked. The
// four default scopes are the five of Notes and quotes without quotes.
AgentGrant grant(std::string id, std::string name,
                 std::vector<std::string> scopes = {"meetings", "notes", "people", "commitments"}) {
    return AgentGrant{.id = std::move(id), .client = {.name = std::move(name)}, .scopes = std::move(scopes)};
}

// The whole text is compared, so a changed word, a renamed key or a different key order fails
// here.
TEST(AgentsPane, OffAndEmptyInFull) {
    // The last argument asks for the 24-hour clock: true comes out as hour12 false at the end of
    // the text. Raw strings side by side join into one, so their breaks fall anywhere.
    EXPECT_EQ(
        text_of(agents_pane_view(english(), AgentGrants{}, {}, now, true)),
        R"({"lang":"en","title":"Agents","switch_title":"Let agents read your calls","switch_explain":"Agents on )"
        R"(this PC, like Claude, read your calls through Vobi: only what you allow each one, and never change them.",)"
        R"("on":false,"memory_off":null,"pause_title":"Pause","pause":{"kind":"menu","title":"Pause","choices":[)"
        R"({"id":"hour","title":"For an hour"},{"id":"tomorrow","title":"Until tomorrow"},{"id":"resume","title":)"
        R"("Until I resume"}]},"empty":"No agent connected yet.","grants":[],"connect":"Connect an agent…","log":)"
        R"("Access log…","footer":"Agents you connect usually send what they read to their model's company. Vobi )"
        R"(sends nothing itself. Programs on this PC that run as you can read Vobi's folder; a grant only controls )"
        R"(what they get through Vobi.","confirm_message":"It can't read your calls any more. To connect it again, it )"
        R"(needs a new key.","revoke":"Revoke","cancel":"Cancel","hour12":false})");
}

TEST(AgentsPane, GrantRowsInFileOrder) {
    AgentGrants grants;
    grants.on = true;
    grants.memory = false;
    grants.paused_until = pause_until_resumed;
    // The scopes are out of order and notes is there twice, yet the row must say Notes and quotes:
    // they are compared as a set.
    AgentGrant claude = grant("g_1", "Claude", {"notes", "quotes", "people", "meetings", "commitments", "notes"});
    // 90 days are 7776000 seconds, so the since below is 1709651220 - 7776000 = 1701875220. The
    // end, 2592000 seconds ahead, is 1712243220.
    claude.since = now - 86400 * 90;
    claude.expires = now + 86400 * 30;
    // Zed's two scopes match no preset, so they are listed by name, and as meetings, notes
    // although the grant has them the other way round.
    grants.grants = {claude, grant("g_2", "Zed", {"notes", "meetings"})};
    // Only g_1 has a read. With none for g_2, its row ends in Not read yet.
    const LatestRead reads[] = {{"g_1", now - 59}};
    const auto pane = agents_pane_view(english(), grants, reads, now, false);
    EXPECT_EQ(pane["memory_off"], "Memory is off: agents get nothing until it is on.");
    // The text for an empty list is null as soon as there is a grant to show.
    EXPECT_EQ(pane["empty"], nullptr);
    // While paused the menu of choices is replaced by the end of the pause and a way to resume.
    EXPECT_EQ(text_of(pane["pause"]),
              R"({"kind":"paused","until":{"kind":"text","text":"Until you resume"},"resume":"Resume"})");
    EXPECT_EQ(text_of(pane["grants"]),
              R"([{"id":"g_1","name":"Claude","line":[{"kind":"text","text":"Notes and quotes"},{"kind":"day",)"
              R"("before":"Since ","after":"","at":1701875220.0,"style":"yMMMd"},{"kind":"day","before":"Until ",)"
              R"("after":"","at":1712243220.0,"style":"yMMMd"},{"kind":"text","text":"Last read now"}],"revoke":)"
              R"("Revoke","confirm":"Revoke Claude?"},{"id":"g_2","name":"Zed","line":[{"kind":"text","text":)"
              R"("meetings, notes"},{"kind":"text","text":"All calls"},{"kind":"text","text":"Until revoked"},)"
              R"({"kind":"text","text":"Not read yet"}],"revoke":"Revoke","confirm":"Revoke Zed?"}])");
    EXPECT_EQ(pane["hour12"], true);
}

TEST(AgentsPane, LastReadStepsAndIdsInNfc) {
    struct Case {
        // Seconds between the read and now.
        double ago;
        std::string chunk;
    };
    // The values sit on both sides of each step: under 60 seconds is now, then whole minutes, then
    // whole hours, both rounded down, so 3599 is 59m and 86399 is 23h. At 5 days and 23 hours the
    // day is a weekday; at 6 days it is a date, since nearly a week back a weekday starts to be
    // unclear.
    const Case cases[] = {
        {0, R"({"kind":"text","text":"Last read now"})"},
        {59, R"({"kind":"text","text":"Last read now"})"},
        {60, R"({"kind":"text","text":"Last read 1m"})"},
        {3599, R"({"kind":"text","text":"Last read 59m"})"},
        {3600, R"({"kind":"text","text":"Last read 1h"})"},
        {86399, R"({"kind":"text","text":"Last read 23h"})"},
        {5 * 86400 + 23 * 3600, R"({"kind":"day","before":"Last read ","after":"","at":1709136420.0,"style":"EEE"})"},
        {6 * 86400, R"({"kind":"day","before":"Last read ","after":"","at":1709132820.0,"style":"d MMM"})"},
    };
    AgentGrants grants;
    // The same letter is spelled as one code point in the grant and as e with a combining accent
    // in the read. Compared by bytes they would differ and the row would say Not read yet.
    grants.grants = {grant("g_\xC3\xA9", "Ann")};  // composed é
    for (const Case& c : cases) {
        const LatestRead reads[] = {{"g_e\xCC\x81", now - c.ago}};  // decomposed
        // The fourth piece of the line is the last read; the three before it are the scopes, the
        // since and the end.
        EXPECT_EQ(text_of(agents_pane_view(english(), grants, reads, now, true)["grants"][0]["line"][3]), c.chunk)
            << c.ago;
    }
}

TEST(AccessLogSheet, RowsNamesRefusalsAndCalls) {
    AgentGrants grants;
    grants.grants = {grant("g_\xC3\xA9", "Ann"), grant("g_2", "Bo")};
    // One entry for each outcome: a read that went through, a refusal whose code has words of its
    // own, one with an unknown code, and one with no code from a grant that is gone. The last two
    // both come out as a plain Refused.
    const std::vector<AccessLogEntry> entries = {
        {.grant = "g_e\xCC\x81", .tool = "search", .meetings = {"m1", "m1", "gone"}, .t = now},
        {.grant = "g_2", .tool = "notes", .code = "expired", .t = now - 1, .ok = false},
        {.grant = "g_2", .tool = "notes", .code = "teapot", .t = now - 2, .ok = false},
        {.grant = "g_9", .tool = "notes", .t = now - 3, .ok = false},
    };
    // Stands in for the store of calls: nothing returned means the call is gone, and the view then
    // writes a deleted call. The call m1 is named twice in the entry and appears twice, so repeats
    // are not merged.
    const CallTitleLookup titles = [&](std::string_view id) -> std::optional<std::string> {
        if (id == "m1") return "Weekly sync";
        return std::nullopt;
    };
    // One piece of the expected text has the delimiter j, because access ended is followed by a
    // bracket and a quote, which would close a plain raw string too soon.
    EXPECT_EQ(text_of(access_log_view(english(), grants, entries, titles, true)),
              R"({"lang":"en","title":"Access Log","empty":null,"rows":[{"who":"Ann","tool":"search","at":)"
              R"(1709651220.0,"refused":null,"calls":"Weekly sync, Weekly sync, a deleted call"},{"who":"Bo","tool":)"
              R"j("notes","at":1709651219.0,"refused":"Refused (access ended)","calls":""},{"who":"Bo","tool":"notes",)j"
              R"("at":1709651218.0,"refused":"Refused","calls":""},{"who":"a revoked agent","tool":"notes","at":)"
              R"(1709651217.0,"refused":"Refused","calls":""}],"done":"Done","hour12":false})");
    // With no entries the empty text is filled in and rows is an empty array, not null.
    EXPECT_EQ(text_of(access_log_view(english(), grants, {}, titles, false)),
              R"({"lang":"en","title":"Access Log","empty":"Nothing read yet.","rows":[],"done":"Done","hour12":true})");

    std::vector<AccessLogEntry> many(600);
    // One second apart and newest first, so a row's time tells its place in the list.
    for (std::size_t i = 0; i < many.size(); ++i) many[i] = {.grant = "g_2", .t = now - double(i)};
    const auto view = access_log_view(english(), grants, many, titles, true);
    // The sheet stops at 500 rows. The size must hold before row 499 is read, since indexing a
    // constant JSON array past its end is undefined.
    ASSERT_EQ(view["rows"].size(), 500u);
    // Row 499 is 499 seconds old, so the cut drops the oldest hundred and keeps the order.
    EXPECT_EQ(view["rows"][499]["at"], now - 499);
}

// The ids in presets, since and lasts are the words the connect command takes as its arguments, so
// a change to one here has to be made there too.
TEST(ConnectSheet, InFull) {
    EXPECT_EQ(
        text_of(build_connect_sheet(english())),
        R"({"title":"Connect an agent","name":"Name","prompt":"Its name, like Claude","reads":"What it reads",)"
        R"("presets":[{"id":"notes","title":"Notes"},{"id":"quotes","title":"Notes and quotes"}],"calls":"Calls",)"
        R"("since":[{"id":"days90","title":"From the last 90 days"},{"id":"all","title":"All"},{"id":"now",)"
        R"("title":"From now on"}],"lasts_title":"For","lasts":[{"id":"days30","title":"30 days"},{"id":"days90",)"
        R"("title":"90 days"},{"id":"always","title":"Until I revoke it"}],"chosen":{"preset":"notes","since":)"
        R"("days90","lasts":"days90"},"cancel":"Cancel","connect":"Connect","key":"Its key, shown only this once: )"
        R"(copy it now.","claude":"In Claude Code, run in a terminal:","others":"In other apps that speak MCP, add )"
        R"(to their settings:","copy":"Copy","copied":"Copied","done":"Done"})");
}

// The path is put in single quotes, in which a shell leaves blanks alone. A single quote cannot
// stand inside them, so it's becomes it'\''s: close the quotes, add an escaped quote, open them
// again. The C++ text doubles that backslash.
TEST(ConnectLines, ThePathStaysOneShellWord) {
    // A plain name is quoted as well, so there is just one form to paste.
    EXPECT_EQ(claude_code_line("vobi", "vo_abc"), "claude mcp add --scope user vobi -e VOBI_TOKEN=vo_abc -- 'vobi' mcp");
    EXPECT_EQ(claude_code_line("/home/a b/it's/vobi", "vo_abc"),
              "claude mcp add --scope user vobi -e VOBI_TOKEN=vo_abc -- '/home/a b/it'\\''s/vobi' mcp");
}

}  // namespace
