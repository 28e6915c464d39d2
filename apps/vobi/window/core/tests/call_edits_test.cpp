// The call page's edits through vobi-window-cmd, as the notes page sends
// them, each read back from meeting.json; and an edit made while another
// writer replaces the same file.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>
#include <kit-process/unique_fd.hpp>
#include <kit-text/text.hpp>
#include <vobi-core/memory/memory_names.hpp>
#include <vobi-core/records/meeting_utils.hpp>
#include <vobi-core/records/prefs.hpp>

#include "../src/meeting_edits_detail.hpp"
#include "command_fixture.hpp"
#include "engine_socket.hpp"
#include "vobi-window/meeting_edits.hpp"

namespace {

using namespace people_fixture;
using Json = nlohmann::json;
namespace fs = std::filesystem;

Json notes_value() {
    return {{"title", "Launch plan"},
            {"summary", {"We set the date."}},
            {"sections", Json::array({{{"heading", "Dates"},
                                       {"items", Json::array({{{"text", "June launch in Lisbon for everyone"}, {"details", Json::array()}}})}}})},
            {"decisions", {"Ship in June"}},
            {"actions", Json::array({{{"owner", "Speaker 1"}, {"task", "Book the venue"}, {"done", true}},
                                     {{"owner", "Me"}, {"task", "Write the post"}}})},
            {"names", Json::array({{{"speaker", "Speaker 1"}, {"name", "Ana"}, {"evidence", "said hi"}}})}};
}

struct CallEdits : command_fixture::Commands<> {
    CallEdits() : Commands("notes") {}
    void SetUp() override {
        folder.meeting(meeting_value(
            "m1", "2024-06-03T14:05:00Z",
            {{"notes", notes_value()},
             {"voices", Json::array({{{"label", "Speaker 1"}, {"suggestion", "Jose"}, {"why", "said so"},
                                      {"link", "https://t.me/jose"}},
                                     {{"label", "Speaker 2"}, {"name", "Bo"}}})}}));
    }

    Json meeting() const { return folder.read_meeting("m1"); }
    std::string meeting_bytes() const { return folder.bytes("Meetings/m1/meeting.json"); }
};

TEST_F(CallEdits, TickingAndLeavingOutRoundTripThroughTheFile) {
    // Ticked in the page's order: the unticked step becomes done, the done
    // one undone; the page comes back with the marks.
    Json page = ok("tick_step", {{"id", "m1"}, {"index", 1}});
    EXPECT_EQ(page["steps"][1]["done"], true);
    EXPECT_EQ(meeting()["notes"]["actions"][1]["done"], true);
    page = ok("tick_step", {{"id", "m1"}, {"index", 0}});
    EXPECT_EQ(page["steps"][0]["done"], false);
    EXPECT_EQ(meeting()["notes"]["actions"][0]["done"], false);

    // No step there, or no such call: null and the file as it was.
    const std::string before = meeting_bytes();
    EXPECT_EQ(ok("tick_step", {{"id", "m1"}, {"index", 2}}), nullptr);
    EXPECT_EQ(ok("tick_step", {{"id", "nobody"}, {"index", 0}}), nullptr);
    EXPECT_EQ(ok("tick_step", {{"id", "../m1"}, {"index", 0}}), nullptr);
    EXPECT_EQ(meeting_bytes(), before);
    EXPECT_NE(cmd("tick_step", {{"id", "m1"}, {"index", -1}}).exit_code, 0);

    page = ok("leave_out", {{"id", "m1"}, {"out", true}});
    EXPECT_EQ(meeting()["leftOut"], true);
    EXPECT_EQ(page["buttons"]["memory"], (Json{{"out", true}, {"title", "Add back to memory"}}));
    EXPECT_EQ(page["notices"][0]["kind"], "memory");
    // Back in: the key goes, never written as false.
    Json m = meeting();
    m["leftOut"] = false;
    folder.meeting(m);
    page = ok("leave_out", {{"id", "m1"}, {"out", false}});
    EXPECT_FALSE(meeting().contains("leftOut"));
    EXPECT_EQ(page["buttons"]["memory"]["out"], false);
    EXPECT_EQ(ok("leave_out", {{"id", "gone"}, {"out", true}}), nullptr);
}

TEST_F(CallEdits, LeavingOutWithMemoryOffTouchesNoIndex) {
    testkit::write_file(folder.support() / "settings.json", R"({"memory":false})");
    ok("leave_out", {{"id", "m1"}, {"out", true}});
    EXPECT_EQ(meeting()["leftOut"], true);
    EXPECT_FALSE(fs::exists(folder.support() / "memory" / "index.sqlite"));
    // With memory on the call is written into the index again.
    testkit::write_file(folder.support() / "settings.json", R"({"memory":true})");
    ok("leave_out", {{"id", "m1"}, {"out", false}});
    EXPECT_TRUE(fs::exists(folder.support() / "memory" / "index.sqlite"));
}

TEST_F(CallEdits, NamingAVoiceRemembersThePersonAndKeepsOrDropsTheLink) {
    // voices.json keyed by the label in another normal form still gives the
    // print; the suggestion without an accent folds like the typed name.
    testkit::write_file(folder.support() / "Meetings/m1/voices.json", R"({"Speaker 1":[0.5,0.25]})");
    const std::string nfd_label = kit::text::nfd("Speaker 1");
    Json page = ok("name_voice", {{"id", "m1"}, {"label", nfd_label}, {"name", "  José "}});
    ASSERT_TRUE(page.is_object());
    Json voice = meeting()["voices"][0];
    EXPECT_EQ(voice["name"], "José");
    EXPECT_FALSE(voice.contains("suggestion"));
    EXPECT_EQ(voice["link"], "https://t.me/jose");
    ASSERT_TRUE(voice.contains("person"));
    const auto people = vobi::load_people(folder.support());
    ASSERT_EQ(people.size(), 1U);
    EXPECT_EQ(people[0].name, "José");
    EXPECT_EQ(people[0].id, voice["person"]);
    EXPECT_EQ(people[0].prints, (std::vector<vobi::VoicePrint>{{0.5F, 0.25F}}));
    EXPECT_EQ(page["chips"][0]["text"], "José");
    EXPECT_EQ(page["chips"][0]["person"], voice["person"]);

    // Another name drops the link; only spaces unname the voice.
    ok("name_voice", {{"id", "m1"}, {"label", "Speaker 1"}, {"name", "Ana"}});
    voice = meeting()["voices"][0];
    EXPECT_EQ(voice["name"], "Ana");
    EXPECT_FALSE(voice.contains("link"));
    ok("name_voice", {{"id", "m1"}, {"label", "Speaker 2"}, {"name", "   "}});
    EXPECT_EQ(meeting()["voices"][1], (Json{{"label", "Speaker 2"}}));
    EXPECT_EQ(vobi::load_people(folder.support()).size(), 1U) << "the person was renamed, no one added";

    // A label no voice has: null, nothing written.
    const std::string before = meeting_bytes();
    EXPECT_EQ(ok("name_voice", {{"id", "m1"}, {"label", "Speaker 9"}, {"name", "X"}}), nullptr);
    EXPECT_EQ(meeting_bytes(), before);
}

TEST_F(CallEdits, NamingAForgottenNameAgainBringsItBack) {
    vobi::Forgotten forgotten = vobi::load_forgotten(folder.support());
    vobi::forget_name(forgotten, "Bo");
    ASSERT_TRUE(vobi::save_forgotten(folder.support(), forgotten));
    ok("name_voice", {{"id", "m1"}, {"label", "Speaker 2"}, {"name", "Bo"}});
    EXPECT_FALSE(vobi::is_name_forgotten(vobi::load_forgotten(folder.support()), "Bo"));
    const auto people = vobi::load_people(folder.support());
    ASSERT_EQ(people.size(), 1U);
    EXPECT_EQ(meeting()["voices"][1]["person"], people[0].id);

    // A name that was never forgotten leaves forgotten.json as it is.
    const fs::path file = folder.support() / "memory" / "forgotten.json";
    const std::string bytes = testkit::read_file(file);
    ok("name_voice", {{"id", "m1"}, {"label", "Speaker 1"}, {"name", "Cy"}});
    EXPECT_EQ(testkit::read_file(file), bytes);
}

TEST_F(CallEdits, NotesEditsRoundTripThroughTheEditor) {
    const Json markdown = ok("notes_markdown", {{"id", "m1"}});
    ASSERT_TRUE(markdown.is_string());
    std::string text = markdown.get<std::string>();
    EXPECT_NE(text.find("- [x] [Speaker 1] | Book the venue"), std::string::npos) << text;

    // Only a task's text changes, and a word is corrected in a line: the
    // ticked step keeps its mark, the changed one has none, the name
    // guesses stay, and the correction reaches the dictionary.
    const auto replace = [&](std::string_view from, std::string_view to) {
        text.replace(text.find(from), from.size(), to);
    };
    replace("Write the post", "Write the blog post");
    replace("in Lisbon for", "in Lisboa for");
    const Json page = ok("save_notes_edit", {{"id", "m1"}, {"markdown", text}});
    ASSERT_TRUE(page.is_object());
    const Json notes = meeting()["notes"];
    EXPECT_EQ(notes["title"], "Launch plan");
    EXPECT_EQ(notes["names"], notes_value()["names"]);
    EXPECT_EQ(notes["actions"][0]["done"], true);
    EXPECT_EQ(notes["actions"][1]["task"], "Write the blog post");
    EXPECT_FALSE(notes["actions"][1].contains("done"));
    EXPECT_EQ(notes["sections"][0]["items"][0]["text"], "June launch in Lisboa for everyone");
    EXPECT_EQ(page["sections"][0]["items"][0]["text"], "June launch in Lisboa for everyone");
    EXPECT_EQ(vobi::load_prefs_without_key(folder.support()).words, (std::vector<std::string>{"Lisboa"}));

    // A Markdown whose title is empty keeps the title; one without notes is
    // refused and changes nothing.
    ok("save_notes_edit", {{"id", "m1"}, {"markdown", "## Decisions\n- Ship in July\n"}});
    EXPECT_EQ(meeting()["notes"]["title"], "Launch plan");
    EXPECT_EQ(meeting()["notes"]["decisions"], Json{"Ship in July"});
    const std::string before = meeting_bytes();
    const auto refused = cmd("save_notes_edit", {{"id", "m1"}, {"markdown", "\n  \n"}});
    EXPECT_NE(refused.exit_code, 0);
    EXPECT_NE(refused.err.find("empty notes"), std::string::npos) << refused.err;
    EXPECT_EQ(meeting_bytes(), before);
    const auto missing = cmd("save_notes_edit", {{"id", "m9"}, {"markdown", "# X\n"}});
    EXPECT_NE(missing.err.find("m9: not found"), std::string::npos) << missing.err;
}

// The editor's boxes decide which steps are done: a step ticked on the page
// and unticked in the editor, by "[ ]" or by taking the box away, is saved
// not done; a box ticked in the editor is saved done.
TEST_F(CallEdits, AStepUntickedInTheEditorStaysUnticked) {
    ok("tick_step", {{"id", "m1"}, {"index", 1}});
    ASSERT_EQ(meeting()["notes"]["actions"][1]["done"], true);
    std::string text = ok("notes_markdown", {{"id", "m1"}}).get<std::string>();
    const auto replace = [&](std::string_view from, std::string_view to) {
        const auto at = text.find(from);
        ASSERT_NE(at, std::string::npos) << from << " in " << text;
        text.replace(at, from.size(), to);
    };
    replace("- [x] [Speaker 1] | Book the venue", "- [ ] [Speaker 1] | Book the venue");
    replace("- [x] [Me] | Write the post", "- [Me] | Write the post");
    Json page = ok("save_notes_edit", {{"id", "m1"}, {"markdown", text}});
    Json actions = meeting()["notes"]["actions"];
    EXPECT_EQ(actions[0]["done"], false);
    EXPECT_EQ(actions[1]["done"], false);
    EXPECT_EQ(page["steps"][0]["done"], false);
    EXPECT_EQ(page["steps"][1]["done"], false);
    EXPECT_EQ(ok("notes_markdown", {{"id", "m1"}}).get<std::string>().find("[x]"), std::string::npos);

    // Ticked again in the editor: done.
    replace("- [Me] | Write the post", "- [x] [Me] | Write the post");
    page = ok("save_notes_edit", {{"id", "m1"}, {"markdown", text}});
    actions = meeting()["notes"]["actions"];
    EXPECT_EQ(actions[0]["done"], false);
    EXPECT_EQ(actions[1]["done"], true);
    EXPECT_EQ(page["steps"][1]["done"], true);
}

TEST_F(CallEdits, ASavedEditIsExportedIntoTheExportFolder) {
    const fs::path exports = home / "Exported notes";
    testkit::write_file(folder.support() / "settings.json", Json{{"exportFolder", "  " + exports.string() + " "}}.dump());
    ok("save_notes_edit", {{"id", "m1"}, {"markdown", "# Launch plan\n\n## Decisions\n- Ship in July\n"}});
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(exports)) files.push_back(entry.path());
    ASSERT_EQ(files.size(), 1U);
    EXPECT_EQ(files[0].extension(), ".md");
    EXPECT_NE(testkit::read_file(files[0]).find("Ship in July"), std::string::npos);

    // A folder of spaces only is no folder: nothing is written anywhere.
    fs::remove_all(exports);
    testkit::write_file(folder.support() / "settings.json", R"({"exportFolder":"   "})");
    ok("save_notes_edit", {{"id", "m1"}, {"markdown", "# Launch plan\n\n## Decisions\n- Ship in August\n"}});
    EXPECT_FALSE(fs::exists(exports));
    EXPECT_EQ(meeting()["notes"]["decisions"], Json{"Ship in August"});

    // A relative folder is no place the user chose: nothing is written, not
    // even below the window's working folder, and the edit is saved.
    const testkit::TempDir work;
    cwd = work.path();
    testkit::write_file(folder.support() / "settings.json", R"({"exportFolder":"rel-exports"})");
    ok("save_notes_edit", {{"id", "m1"}, {"markdown", "# Launch plan\n\n## Decisions\n- Ship in September\n"}});
    EXPECT_TRUE(fs::is_empty(work.path()));
    EXPECT_EQ(meeting()["notes"]["decisions"], Json{"Ship in September"});
}

TEST_F(CallEdits, NotesWrittenForACallWithoutNotes) {
    folder.meeting(meeting_value("m2", "2024-06-04T10:00:00Z", {{"status", "processing"}}));
    EXPECT_EQ(ok("notes_markdown", {{"id", "m2"}}), nullptr);
    const auto loaded = vobi::load_meeting(folder.support(), "m2");
    ASSERT_TRUE(loaded);
    ok("save_notes_edit", {{"id", "m2"}, {"markdown", "## Decisions\n- Hire two\n"}});
    const Json notes = folder.read_meeting("m2")["notes"];
    EXPECT_EQ(notes["title"], vobi::meeting_display_title(*loaded));
    EXPECT_EQ(notes["decisions"], Json{"Hire two"});
    EXPECT_FALSE(notes.contains("names"));
}

TEST_F(CallEdits, TheScratchpadKeepsItsSpacesAndBlankRemovesIt) {
    EXPECT_EQ(ok("save_scratchpad", {{"id", "m1"}, {"text", " a "}}), nullptr);
    EXPECT_EQ(meeting()["scratchpad"], " a ");
    ok("save_scratchpad", {{"id", "m1"}, {"text", "  \n"}});
    EXPECT_FALSE(meeting().contains("scratchpad"));
    EXPECT_NE(cmd("save_scratchpad", {{"id", "m7"}, {"text", "x"}}).err.find("m7: not found"), std::string::npos);
}

using engine_socket::listen_at;
using engine_socket::words_sent;

TEST_F(CallEdits, TryingAgainQueuesOnlyAFailedCallWithItsAudio) {
    const kit::process::UniqueFd server(listen_at(home / "run" / "vobi.sock"));
    folder.meeting(meeting_value("m3", "2024-06-04T10:00:00Z", {{"status", "failed"}, {"failure", "disk"}}));
    // Audio gone: stays failed, nothing sent.
    EXPECT_EQ(ok("try_again", {{"id", "m3"}}), nullptr);
    EXPECT_EQ(words_sent(server.get()), "");
    EXPECT_EQ(folder.read_meeting("m3")["status"], "failed");
    // A ready call: nothing either.
    testkit::write_file(folder.support() / "Meetings/m1/others.pcm", std::string(64, '\0'));
    EXPECT_EQ(ok("try_again", {{"id", "m1"}}), nullptr);
    EXPECT_EQ(words_sent(server.get()), "");

    testkit::write_file(folder.support() / "Meetings/m3/others.pcm", std::string(64, '\0'));
    const Json page = ok("try_again", {{"id", "m3"}});
    EXPECT_EQ(page["state"], "Writing the notes…");
    EXPECT_EQ(words_sent(server.get()), "pending\n");
    EXPECT_EQ(folder.read_meeting("m3")["status"], "processing");
    EXPECT_FALSE(folder.read_meeting("m3").contains("failure"));
}

TEST_F(CallEdits, TheBannerMarkerAndCopyWithoutAClipboard) {
    EXPECT_EQ(ok("dismiss_upgrade_banner", Json::object()), nullptr);
    EXPECT_EQ(ok("dismiss_upgrade_banner", Json::object()), nullptr);
    EXPECT_EQ(folder.bytes(".upgrade-nudge-dismissed"), "1\n");
    // Every clipboard tool refuses.
    for (const char* tool : {"wl-copy", "xclip", "xsel"}) tools.answer(tool, "", 1);
    EXPECT_EQ(ok("copy", {{"text", "hello"}}), false);
    tools.answer("xclip", "");
    EXPECT_EQ(ok("copy", {{"text", "hello"}}), true);
    EXPECT_EQ(tools.stdin_of("xclip"), "hello");
}

// An action the page sent that did not happen answers as it always has
// (null, false), and its reason is logged once.
TEST_F(CallEdits, AnActionThatDidNotHappenIsLoggedOnce) {
    for (const char* tool : {"wl-copy", "xclip", "xsel"}) tools.answer(tool, "", 1);
    const struct {
        const char* command;
        Json args;
        Json answer;
        const char* logged;
    } cases[] = {
        {"tick_step", {{"id", "m1"}, {"index", 2}}, nullptr, "command=tick_step failed=m1: no step 2 page=notes"},
        {"tick_step", {{"id", "gone"}, {"index", 0}}, nullptr, "command=tick_step failed=gone: not found page=notes"},
        {"leave_out", {{"id", "gone"}, {"out", true}}, nullptr, "command=leave_out failed=gone: not found page=notes"},
        {"call_agents_out", {{"id", "gone"}, {"out", true}}, nullptr,
         "command=call_agents_out failed=gone: not found page=notes"},
        {"copy", {{"text", "hello"}}, false,
         "command=copy failed=no clipboard tool (wl-copy, xclip, xsel) took the text page=notes"},
    };
    const fs::path log = folder.support() / "vobi.log";
    for (const auto& c : cases) {
        if (fs::exists(log)) fs::remove(log);
        EXPECT_EQ(ok(c.command, c.args), c.answer) << c.logged;
        const std::string text = fs::exists(log) ? testkit::read_file(log) : std::string();
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
        EXPECT_NE(text.find(std::string(" window ") + c.logged + "\n"), std::string::npos) << text;
    }
    // What did happen is not logged.
    fs::remove(log);
    ok("tick_step", {{"id", "m1"}, {"index", 0}});
    EXPECT_FALSE(fs::exists(log) && testkit::read_file(log).find(" window ") != std::string::npos);
}

// A writer that takes no lock replaces the meeting between the window's
// read and its write: the window reads again and makes its change on that
// writer's record.
bool save_unlocked(const fs::path& support, const vobi::Meeting& meeting) {
    auto text = vobi::meeting_text(meeting);
    return text && vobi::write_file_atomically(vobi::meeting_json_path(support, meeting.id), *text).has_value();
}

TEST(MeetingEdits, AChangeSavedMeanwhileIsKeptBeside) {
    testkit::TempDir dir;
    const fs::path support = dir.path();
    fs::create_directories(support / "Meetings" / "m1");
    testkit::write_file(support / "Meetings/m1/meeting.json",
                        meeting_value("m1", "2024-06-03T14:05:00Z", {{"status", "processing"}}).dump());
    std::vector<int> attempts;
    const auto edited = vobi::window::detail::edit_meeting_between(
        support, "m1",
        [](vobi::Meeting& m) {
            m.scratchpad = "my pad";
            return true;
        },
        [&](int attempt) {
            attempts.push_back(attempt);
            if (attempt > 0) return;
            // The whole record replaced, as the processing child saves it
            // (the lock is held here, so without it).
            vobi::Meeting engine = *vobi::load_meeting(support, "m1");
            engine.status = vobi::MeetingStatus::ready;
            engine.notes = vobi::Notes{.title = "From the engine"};
            ASSERT_TRUE(save_unlocked(support, engine));
        });
    ASSERT_TRUE(edited);
    EXPECT_EQ(attempts, (std::vector<int>{0, 1}));
    const Json saved = Json::parse(testkit::read_file(support / "Meetings/m1/meeting.json"));
    EXPECT_EQ(saved["scratchpad"], "my pad");
    EXPECT_EQ(saved["status"], "ready");
    EXPECT_EQ(saved["notes"]["title"], "From the engine");
    EXPECT_EQ(edited->notes->title, "From the engine");

    // A file that changes at every attempt is given up on, and the last
    // content written by the other writer stays.
    int writes = 0;
    const auto given_up = vobi::window::detail::edit_meeting_between(
        support, "m1", [](vobi::Meeting& m) { m.scratchpad = "never"; return true; },
        [&](int) {
            vobi::Meeting engine = *vobi::load_meeting(support, "m1");
            engine.you = "write " + std::to_string(++writes);
            ASSERT_TRUE(save_unlocked(support, engine));
        });
    ASSERT_FALSE(given_up);
    EXPECT_EQ(given_up.error().kind, vobi::MeetingEditError::Kind::save_failed);
    EXPECT_EQ(writes, vobi::window::detail::edit_attempts);
    const Json last = Json::parse(testkit::read_file(support / "Meetings/m1/meeting.json"));
    EXPECT_EQ(last["scratchpad"], "my pad");
    EXPECT_EQ(last["you"], "write " + std::to_string(writes));
}

}  // namespace
