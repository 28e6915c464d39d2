// The share, print and export commands through the dispatcher, as the notes
// page and the Notes tab call them, on a real support folder, with stand-ins
// for the clipboard, the opener and the save dialogs first on PATH and a
// temporary folder of the test's own.
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <fstream>

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

#include <vobi-core/records/meeting_store.hpp>
#include <vobi-core/records/time_text.hpp>
#include <vobi-core/telemetry/queue.hpp>

#include "people_fixture.hpp"
#include "stand_ins.hpp"
#include "views_fixture.hpp"
#include "vobi-window/dispatcher.hpp"
#include "vobi-window/notes_export.hpp"
#include "vobi-window/share_chat.hpp"
#include "vobi-window/share_document.hpp"
#include "vobi-window/state.hpp"

using namespace vobi;
using namespace vobi::window;
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

constexpr double start = views_fixture::tuesday;

using views_fixture::turn;

Voice voice(std::string label, std::string name, std::string link) {
    Voice v;
    v.label = std::move(label);
    v.name = std::move(name);
    v.link = std::move(link);
    return v;
}

// Makes a call of 30 seconds in Slack, with notes and turns left out on request, so that each test
// can pair a status with what the call holds. The short length shows how minutes are rounded: "0
// min" in chat texts, "1 min" on the print sheet.
Meeting call_with(std::string id, MeetingStatus status, bool notes, bool turns) {
    Meeting m = views_fixture::meeting({.id = std::move(id), .status = status, .seconds = 30, .app = "Slack"});
    m.event = "Weekly";
    if (turns) m.turns = {turn("Me", 1, "Hello"), turn("Speaker 1", 5, "Fine")};
    // The first and third voice share one link, so these three people make two send entries. Only
    // Speaker 1 has a turn; the others must still be listed among the people.
    m.voices = {voice("Speaker 1", "Ana", "https://t.me/anna_b"), voice("Speaker 2", "Bo", "https://wa.me/4912345678"),
                voice("Speaker 3", "Ana two", "https://t.me/anna_b")};
    if (notes) {
        // Owners are stored as labels. In the texts "Speaker 1" becomes Ana through the voices,
        // and "Me" becomes Kim through the yourName setting.
        m.notes = Notes{.actions = {Action{.at = 5, .deadline = {}, .done = true, .owner = "Speaker 1", .task = "Send"},
                                    Action{.at = {}, .deadline = {}, .done = false, .owner = "Me", .task = "Call"}},
                        .decisions = {"Ship"},
                        .names = {},
                        .sections = {},
                        .summary = {"Budget agreed"},
                        .title = "Weekly"};
    }
    return m;
}

struct ShareCommands : testing::Test {
    testkit::TempDir support;
    testkit::TempDir home;
    testkit::TempDir temp;
    stand_in::Tools tools;
    testkit::ScopedEnv env;
    Vobi state;
    views_fixture::RecordingHost host;

    void SetUp() override {
        env.set("PATH", tools.path());
        env.set("HOME", home.path().string());
        // Only the path is set here; the folder itself is not made in SetUp.
        env.set("TMPDIR", (temp / "tmp").string());
        env.set("TZ", "UTC");
        env.set("KIT_SILENT", "1");
        // The C library reads TZ anew here. File names and the words for a call's start hold local
        // dates and times, so the expected texts depend on UTC.
        tzset();
        // Written before the diagnostics context is made from the same folder. Diagnostics are on
        // for the events that shares() reads, and yourName is what the texts show for "Me".
        testkit::write_file(support / "settings.json", R"({"shareDiagnostics":true,"yourName":"Kim"})");
        state.support = support.path();
        state.words = kit::words::load_words(kit::words::kProductSet, "en");
        state.clock = std::make_shared<SystemClock>();
        state.diagnostics.context = window_diagnostics_context(state.support, false);
        tools.answer("wl-copy", "");
        tools.answer("xdg-open", "");
        // The pipe has to stand before a command starts the opener. If it cannot be made, the
        // fatal failure in SetUp keeps the test's body from running.
        ASSERT_EQ(::mkfifo((tools.bin() / "xdg-open.fifo").c_str(), 0600), 0);
    }
    void TearDown() override { tzset(); }

    // The assertion leaves only this helper: a call that cannot be stored fails the test, but the
    // lines after add() still run.
    void add(const Meeting& m) { ASSERT_TRUE(create_meeting(support.path(), m).has_value()) << m.id; }

    // The label names the window the command comes from; the host records it when that window is
    // asked to print.
    CommandReply call(std::string_view name, const Json& args, std::string label = "notes") {
        return views_fixture::dispatched(state, host, name, args.dump(), std::move(label));
    }
    // For commands that must not fail: an error is reported with the arguments and gives a null
    // value. A command that answers false or null has still succeeded, so refusals reported as
    // errors are tested with call() instead.
    Json ok(std::string_view name, const Json& args) {
        const CommandReply reply = call(name, args);
        EXPECT_TRUE(reply.has_value()) << name << " " << args.dump() << ": " << reply.error();
        return reply ? Json::parse(*reply) : Json();
    }
    // The one line the opener logs; it is not waited for, so the line comes
    // through a pipe.
    std::string opened() const { return tools.piped_line("xdg-open"); }
    // The ways of the note_shared events queued so far.
    std::vector<std::string> shares() const {
        // Gives one entry for each way found, in the order of the queue. The way is looked for in
        // the row's whole text, with its quotation marks: without them "share" would also be found
        // in "note_shared".
        std::vector<std::string> ways;
        for (const auto& row : read_telemetry_queue(support.path()).rows) {
            if (row.row.value("event", "") != "note_shared") continue;
            const std::string text = row.row.dump();
            for (const char* way : {"copy", "send", "share"}) {
                if (text.find(std::string("\"") + way + "\"") != std::string::npos) ways.emplace_back(way);
            }
        }
        return ways;
    }
    // Builds the expected document from the call as it is stored, not from the test's own copy.
    // The call must have been added first, as the loaded value is used without a check.
    NotesDocument document(std::string_view id, std::string_view date) const {
        return share_document_for_call(state, *load_meeting_with_turns(support.path(), id), date);
    }
};

// The status decides before the content does. A ready call with notes gives a message or Markdown;
// ready or failed without notes gives only its transcript lines, and nothing as a chat message. A
// call still recording or processing gives null even when notes are there.
TEST_F(ShareCommands, ShareTextGivesTheTextOfTheCallsStateOrNull) {
    add(call_with("ready", MeetingStatus::ready, true, true));
    add(call_with("bare", MeetingStatus::ready, false, true));
    add(call_with("failed", MeetingStatus::failed, false, true));
    add(call_with("silent", MeetingStatus::failed, false, false));
    add(call_with("writing", MeetingStatus::processing, true, true));
    add(call_with("taking", MeetingStatus::recording, false, true));
    const std::string lines = "[0:01] Kim: Hello\n\n[0:05] Ana: Fine\n";
    const std::string slack =
        "Weekly\nTue 5 \u00b7 0 min\n\n\U0001F4DD Summary\n\u2022 Budget agreed\n\n\u2705 Decisions\n\u2022 Ship\n\n"
        "\U0001F449 Next steps\n\u2022 \u2713 Send (Ana)\n\u2022 Call (Kim)";
    struct Case {
        std::string id;
        bool chat;
        Json app;
        Json want;
    };
    // A null app is left out of the arguments, which selects the app the call was held in. 1 is
    // WhatsApp, 4 is plain text, and 5 is past the last app and gives null. An id with a path in
    // it is answered like one that does not exist.
    const Case cases[] = {
        {"ready", true, nullptr, slack},  // the call's own app
        {"ready", true, 1, chat_message_for_call(document("ready", "Tue 5"), state.words, ChatTarget::whatsapp)},
        {"ready", true, 4, chat_message_for_call(document("ready", "Tue 5"), state.words, ChatTarget::plain)},
        {"ready", true, 5, nullptr},
        {"ready", false, nullptr, document_markdown(document("ready", "Tue 5"), state.words, true)},
        {"bare", true, nullptr, nullptr},
        {"bare", false, nullptr, lines},
        {"failed", false, nullptr, lines},
        {"failed", true, nullptr, nullptr},
        {"silent", false, nullptr, nullptr},
        {"writing", false, nullptr, nullptr},
        {"writing", true, 0, nullptr},
        {"taking", false, nullptr, nullptr},
        {"gone", false, nullptr, nullptr},
        {"../ready", false, nullptr, nullptr},
    };
    std::size_t copies = 0;
    for (const Case& c : cases) {
        Json args = {{"id", c.id}, {"date", "Tue 5"}, {"chat", c.chat}};
        if (!c.app.is_null()) args["app"] = c.app;
        EXPECT_EQ(ok("share_text", args), c.want) << args.dump();
        // Six of the cases give a text, and each of them must queue one "copy"; a null answer
        // queues nothing.
        if (!c.want.is_null()) ++copies;
    }
    EXPECT_EQ(shares(), std::vector<std::string>(copies, "copy"));
    // The Markdown with its transcript, the user's name for "Me".
    EXPECT_EQ(ok("share_text", {{"id", "ready"}, {"date", "Tue 5"}, {"chat", false}}),
              "# Weekly\n\nTue 5 \u00b7 0 min \u00b7 Slack\nKim, [Ana](https://t.me/anna_b), "
              "[Bo](https://wa.me/4912345678), [Ana two](https://t.me/anna_b)\n\n## Summary\n- Budget agreed\n\n"
              "## Decisions\n- Ship\n\n## Next steps\n- [x] Send (Ana)\n- [ ] Call (Kim)\n\n## Transcript\n\n"
              "**Kim** 0:01  \nHello\n\n**Ana** 0:05  \nFine\n");
}

TEST_F(ShareCommands, SendShareCopiesTheMessageAndOpensThePersonsWebLink) {
    add(call_with("ready", MeetingStatus::ready, true, true));
    const NotesDocument d = document("ready", "Tue 5");
    const auto targets = chat_send_targets(d, state.words);
    // The index sent below counts these entries, not the call's voices: 0 is Ana, 1 is Bo, and 2
    // is already past the end although the call has three voices.
    ASSERT_EQ(targets.size(), 2u);  // Ana's link once, Bo's

    EXPECT_EQ(ok("send_share", {{"id", "ready"}, {"date", "Tue 5"}, {"index", 1}}), true);
    // The last link of an entry is the web link, not the one with the app's own scheme.
    EXPECT_EQ(opened(), "xdg-open [" + targets[1].links.back() + "]");
    // The start of "*Weekly*", a line feed and "_Tue 5", encoded: the stars become %2A, the line
    // feed %0A and the space %20, while the underscore stays.
    EXPECT_TRUE(targets[1].links.back().starts_with("https://wa.me/4912345678?text=%2AWeekly%2A%0A_Tue%205"));
    EXPECT_EQ(tools.stdin_of("wl-copy"), chat_message_for_call(d, state.words, ChatTarget::whatsapp));
    EXPECT_EQ(shares(), std::vector<std::string>{"send"});

    // An index past the entries, or a call that is not there: nothing is sent.
    EXPECT_EQ(ok("send_share", {{"id", "ready"}, {"date", "Tue 5"}, {"index", 2}}), false);
    EXPECT_EQ(ok("send_share", {{"id", "gone"}, {"date", "Tue 5"}, {"index", 0}}), false);
    // Still the one run from the first send, so neither refused call reached the opener.
    EXPECT_EQ(tools.runs("xdg-open").size(), 1u);

    // The call page offers the same entries.
    const Json page = ok("call", {{"id", "ready"}});
    // The page lists the entries in the order that send_share's index counts them; another order
    // would send the notes to the wrong person.
    EXPECT_EQ(page["buttons"]["share"]["drafts"], (Json{"Send to Ana on Telegram", "Send to Bo on WhatsApp"}));

    // Without an opener the text is still on the clipboard, and the answer is false.
    if (fs::exists("/usr/bin/xdg-open")) GTEST_SKIP() << "the system's xdg-open would open the link";
    fs::remove(tools.bin() / "xdg-open");
    // The text copied by the first send is removed, so what is read below can only come from this
    // one.
    fs::remove(tools.bin() / "wl-copy.stdin");
    EXPECT_EQ(ok("send_share", {{"id", "ready"}, {"date", "Tue 5"}, {"index", 0}}), false);
    EXPECT_EQ(tools.stdin_of("wl-copy"), chat_message_for_call(d, state.words, ChatTarget::telegram));
    // The copy alone does not count as a share: with no link opened, no second event is queued.
    EXPECT_EQ(shares(), std::vector<std::string>{"send"});
}

TEST_F(ShareCommands, SaveShareWritesWhereTheDialogSays) {
    add(call_with("ready", MeetingStatus::ready, true, true));
    // Both dialogs must be offered this path: the title and the call's day, in the home folder.
    const std::string proposed = (home / "Weekly - 2024-03-05.md").string();
    const std::string without = document_markdown(document("ready", "Tue 5"), state.words, false);
    struct Case {
        std::string zenity;  // its answer; empty: the user cancelled
        std::string kdialog;
        std::string file;  // what is written, relative to home; empty: nothing
    };
    // ".md" is added unless the name already ends in it, in capitals or not; another ending is
    // kept and not replaced, so "plan.txt" becomes "plan.txt.md". In the last two cases zenity
    // gives nothing and kdialog is asked; when that gives nothing either, the command answers
    // false.
    const Case cases[] = {
        {"notes\n", "", "notes.md"},
        {"keep.MD", "", "keep.MD"},
        {"plan.txt", "", "plan.txt.md"},
        {"", "from-kde", "from-kde.md"},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        // The answer is trimmed of white space.
        tools.answer("zenity", c.zenity.empty() ? "" : "  " + (home / c.zenity).string() + " \n", c.zenity.empty() ? 1 : 0);
        // An answer of white space only counts as none, although the dialog ended without an
        // error.
        tools.answer("kdialog", c.kdialog.empty() ? " \n" : (home / c.kdialog).string());
        // The log is removed each time round, so the count below is of this case alone.
        fs::remove(tools.bin() / "kdialog.log");
        const bool written = !c.file.empty();
        EXPECT_EQ(ok("save_share", {{"id", "ready"}, {"date", "Tue 5"}, {"transcript", false}}), written) << c.file;
        if (written) {
            EXPECT_EQ(testkit::read_file(home / c.file), without) << c.file;
            fs::remove(home / c.file);
        }
        // kdialog only after zenity gave nothing.
        EXPECT_EQ(tools.runs("kdialog").size(), c.zenity.empty() ? 1u : 0u) << c.file;
    }
    EXPECT_EQ(tools.runs("zenity").back(), "zenity [--file-selection] [--save] [--confirm-overwrite] [--filename=" +
                                               proposed + "] [--file-filter=Markdown | *.md]");
    EXPECT_EQ(tools.runs("kdialog").back(), "kdialog [--getsavefilename] [" + proposed + "] [*.md | Markdown]");
    // Four of the five cases wrote a file; the cancelled one queues no event.
    EXPECT_EQ(shares(), std::vector<std::string>(4, "share"));
    // Each saved file was removed in the loop, so an empty home shows that no temporary file or
    // wrongly named copy was left.
    EXPECT_EQ(fs::directory_iterator(home.path()) == fs::directory_iterator(), true);
    // With the transcript, asked for.
    tools.answer("zenity", (home / "full.md").string());
    EXPECT_EQ(ok("save_share", {{"id", "ready"}, {"date", "Tue 5"}, {"transcript", true}}), true);
    EXPECT_EQ(testkit::read_file(home / "full.md"), document_markdown(document("ready", "Tue 5"), state.words, true));
    // zenity would still answer with a path here, so the false comes from the missing call.
    EXPECT_EQ(ok("save_share", {{"id", "gone"}, {"date", "Tue 5"}, {"transcript", true}}), false);
}

// A symbolic link chosen in the dialog stays; the file it points at (through
// other links, relative or absolute, or not there yet) is the one written.
TEST_F(ShareCommands, SaveShareThroughALinkReplacesItsTargetAndKeepsTheLink) {
    add(call_with("ready", MeetingStatus::ready, true, true));
    const std::string markdown = document_markdown(document("ready", "Tue 5"), state.words, false);
    const fs::path docs = temp / "docs";
    const fs::path other = temp / "other";
    fs::create_directories(docs);
    fs::create_directories(other);
    const fs::path chosen = docs / "notes.md";
    // Each case lists its links in the order they are followed, with the exact text each holds,
    // and the one file that should be written at the end of them.
    struct Case {
        std::string what;
        std::vector<std::pair<fs::path, fs::path>> links;  // link, what it holds
        fs::path target;                                    // the file written
        bool existed;
    };
    // A relative link counts from the folder the link is in, not from the working folder:
    // "../other/b.md" inside docs leads to other/b.md. In the chain, second.md is a link itself
    // and must be followed as well.
    const Case cases[] = {
        {"beside it", {{chosen, "a.md"}}, docs / "a.md", true},
        {"relative, elsewhere", {{chosen, "../other/b.md"}}, other / "b.md", true},
        {"absolute", {{chosen, other / "c.md"}}, other / "c.md", true},
        {"dangling", {{chosen, other / "new.md"}}, other / "new.md", false},
        {"a chain", {{chosen, "second.md"}, {docs / "second.md", "../other/d.md"}}, other / "d.md", true},
    };
    for (const Case& c : cases) {
        // The old text shows that an existing target is replaced; the dangling case starts without
        // one and needs the file made.
        if (c.existed) testkit::write_file(c.target, "old");
        for (const auto& [link, to] : c.links) ASSERT_EQ(::symlink(to.c_str(), link.c_str()), 0) << c.what;
        tools.answer("zenity", chosen.string());
        EXPECT_EQ(ok("save_share", {{"id", "ready"}, {"date", "Tue 5"}, {"transcript", false}}), true) << c.what;
        EXPECT_EQ(testkit::read_file(c.target), markdown) << c.what;
        for (const auto& [link, to] : c.links) {
            EXPECT_TRUE(fs::is_symlink(link)) << c.what;
            // The link must hold the same text as before, so a relative one has not been turned
            // into an absolute path.
            EXPECT_EQ(fs::read_symlink(link), to) << c.what;
            fs::remove(link);
        }
        fs::remove(c.target);
        // Nothing else was made, no temporary file left.
        for (const fs::path& folder : {docs, other})
            EXPECT_EQ(fs::directory_iterator(folder) == fs::directory_iterator(), true) << c.what;
    }
    // A loop of links writes nothing and says so.
    ASSERT_EQ(::symlink((docs / "b.md").c_str(), chosen.c_str()), 0);
    ASSERT_EQ(::symlink(chosen.c_str(), (docs / "b.md").c_str()), 0);
    tools.answer("zenity", chosen.string());
    EXPECT_EQ(ok("save_share", {{"id", "ready"}, {"date", "Tue 5"}, {"transcript", false}}), false);
    EXPECT_TRUE(fs::is_symlink(chosen));
    EXPECT_TRUE(fs::is_symlink(docs / "b.md"));
    // One event for each of the five cases; the loop adds none.
    EXPECT_EQ(shares(), std::vector<std::string>(5, "share"));
}

// A file saved over keeps its permission bits, chosen itself or through a
// link: a private file stays private whatever the umask gives a new one.
TEST_F(ShareCommands, SaveShareOverAFileKeepsItsPermissions) {
    add(call_with("ready", MeetingStatus::ready, true, true));
    const std::string markdown = document_markdown(document("ready", "Tue 5"), state.words, false);
    // Under this mask a new file asked for with 0666 would get 0644. That differs from both 0600
    // and 0640, so each case would notice a file replaced without its old bits.
    const mode_t old_mask = ::umask(022);
    struct Case {
        std::string what;
        bool through_link;
        mode_t before;
    };
    const Case cases[] = {
        {"private, chosen", false, 0600},
        {"private, through a link", true, 0600},
        {"group-readable, through a link", true, 0640},
    };
    for (const Case& c : cases) {
        const fs::path target = home / "target.md";
        // Without a link the dialog names the file itself, so both paths are the same.
        const fs::path chosen = c.through_link ? home / "chosen.md" : target;
        testkit::write_file(target, "old");
        // Set with chmod after writing, as the mode a file is created with is cut down by the
        // umask.
        ASSERT_EQ(::chmod(target.c_str(), c.before), 0);
        if (c.through_link) {
            ASSERT_EQ(::symlink(target.c_str(), chosen.c_str()), 0);
        }
        tools.answer("zenity", chosen.string());
        EXPECT_EQ(ok("save_share", {{"id", "ready"}, {"date", "Tue 5"}, {"transcript", false}}), true) << c.what;
        EXPECT_EQ(testkit::read_file(target), markdown) << c.what;
        struct stat st {};
        ASSERT_EQ(::stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.before) << c.what;
        // The link goes first. Where both names are one path, the second remove finds nothing,
        // which is not an error.
        fs::remove(chosen);
        fs::remove(target);
    }
    ::umask(old_mask);
}

TEST_F(ShareCommands, PrintSheetOfACallShorterThanAMinute) {
    add(call_with("ready", MeetingStatus::ready, true, true));
    add(call_with("bare", MeetingStatus::ready, false, true));
    // Compared as raw text and not as parsed JSON, so the order of the keys and the way numbers
    // are written are fixed too. Ana has a colour number while the user's own step and turn have
    // null. People who never spoke are listed as well.
    EXPECT_EQ(call("print_sheet", {{"id", "ready"}, {"transcript", true}}).value_or(""),
              R"({"title":"Weekly","at":1709651220.0,"minutes":"1 min","people":["Kim","Ana","Bo","Ana two"],)"
              R"("with":"With %@","summary_title":"Summary","summary":["Budget agreed"],"decisions_title":"Decisions",)"
              R"("decisions":["Ship"],"steps_title":"Next steps","steps":[{"task":"Send","owner":"Ana","colour":0,)"
              R"("done":true},{"task":"Call","owner":"Kim","colour":null,"done":false}],"transcript_title":"Transcript",)"
              R"("transcript":[{"name":"Kim","colour":null,"clock":"0:01","text":"Hello"},{"name":"Ana","colour":0,)"
              R"("clock":"0:05","text":"Fine"}],"footer":"Notes by Vobi","paper":[595.28,841.89],"hour12":false})");
    // Leaving the transcript out gives an empty list, not a missing key, so the page can read the
    // same fields either way.
    const Json without = ok("print_sheet", {{"id", "ready"}, {"transcript", false}});
    EXPECT_EQ(without["transcript"], Json::array());
    const Json bare = ok("print_sheet", {{"id", "bare"}, {"transcript", true}});
    // A call without notes still has a sheet: empty lists for the summary and steps, with the
    // transcript's two turns.
    EXPECT_EQ(bare["summary"], Json::array());
    EXPECT_EQ(bare["steps"], Json::array());
    EXPECT_EQ(bare["transcript"].size(), 2u);
    EXPECT_EQ(ok("print_sheet", {{"id", "gone"}, {"transcript", true}}), nullptr);
    // Making the sheet is not yet sharing; the event comes from the commands that save or send.
    EXPECT_TRUE(shares().empty());
}

TEST_F(ShareCommands, SavePdfAsksTheCallingWindowToPrint) {
    add(call_with("ready", MeetingStatus::ready, true, true));
    // The call is looked up before the window is asked, so an unknown id never opens a print
    // dialog.
    EXPECT_EQ(ok("save_pdf", {{"id", "gone"}}), false);
    EXPECT_TRUE(host.printed.empty());
    EXPECT_EQ(ok("save_pdf", {{"id", "ready"}}), true);
    // "notes" is the label that call() gives as the calling window, so the print goes back to the
    // window that asked.
    EXPECT_EQ(host.printed, std::vector<std::string>{"notes"});
    // The dialog offers the call's title and day as the PDF's name.
    EXPECT_EQ(host.offered, std::vector<std::string>{"Weekly - 2024-03-05.pdf"});
    // A window that does not take the print makes the command answer false, and the single event
    // below is still the one from before.
    host.takes_print = false;
    EXPECT_EQ(ok("save_pdf", {{"id", "ready"}}), false);
    EXPECT_EQ(shares(), std::vector<std::string>{"share"});
}

TEST_F(ShareCommands, ShareFileMakesAPrivateFolderForEachShare) {
    add(call_with("ready", MeetingStatus::ready, true, true));
    const fs::path share = temp / "tmp" / "Vobi Share";
    const Json args = {{"id", "ready"}, {"date", "Tue 5"}, {"transcript", false}, {"pdf", false}};
    EXPECT_EQ(ok("share_file", args), true);
    // The line is read before the next share, so each of the two runs of the opener is matched
    // with its own folder.
    const std::string first = opened();
    EXPECT_EQ(ok("share_file", args), true);
    const std::string second = opened();
    EXPECT_NE(first, second);
    std::vector<fs::path> folders{fs::directory_iterator(share), fs::directory_iterator()};
    // A directory is listed in no fixed order. Once sorted, the first share's folder must come
    // first, so the folder names have to sort in the order of the shares.
    std::sort(folders.begin(), folders.end());
    ASSERT_EQ(folders.size(), 2u);
    EXPECT_EQ(first, "xdg-open [" + folders[0].string() + "]");
    EXPECT_EQ(second, "xdg-open [" + folders[1].string() + "]");
    // lstat looks at the entry itself, so a link in place of a folder or file would not pass with
    // the mode of what it points at.
    const auto mode = [](const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
        return st.st_mode & 07777;
    };
    // The shared parent, each folder in it and the file are all checked: 0700 for folders and 0600
    // for the file leave nothing to other users, whatever the umask is.
    EXPECT_EQ(mode(share), 0700u);
    for (const fs::path& folder : folders) {
        EXPECT_EQ(mode(folder), 0700u);
        const fs::path file = folder / "Weekly - 2024-03-05.md";
        EXPECT_EQ(mode(file), 0600u);
        EXPECT_EQ(testkit::read_file(file), document_markdown(document("ready", "Tue 5"), state.words, false));
    }
    EXPECT_EQ(shares(), (std::vector<std::string>{"share", "share"}));

    // A PDF: an empty folder of its own, the page printed, nothing opened.
    Json pdf = args;
    pdf["pdf"] = true;
    EXPECT_EQ(ok("share_file", pdf), true);
    EXPECT_EQ(host.printed, std::vector<std::string>{"notes"});
    EXPECT_EQ(host.offered, std::vector<std::string>{"Weekly - 2024-03-05.pdf"});
    // The third folder is the PDF's own, while the opener still has its two earlier runs.
    EXPECT_EQ(std::distance(fs::directory_iterator(share), fs::directory_iterator()), 3);
    EXPECT_EQ(tools.runs("xdg-open").size(), 2u);
    // An unknown call is refused before the window is asked, so the count of prints stays at one.
    EXPECT_EQ(ok("share_file", {{"id", "gone"}, {"date", ""}, {"transcript", false}, {"pdf", true}}), false);
    EXPECT_EQ(host.printed.size(), 1u);
}

TEST_F(ShareCommands, AShareFolderThatIsNotOursIsRefusedBeforeAnythingIsWrittenOrPrinted) {
    add(call_with("ready", MeetingStatus::ready, true, true));
    const fs::path tmp = temp / "tmp";
    const fs::path share = tmp / "Vobi Share";
    fs::create_directories(tmp);
    fs::create_directories(temp / "elsewhere");
    // The first case is set up here already, which is why its own step in the list does nothing.
    ASSERT_EQ(::symlink((temp / "elsewhere").c_str(), share.c_str()), 0);
    struct Planted {
        std::string what;
        std::function<void()> plant;
    };
    std::vector<Planted> planted = {
        {"a link to another folder", [] {}},
        {"a file", [&] {
             // Removes only the link; the folder it points at stays and must be found empty after
             // each case.
             fs::remove(share);
             testkit::write_file(share, "x");
         }},
    };
    // Only root may give a folder to another user, so this case is left out in an ordinary run.
    if (::geteuid() == 0) {
        planted.push_back({"another user's folder", [&] {
                               fs::remove(share);
                               fs::create_directory(share);
                               ASSERT_EQ(::chown(share.c_str(), 65534, 65534), 0);
                           }});
    }
    for (const Planted& p : planted) {
        p.plant();
        // A PDF is written later by the window, so its folder has to be checked before printing
        // just as for a file the command writes itself.
        for (const bool pdf : {false, true}) {
            const CommandReply reply =
                call("share_file", {{"id", "ready"}, {"date", "d"}, {"transcript", false}, {"pdf", pdf}});
            // The refusal is an error and not the false of an unknown call, and its text names the
            // folder so that the user can find it.
            ASSERT_FALSE(reply.has_value()) << p.what;
            EXPECT_NE(reply.error().find(share.string()), std::string::npos) << reply.error();
        }
        EXPECT_TRUE(fs::is_empty(temp / "elsewhere")) << p.what;
    }
    EXPECT_TRUE(host.printed.empty());
    EXPECT_TRUE(tools.runs("xdg-open").empty());
    EXPECT_TRUE(shares().empty());

    // Ours, but open to others (an older folder): closed to them and used.
    fs::remove(share);
    // The mode is set by a separate chmod, because the umask would take bits away from a folder
    // made with 0777.
    fs::create_directory(share);
    ::chmod(share.c_str(), 0777);
    EXPECT_EQ(ok("share_file", {{"id", "ready"}, {"date", "d"}, {"transcript", false}, {"pdf", true}}), true);
    struct stat st {};
    ASSERT_EQ(::stat(share.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(ShareCommands, TheExportFolderIsStoredTrimmedAndEveryCallWithNotesWrittenIntoIt) {
    // Neither folder exists yet: storing the path needs no folder, and the export makes both
    // levels.
    const fs::path folder = home / "Notes" / "Calls";
    // With no folder set the answer is a count of 0, not an error.
    EXPECT_EQ(ok("export_all_to_folder", Json::object()), 0);
    EXPECT_EQ(ok("set_export_folder", {{"folder", "  " + folder.string() + " \n"}}), folder.string());
    EXPECT_EQ(Json::parse(testkit::read_file(support / "settings.json"))["exportFolder"], folder.string());

    Meeting one = call_with("m1", MeetingStatus::ready, true, true);
    Meeting two = call_with("m2", MeetingStatus::ready, true, false);
    // The colon, slash and spaces cannot all go into the file's name as they are: small letters,
    // with each run of them as one hyphen, give "plan-q3-budget". The heading in the file keeps
    // the title unchanged.
    two.notes->title = "Plan: Q3 / Budget";
    // 86400 seconds are one day, so this file's name starts with 2024-03-06 and the other's with
    // 2024-03-05.
    two.started_at = time_from_seconds(start + 86400);
    Meeting none = call_with("m3", MeetingStatus::ready, false, true);
    add(one);
    add(two);
    add(none);
    // Three calls are stored, but the one without notes is neither written nor counted.
    EXPECT_EQ(ok("export_all_to_folder", Json::object()), 2);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"2024-03-05-weekly.md", "2024-03-06-plan-q3-budget.md"}));
    EXPECT_EQ(testkit::read_file(folder / "2024-03-05-weekly.md"),
              notes_markdown_document(*load_meeting(support.path(), "m1")));
    EXPECT_NE(testkit::read_file(folder / "2024-03-06-plan-q3-budget.md").find("# Plan: Q3 / Budget\n"),
              std::string::npos);

    // A folder that cannot be made: the system's error, naming it.
    testkit::write_file(home / "blocked", "");
    // "blocked" is a file, so no folder can be made under it. Storing such a path is accepted all
    // the same; the failure shows only when something is exported.
    EXPECT_EQ(ok("set_export_folder", {{"folder", (home / "blocked" / "in").string()}}),
              (home / "blocked" / "in").string());
    const CommandReply blocked = call("export_all_to_folder", Json::object());
    ASSERT_FALSE(blocked.has_value());
    EXPECT_NE(blocked.error().find((home / "blocked" / "in").string()), std::string::npos) << blocked.error();

    // A relative folder is refused and the stored one kept; blank clears it.
    const CommandReply relative = call("set_export_folder", {{"folder", "Notes"}});
    ASSERT_FALSE(relative.has_value());
    EXPECT_NE(relative.error().find("absolute"), std::string::npos) << relative.error();
    EXPECT_EQ(Json::parse(testkit::read_file(support / "settings.json"))["exportFolder"],
              (home / "blocked" / "in").string());
    EXPECT_EQ(ok("set_export_folder", {{"folder", " \t "}}), nullptr);
    // The key is taken out, not stored empty, and the check after it shows that the file's other
    // settings survive the rewrite.
    EXPECT_FALSE(Json::parse(testkit::read_file(support / "settings.json")).contains("exportFolder"));
    EXPECT_EQ(Json::parse(testkit::read_file(support / "settings.json"))["yourName"], "Kim");
    // A settings file that is there but does not read is not saved over.
    testkit::write_file(support / "settings.json", "{broken");
    // Writing a new file here would lose whatever the user had in the broken one, so the command
    // fails and the text stays byte for byte.
    EXPECT_FALSE(call("set_export_folder", {{"folder", folder.string()}}).has_value());
    EXPECT_EQ(testkit::read_file(support / "settings.json"), "{broken");
}

TEST_F(ShareCommands, AnEditedCallIsWrittenAgainIntoTheExportFolder) {
    add(call_with("m1", MeetingStatus::ready, true, true));
    // Sends the whole Markdown of the call, as an edit replaces the notes and does not add to
    // them; the later checks find only the newest decision.
    const auto edit = [&](const std::string& markdown) {
        return ok("save_notes_edit", {{"id", "m1"}, {"markdown", markdown}});
    };
    // No folder set: nothing is written anywhere.
    EXPECT_TRUE(edit("# Weekly\n\n## Decisions\n- Ship in May\n").is_object());
    const fs::path folder = home / "Exports";
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(ok("set_export_folder", {{"folder", folder.string()}}), folder.string());
    // The edit itself writes the file, without export_all_to_folder being called; the text must
    // match the call as it is stored after the edit.
    EXPECT_TRUE(edit("# Weekly\n\n## Decisions\n- Ship in July\n").is_object());
    const std::string written = testkit::read_file(folder / "2024-03-05-weekly.md");
    EXPECT_EQ(written, notes_markdown_document(*load_meeting(support.path(), "m1")));
    EXPECT_NE(written.find("- Ship in July\n"), std::string::npos) << written;
    // An export that fails leaves the edit saved.
    fs::remove_all(folder);
    // A file where the folder should be makes the export fail, while the edit must still answer
    // with an object and be stored.
    testkit::write_file(folder, "not a folder");
    EXPECT_TRUE(edit("# Weekly\n\n## Decisions\n- Ship in August\n").is_object());
    EXPECT_EQ(load_meeting(support.path(), "m1")->notes->decisions, std::vector<std::string>{"Ship in August"});
}

TEST_F(ShareCommands, SendNotesSendsThePersonsCallToTheirChatLink) {
    using namespace people_fixture;
    testkit::write_file(people_path(support.path()),
                        people_json_text({person("P-ANA", "Ana", 10, {"https://t.me/anna_b", "mailto:ana@x.org"}),
                                          person("P-BO", "Bo", 5)}));
    Meeting m = call_with("m1", MeetingStatus::ready, true, true);
    // Ties the call to the person by id. Without it the link alone would not lead from P-ANA to a
    // call whose notes can be sent.
    m.voices->front().person = "P-ANA";
    add(m);
    // The address is given with its host in capitals and still matches the person's stored link;
    // the link opened below has it in small letters.
    EXPECT_EQ(ok("send_notes", {{"id", "P-ANA"}, {"url", "https://T.ME/anna_b"}, {"from", nullptr}, {"date", "Tue 5"}}),
              true);
    NotesDocument d = document("m1", "Tue 5");
    const std::string message = chat_message_for_call(d, state.words, ChatTarget::telegram);
    EXPECT_EQ(opened(), "xdg-open [https://t.me/anna_b?text=" + url_encode_component(message) + "]");
    // The clipboard gets the message as it is, the link the same message encoded.
    EXPECT_EQ(tools.stdin_of("wl-copy"), message);
    EXPECT_EQ(shares(), std::vector<std::string>{"send"});

    // Without a date, the call's start in the window's words.
    EXPECT_EQ(ok("send_notes", {{"id", "P-ANA"}, {"url", "https://t.me/anna_b"}}), true);
    const std::string dated = opened();
    // The start is 15:07 in UTC, the zone set in SetUp, and the 30 seconds count as 0 minutes.
    EXPECT_NE(dated.find(url_encode_component("Tue, Mar 5 at 15:07 \u00b7 0 min")), std::string::npos) << dated;

    struct Case {
        std::string id;
        std::string url;
    };
    // In turn: an address of hers that is no chat link, a chat link that is not among hers, a
    // person without that link, and an id nobody has. Each answers false, and the opener's count
    // stays at the two sends above.
    for (const Case& c : {Case{"P-ANA", "mailto:ana@x.org"}, Case{"P-ANA", "https://t.me/someone"},
                          Case{"P-BO", "https://t.me/anna_b"}, Case{"P-NOBODY", "https://t.me/anna_b"}}) {
        EXPECT_EQ(ok("send_notes", {{"id", c.id}, {"url", c.url}}), false) << c.id << " " << c.url;
    }
    EXPECT_EQ(tools.runs("xdg-open").size(), 2u);
}

}  // namespace
