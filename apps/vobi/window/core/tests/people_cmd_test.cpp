// The People tab's commands through vobi-window-cmd, as the notes page calls
// them, on a generated support folder.
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>
#include <vobi-core/memory/memory_names.hpp>

#include "command_fixture.hpp"

namespace {

using namespace people_fixture;
using Json = nlohmann::json;

// Gives each test two people and one meeting. Ana is tied to the meeting by id and link on a
// voice, and by bare name among the invitees, so a command that changes her has both places to
// update. The tests use ok for the parsed answer and cmd where exit code, output or error text
// matter.
struct PeopleCommands : command_fixture::Commands<std::string> {
    PeopleCommands() : Commands("notes", {"--clock", "12"}) {}
    void SetUp() override {
        vobi::Person ana = person("P-ANA", "Ana", 10, {"https://t.me/ana", "mailto:ana@x.org"});
        folder.people({ana, person("P-BO", "Bo", 5)});
        folder.meeting(meeting_value(
            "m1", "2024-06-03T14:05:00Z",
            {{"voices", Json::array({{{"label", "Speaker 1"}, {"person", "P-ANA"}, {"name", "Ana"}, {"link", "https://t.me/ana"}}})},
             {"invitees", {"Ana"}}}));
    }
};

TEST_F(PeopleCommands, RenameThenForgetThroughTheCommands) {
    const Json list = ok("people");
    ASSERT_EQ(list["rows"].size(), 2U);
    // The call count is a string, and 14:05 UTC is shown on the 12-hour clock with a narrow
    // no-break space before PM.
    EXPECT_EQ(list["rows"][0], (Json{{"id", "P-ANA"}, {"name", "Ana"}, {"calls", "1"},
                                     {"line", "Last call Mon, Jun 3 at 2:05\u202fPM"}, {"last_call", "m1"}}));

    // The name is trimmed before it is stored, and the rename also reaches the meeting file,
    // changing both the voice and the matching invitee.
    const Json page = ok("rename_person", R"({"id":"P-ANA","name":" Ana Ruiz ","from":null})");
    EXPECT_EQ(page["name"], "Ana Ruiz");
    EXPECT_EQ(page["together"]["calls"][0]["id"], "m1");
    EXPECT_EQ(folder.read_meeting("m1")["voices"][0]["name"], "Ana Ruiz");
    // Braces around one string build a one-element array in nlohmann::json, not a string.
    EXPECT_EQ(folder.read_meeting("m1")["invitees"], Json{"Ana Ruiz"});
    EXPECT_EQ(ok("people")["rows"][0]["name"], "Ana Ruiz");

    // An id nobody has: no rename, the page is null.
    EXPECT_EQ(ok("rename_person", R"({"id":"P-NOBODY","name":"X"})"), nullptr);

    // As the rename came first, forgetting has to work on the new name: the voice keeps only its
    // label, the invitee goes, and Ana Ruiz joins the forgotten names.
    EXPECT_EQ(ok("forget_person", R"({"id":"P-ANA"})"), nullptr);
    EXPECT_EQ(ok("person", R"({"id":"P-ANA"})"), nullptr);
    const Json after = ok("people");
    ASSERT_EQ(after["rows"].size(), 1U);
    EXPECT_EQ(after["rows"][0]["id"], "P-BO");
    EXPECT_EQ(folder.read_meeting("m1")["voices"][0], (Json{{"label", "Speaker 1"}}));
    EXPECT_EQ(folder.read_meeting("m1")["invitees"], Json::array());
    EXPECT_TRUE(vobi::is_name_forgotten(vobi::load_forgotten(folder.support()), "Ana Ruiz"));
}

TEST_F(PeopleCommands, RemoveLinkAnswersWithThePage) {
    // The capital T in the host still matches the stored link, which leaves both the person and
    // the meeting's voice.
    const Json page = ok("remove_link", R"({"id":"P-ANA","url":"https://T.me/ana"})");
    ASSERT_EQ(page["links"].size(), 1U);
    EXPECT_EQ(page["links"][0]["url"], "mailto:ana@x.org");
    EXPECT_FALSE(folder.read_meeting("m1")["voices"][0].contains("link"));
    // "from" absent and null behave alike.
    EXPECT_EQ(ok("person", R"({"id":"P-ANA"})"), ok("person", R"({"id":"P-ANA","from":null})"));
}

TEST_F(PeopleCommands, ArgumentsAreCheckedByKey) {
    const auto missing = cmd("rename_person", R"({"id":"P-ANA"})");
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_NE(missing.err.find("name"), std::string::npos) << missing.err;
    EXPECT_NE(missing.err.find("rename_person"), std::string::npos) << missing.err;
    const auto wrong = cmd("person", R"({"id":7})");
    EXPECT_EQ(wrong.exit_code, 1);
    // Neither refused call may have changed the stored name.
    EXPECT_EQ(vobi::load_people(folder.support())[0].name, "Ana");
}

TEST_F(PeopleCommands, OnlyMailAndTheTwoChatHostsAreOpened) {
    // A refused URL is a normal answer, false with exit code 0, not a failed command. The doubled
    // backslash is a single character in the tested string, and the text after its @ could be read
    // as the host.
    for (const char* url : {"mailto:", "mailto:ana", "http://t.me/ana", "https://example.com/", "https://t.me\\@x.org/",
                            "https://t.me/a b", "file:///etc/passwd"}) {
        const auto r = cmd("open_link", Json{{"url", url}}.dump());
        EXPECT_EQ(r.exit_code, 0) << url;
        EXPECT_EQ(r.out, "false\n") << url;
    }
    EXPECT_FALSE(fs::exists(tools.bin() / "xdg-open.log"));

    // The opener is not waited for: its one line arrives through a pipe.
    tools.answer("xdg-open", "");
    // The pipe has to exist before the command runs. A plain blocking open on either end of a FIFO
    // waits for the other, so no delay is needed.
    const fs::path fifo = tools.bin() / "xdg-open.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const char* url : {"mailto:ana@x.org", "https://wa.me/4912345"}) {
        const auto r = cmd("open_link", Json{{"url", url}}.dump());
        EXPECT_EQ(r.out, "true\n") << url;
        EXPECT_EQ(tools.piped_line("xdg-open"), std::string("xdg-open [") + url + "]");
    }
}

TEST_F(PeopleCommands, ABrokenPeopleFileIsNeverWrittenOver) {
    // Ends after a comma with the array still open, so it does not parse as JSON.
    const std::string broken = R"([{"id":"P-ANA","name":"Ana","prints":[],"lastHeard":1},)";
    testkit::write_file(folder.support() / "people.json", broken);
    const auto forget = cmd("forget_person", R"({"id":"P-ANA"})");
    EXPECT_EQ(forget.exit_code, 1);
    EXPECT_NE(forget.err.find("people.json"), std::string::npos) << forget.err;
    // Unlike forget_person, these two do not fail on the unreadable file but answer null, as for
    // an unknown id. The list comes back empty, while the file's bytes and the name in the meeting
    // stay the same.
    EXPECT_EQ(ok("rename_person", R"({"id":"P-ANA","name":"Bo"})"), nullptr);
    EXPECT_EQ(ok("remove_link", R"({"id":"P-ANA","url":"https://t.me/ana"})"), nullptr);
    EXPECT_EQ(ok("people")["rows"], Json::array());
    EXPECT_EQ(folder.bytes("people.json"), broken);
    EXPECT_EQ(folder.read_meeting("m1")["voices"][0]["name"], "Ana");
}

}  // namespace
