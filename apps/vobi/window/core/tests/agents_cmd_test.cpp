// The Agents tab's commands through vobi-window-cmd, as the settings page
// sends them, on a real support folder, with a listener where the engine's
// control socket would be; and the "Not for Agents" switches of a call and
// a person.
#include <gtest/gtest.h>
#include <kit-process/unique_fd.hpp>
#include <vobi-core/agents/grants.hpp>

#include "command_fixture.hpp"
#include "engine_socket.hpp"

namespace {

using namespace people_fixture;
using Json = nlohmann::json;
namespace fs = std::filesystem;

// Each test gets its own fixture with a listener at the engine's socket path, so a test can check
// both halves of a change: what the grants file holds afterwards, and whether the engine was told
// to read it again.
struct AgentCommands : command_fixture::Commands<> {
    // Owns the listening descriptor, which has to stay open for the whole test for words_sent to
    // read from it.
    kit::process::UniqueFd engine;

    AgentCommands() : Commands("main") {}
    // The listener must be up before a test's first command, since the tests compare exactly what
    // has arrived on it.
    void SetUp() override { engine = kit::process::UniqueFd(engine_socket::listen_at(home / "run" / "vobi.sock")); }

    // Every word that reached the engine's socket since the last look.
    std::string words_sent() { return engine_socket::words_sent(engine.get()); }
    // Asks the library for the path, so a test that removes the file or plants a broken one does
    // it where the commands look.
    fs::path grants_file() const { return vobi::grants_path(folder.support()); }
    // Loads from disk on each call, so a check sees what was saved and not merely what the command
    // replied.
    vobi::AgentGrants grants() const { return vobi::load_agent_grants(folder.support()); }
};

// Each case is refused with the text of one bad choice. The third case has two, preset all and
// since week, and the error names the preset, so the preset is checked before the since.
TEST_F(AgentCommands, ConnectChecksItsChoicesInOrderAndCreatesNothingOnFailure) {
    struct Case {
        Json args;
        std::string error;
    };
    // A name made of a space, a no-break space and a space counts as no name. The words are
    // matched exactly: all is a since but not a preset, and Always with a capital is not always.
    const Case cases[] = {
        {{{"name", " \u00a0 "}, {"preset", "notes"}, {"since", "all"}, {"lasts", "always"}}, "no name"},
        {{{"name", "Claude"}, {"preset", "notes"}, {"since", "week"}, {"lasts", "always"}}, "no such since: week"},
        {{{"name", "Claude"}, {"preset", "all"}, {"since", "week"}, {"lasts", "always"}}, "no such preset: all"},
        {{{"name", "Claude"}, {"preset", "quotes"}, {"since", "now"}, {"lasts", "Always"}}, "no such length: Always"},
    };
    for (const Case& c : cases) EXPECT_EQ(fails("connect", c.args), c.error) << c.args;
    // A refused connect leaves no trace: no grants file comes into being and the engine hears
    // nothing.
    EXPECT_FALSE(fs::exists(grants_file()));
    EXPECT_EQ(words_sent(), "");
}

// The key is in the reply and nowhere else: the file keeps its digest,
// the log never sees it.
TEST_F(AgentCommands, ConnectGivesTheKeyOnceWithTheLinesThatUseIt) {
    // The name goes in with a space on each side and is expected to be stored without them, as
    // Claude.
    const Json connection =
        ok("connect", {{"name", " Claude "}, {"preset", "quotes"}, {"since", "days90"}, {"lasts", "days30"}});
    const std::string key = connection["token"];
    // The test stops here on a bad key, because the lines, the digest check and the search through
    // the files below all use it.
    ASSERT_TRUE(key.starts_with("vo_")) << key;
    EXPECT_EQ(connection["claude_code"], "claude mcp add --scope user vobi -e VOBI_TOKEN=" + key + " -- 'vobi' mcp");
    // mcp_config is JSON held as text inside the reply, so it is parsed a second time. Comparing
    // values leaves the layout of that text free. The program's name stands bare here, while the
    // command line above has it in shell quotes.
    const Json config = Json::parse(connection["mcp_config"].get<std::string>());
    EXPECT_EQ(config, (Json{{"mcpServers", {{"vobi", {{"args", {"mcp"}}, {"command", "vobi"}, {"env", {{"VOBI_TOKEN", key}}}}}}}}));
    EXPECT_EQ(words_sent(), "agents\n");

    // From here on the checks look at the stored grant, not at the reply.
    const vobi::AgentGrants stored = grants();
    ASSERT_EQ(stored.grants.size(), 1u);
    const vobi::AgentGrant& grant = stored.grants[0];
    EXPECT_EQ(grant.client.name, "Claude");
    EXPECT_EQ(grant.scopes.size(), 5u);
    // The grant holds no key to compare with, so the key from the reply is matched against the
    // stored digest.
    EXPECT_TRUE(vobi::agent_key_matches(grant, key));
    // Both times are optional and are dereferenced below, so the test must stop if either is
    // missing.
    ASSERT_TRUE(grant.since && grant.expires);
    // Unix time counts 86400 seconds to a day, so a time that divides evenly by it is a midnight
    // in UTC.
    EXPECT_EQ(static_cast<long long>(*grant.since) % 86400, 0) << "midnight in UTC";
    // The calls start 90 days back and the access ends 30 days ahead, 120 days apart. The start is
    // moved to a midnight, which shifts the distance by up to a day, hence the tolerance of 86400.
    EXPECT_NEAR(*grant.expires - *grant.since, 120.0 * 86400, 86400);
    // Searches every regular file under the support folder, so a key that slipped into a log or a
    // settings file fails the test too, with the file's name.
    for (const fs::path& file : fs::recursive_directory_iterator(folder.support())) {
        if (fs::is_regular_file(file)) {
            EXPECT_EQ(testkit::read_file(file).find(key), std::string::npos) << file;
        }
    }

    // The pane lists it; revoking takes it away and tells the engine.
    const Json pane = ok("agents");
    ASSERT_EQ(pane["grants"].size(), 1u);
    EXPECT_EQ(pane["grants"][0]["name"], "Claude");
    EXPECT_EQ(pane["grants"][0]["line"][0]["text"], "Notes and quotes");
    // The command answers with the whole pane, so its grants show at once that the row has gone.
    EXPECT_EQ(ok("revoke", {{"id", grant.id}})["grants"], Json::array());
    EXPECT_TRUE(grants().grants.empty());
    // One word for two commands: listing the pane only reads, revoking writes. The word from
    // connect was already taken by the earlier look.
    EXPECT_EQ(words_sent(), "agents\n");
}

TEST_F(AgentCommands, TheSwitchKeepsGrantsAndFollowsMemory) {
    // Memory is turned off in the settings file, apart from the grants, and the pane has to follow
    // it.
    testkit::write_file(folder.support() / "settings.json", R"({"memory":false})");
    vobi::AgentGrants start;
    start.grants.push_back({.id = "g_1", .client = {.name = "Claude"}, .scopes = {"notes"}});
    // The grant is saved through the library and not by a command, so it puts no word on the
    // socket and the count below stays that of the commands.
    ASSERT_TRUE(vobi::save_agent_grants(folder.support(), start).has_value());
    Json pane = ok("set_on", {{"on", true}});
    EXPECT_EQ(pane["on"], true);
    // The switch can be on while memory is off; the pane then shows both, with the reason why
    // agents still get nothing.
    EXPECT_EQ(pane["memory_off"], "Memory is off: agents get nothing until it is on.");
    pane = ok("set_on", {{"on", false}});
    EXPECT_EQ(pane["on"], false);
    // Turning the switch off takes no grant away, so turning it on again needs no new keys.
    EXPECT_EQ(grants().grants.size(), 1u);
    EXPECT_FALSE(grants().memory);
    // One word for each of the two set_on commands.
    EXPECT_EQ(words_sent(), "agents\nagents\n");

    // An unknown id removes nothing, and the file is written all the same.
    fs::remove(grants_file());
    EXPECT_EQ(ok("revoke", {{"id", "g_9"}})["grants"], Json::array());
    EXPECT_TRUE(fs::exists(grants_file()));
    EXPECT_EQ(words_sent(), "agents\n");
}

TEST_F(AgentCommands, PauseChoicesAndResuming) {
    // The choices are matched with their case, so Hour is refused, and a refused pause writes no
    // file.
    EXPECT_EQ(fails("pause", {{"choice", "Hour"}}), "no such pause: Hour");
    EXPECT_FALSE(fs::exists(grants_file()));
    Json pane = ok("pause", {{"choice", "resume"}});
    // A pause without an end is still stored as a time: this fixed value, which the pane words as
    // Until you resume instead of showing a day.
    EXPECT_EQ(grants().paused_until, 64092211200.0);
    EXPECT_EQ(pane["pause"]["until"]["text"], "Until you resume");
    // A fresh read of the pane shows the pause too, so it comes from the saved file and not just
    // from the reply to the pause command.
    EXPECT_EQ(ok("agents")["pause"]["kind"], "paused");
    // A second choice replaces the pause already running; there is no need to resume in between.
    pane = ok("pause", {{"choice", "tomorrow"}});
    ASSERT_TRUE(grants().paused_until.has_value());
    EXPECT_EQ(static_cast<long long>(*grants().paused_until) % 86400, 0) << "a UTC midnight";
    EXPECT_TRUE(pane["pause"]["until"]["text"].get<std::string>().starts_with("Until ")) << pane["pause"];
    // Resuming clears the stored time altogether, and the pane goes back from paused to the menu
    // of choices.
    EXPECT_EQ(ok("unpause")["pause"]["kind"], "menu");
    EXPECT_EQ(grants().paused_until, std::nullopt);
    // Nothing paused: written and told all the same.
    fs::remove(grants_file());
    EXPECT_EQ(ok("unpause")["pause"]["kind"], "menu");
    EXPECT_TRUE(fs::exists(grants_file()));
    // Four words: two pauses that were accepted and two unpauses. The refused Hour and the plain
    // read of the pane sent none.
    EXPECT_EQ(words_sent(), "agents\nagents\nagents\nagents\n");
}

// A grants.json that does not read keeps the user's grants: no change is
// saved over it and the engine hears of none.
TEST_F(AgentCommands, AFileThatDoesNotReadIsNeverReplaced) {
    fs::create_directories(grants_file().parent_path());
    // The text ends inside its grants array, so it cannot be parsed. It says on is true, which
    // lets the last check tell the defaults from a half-read file.
    const std::string broken = R"({"version" : 1, "on" : true, "grants" : [)";
    testkit::write_file(grants_file(), broken);
    for (const auto& [name, args] : std::vector<std::pair<std::string, Json>>{
             {"set_on", {{"on", false}}},
             {"revoke", {{"id", "g_1"}}},
             {"pause", {{"choice", "hour"}}},
             {"unpause", Json::object()},
             {"connect", {{"name", "Claude"}, {"preset", "notes"}, {"since", "all"}, {"lasts", "always"}}}}) {
        // Each of these commands would normally write the file. Here each must fail, with an error
        // that names grants.json so the user can find it.
        EXPECT_NE(fails(name, args).find("grants.json"), std::string::npos) << name;
    }
    // Compared byte for byte after all the attempts, as even a tidied copy would lose what the
    // user might still recover.
    EXPECT_EQ(testkit::read_file(grants_file()), broken);
    EXPECT_EQ(words_sent(), "");
    // Shown as the defaults meanwhile.
    EXPECT_EQ(ok("agents")["on"], false);
}

TEST_F(AgentCommands, TheSheetTheNameAndTheLog) {
    EXPECT_EQ(ok("connect_sheet")["chosen"], (Json{{"preset", "notes"}, {"since", "days90"}, {"lasts", "days90"}}));
    // Blanks are trimmed from both ends, but a newline is not one of them: it stays, and keeps the
    // blank in front of it. With nothing but blanks typed the answer is null, and no-break spaces
    // are trimmed like plain ones.
    EXPECT_EQ(ok("connect_name", {{"typed", "  Claude \n"}}), "Claude \n");
    EXPECT_EQ(ok("connect_name", {{"typed", "   "}}), nullptr);
    EXPECT_EQ(ok("connect_name", {{"typed", "\u00a0Claude\u00a0"}}), "Claude");

    EXPECT_EQ(ok("log")["empty"], "Nothing read yet.");
    // Only m1 exists, and it takes its name from its event. The log below also mentions m2, which
    // has no folder.
    folder.meeting(meeting_value("m1", "2024-06-03T14:05:00Z", {{"event", "Weekly sync"}}));
    vobi::AgentGrants with_claude;
    with_claude.grants.push_back({.id = "g_1", .client = {.name = "Claude"}, .scopes = {"notes"}});
    ASSERT_TRUE(vobi::save_agent_grants(folder.support(), with_claude).has_value());
    // The lines are written oldest first, as a log grows. The grant g_0 is not among the saved
    // ones, so its line has no name to show.
    testkit::write_file(folder.support() / "agents" / "log.jsonl",
                        R"({"grant":"g_1","tool":"search","t":"2024-06-03T15:00:00Z","meetings":["m1","m2"]})"
                        "\n"
                        R"({"grant":"g_0","tool":"notes","t":"2024-06-03T15:01:00Z","ok":false,"code":"paused"})"
                        "\n");
    const Json log = ok("log");
    // The newest line comes first: 15:01 is 1717426860 and 15:00 is 60 seconds less. The raw
    // string has a delimiter of its own because the text holds a closing bracket followed by a
    // quote, which would end a plain one.
    EXPECT_EQ(log["rows"], (Json::parse(R"j([
        {"who":"a revoked agent","tool":"notes","at":1717426860.0,"refused":"Refused (paused)","calls":""},
        {"who":"Claude","tool":"search","at":1717426800.0,"refused":null,"calls":"Weekly sync, a deleted call"}])j")));
    // The fourth piece of a grant's line is its last read, here taken from the log. An old read is
    // shown as a day, where a recent one is plain text.
    EXPECT_EQ(ok("agents")["grants"][0]["line"][3]["kind"], "day") << "read months ago";
}

TEST_F(AgentCommands, NotForAgentsOnACallAndAPerson) {
    folder.meeting(meeting_value("m1", "2024-06-03T14:05:00Z"));
    Json page = ok("call_agents_out", {{"id", "m1"}, {"out", true}}, "notes");
    // The switch is stored only while it is on: true adds agentsOut to the meeting and false
    // removes the key again.
    EXPECT_EQ(folder.read_meeting("m1")["agentsOut"], true);
    EXPECT_EQ(page["id"], "m1");
    page = ok("call_agents_out", {{"id", "m1"}, {"out", false}}, "notes");
    EXPECT_FALSE(folder.read_meeting("m1").contains("agentsOut"));
    // An unknown call is answered with null and not with an error.
    EXPECT_EQ(ok("call_agents_out", {{"id", "gone"}, {"out", true}}, "notes"), nullptr);
    EXPECT_EQ(words_sent(), "") << "the agent server reads meeting.json itself";

    vobi::Person ana = person("P1", "Ana");
    ana.agents_out = true;
    folder.people({ana, person("P2", "Bo")});
    page = ok("set_agents_out", {{"id", "P1"}, {"out", false}}, "notes");
    EXPECT_EQ(page["id"], "P1");
    const Json people = Json::parse(folder.bytes("people.json"));
    // P1 had the switch on and P2 never did. After the change neither record may carry the key,
    // not even as false.
    for (const Json& p : people) EXPECT_FALSE(p.contains("agentsOut")) << p;
    ok("set_agents_out", {{"id", "P2"}, {"out", true}}, "notes");
    EXPECT_EQ(Json::parse(folder.bytes("people.json"))[1]["agentsOut"], true);
    EXPECT_EQ(ok("set_agents_out", {{"id", "P9"}, {"out", true}}, "notes"), nullptr);
    // A people.json that does not read is left as it is.
    testkit::write_file(vobi::people_path(folder.support()), "[{");
    // Run through cmd because the reply is not checked here; what matters is that the broken bytes
    // survive.
    cmd("set_agents_out", {{"id", "P1"}, {"out", true}}, "notes");
    EXPECT_EQ(folder.bytes("people.json"), "[{");
}

}  // namespace
