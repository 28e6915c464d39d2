// Notices with buttons through notify-send: the call prompt's texts, the
// chosen button coming back, and the fall-back to the tray thread.
#include "vobi-app/engine/notifications.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "tray_test_kit.hpp"

namespace {

using namespace tray_test;
using vobi::CallApp;
using vobi::app::NotificationAction;
using vobi::app::NotificationRequest;
using vobi::app::Notify;
using vobi::app::RunEvent;
using vobi::app::TrayRequest;

const CallApp zoom{.name = "Zoom", .key = "us.zoom.Zoom", .exe = "/opt/zoom/zoom"};

// Both languages are loaded once, at the first call, and the references stay good for the whole
// run. A language other than "de" gets the English words.
const kit::words::Words& words(std::string_view language) {
    static const auto english = kit::words::load_words(kit::words::kProductSet, "en");
    static const auto german = kit::words::load_words(kit::words::kProductSet, "de");
    return language == "de" ? german : english;
}

// A prompt as the call-start policy sends it, with the channels it
// answers on; the request holds the only senders, so each channel closes
// when the notice's thread has ended.
struct Prompt {
    kit::audio::Receiver<RunEvent> events;
    kit::audio::Receiver<TrayRequest> tray;
    // Last, so that its thread is joined first.
    std::unique_ptr<vobi::app::NoticeThreads> threads = std::make_unique<vobi::app::NoticeThreads>();

    // Builds both channels, moves the senders into the request and gives the receivers to the
    // test. It returns while the notice is still waiting for its answer, so the test can press a
    // button or close it from this same thread.
    static Prompt show(std::string summary, std::string body) {
        auto [event_sender, event_receiver] = vobi::app::make_run_channel();
        auto [tray_sender, tray_receiver] = kit::audio::make_channel<TrayRequest>();
        auto threads = std::make_unique<vobi::app::NoticeThreads>();
        threads->show(NotificationRequest{
            .summary = std::move(summary),
            .body = std::move(body),
            .actions = {{vobi::app::NoticeAction::take, kit::words::translate(words("en"), "Take Notes")},
                        {vobi::app::NoticeAction::ignore, kit::words::translate(words("en"), "Not This One")}},
            .app = zoom,
            .timeout_ms = 10000,
            .events = std::move(event_sender),
            .tray = std::move(tray_sender),
        });
        return Prompt{
            .events = std::move(event_receiver), .tray = std::move(tray_receiver), .threads = std::move(threads)};
    }
    // The action that came back, if any, once the thread has ended.
    std::optional<NotificationAction> answer() {
        // Two reads: the first takes the answer, or gives none when the channel closes without
        // one. The second must find no further event and a closed channel; a channel still open
        // when the wait runs out fails the test, as does a second answer.
        auto event = events.recv_for(patience);
        EXPECT_TRUE(events.recv_for(patience) == std::nullopt && events.closed()) << "the thread did not end";
        if (!event) return std::nullopt;
        return std::get<NotificationAction>(*event);
    }
};

TEST(NoticeTexts, ThePromptAndTheAutoStartNoticeInTheUsersLanguage) {
    struct Case {
        const char* language;
        vobi::app::NoticeTexts prompt;
        vobi::app::NoticeTexts auto_start;
        const char* take;
        const char* not_this_one;
    };
    const Case cases[] = {
        {"en",
         {"A call on Zoom?", "Vobi can take notes"},
         {"Notes on Zoom", "Vobi started on its own"},
         "Take notes",
         "Not this one"},
        {"de",
         {"Ein Anruf am Zoom?", "Vobi kann Notizen machen"},
         {"Notizen zu Zoom", "Vobi wurde von selbst gestartet"},
         "Notizen machen",
         "Nicht dieser"},
    };
    for (const Case& c : cases) {
        const auto& w = words(c.language);
        const auto prompt = vobi::app::call_prompt_texts(w, "Zoom");
        const auto auto_start = vobi::app::auto_start_notice_texts(w, "Zoom");
        EXPECT_EQ(prompt.title, c.prompt.title);
        EXPECT_EQ(prompt.body, c.prompt.body);
        EXPECT_EQ(auto_start.title, c.auto_start.title);
        EXPECT_EQ(auto_start.body, c.auto_start.body);
        // The words are looked up by a key that differs from the shown text even in English: "Take
        // Notes" gives "Take notes".
        EXPECT_EQ(kit::words::translate(w, "Take Notes"), c.take);
        EXPECT_EQ(kit::words::translate(w, "Not This One"), c.not_this_one);
    }
}

TEST(ShowNotification, TheChosenButtonComesBackWithTheCallApp) {
    Peer peer({"notifications"});
    Prompt prompt = Prompt::show("A call on Zoom?", "Vobi can take notes");
    const json notice = peer.wait_event("notify");
    ASSERT_FALSE(notice.is_null());
    EXPECT_EQ(notice["app_name"], "Vobi");
    EXPECT_EQ(notice["app_icon"], "app.vobi.Vobi");
    EXPECT_EQ(notice["summary"], "A call on Zoom?");
    EXPECT_EQ(notice["body"], "Vobi can take notes");
    // One flat list of pairs, each button's key before its label; the key is what comes back when
    // it is pressed.
    EXPECT_EQ(notice["actions"], json({"take", "Take notes", "ignore", "Not this one"}));
    EXPECT_EQ(notice["expire_timeout"], 10000);
    peer.call({{"cmd", "invoke"}, {"id", notice["id"]}, {"action", "take"}});
    const auto answer = prompt.answer();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->action, "take");
    EXPECT_EQ(answer->app, zoom);
    // Shown with buttons: nothing went to the tray.
    EXPECT_EQ(prompt.tray.try_recv(), std::nullopt);
}

TEST(ShowNotification, ADismissedOrExpiredNoticeSendsNothing) {
    Peer peer({"notifications"});
    Prompt prompt = Prompt::show("A call on Zoom?", "Vobi can take notes");
    const json notice = peer.wait_event("notify");
    ASSERT_FALSE(notice.is_null());
    // Closed with no button pressed: the notice was shown, so it counts neither as an answer nor
    // as a failure that the tray must make good.
    peer.call({{"cmd", "close"}, {"id", notice["id"]}, {"reason", 1}});
    EXPECT_EQ(prompt.answer(), std::nullopt);
    // try_recv does not wait, so this comes after answer(), which returns once the thread has
    // ended and can send nothing more.
    EXPECT_EQ(prompt.tray.try_recv(), std::nullopt);
}

TEST(ShowNotification, ATitleThatBeginsWithADashIsShownAsText) {
    Peer peer({"notifications"});
    // A leading dash would make a command-line program read the text as an option; both texts have
    // one here.
    Prompt prompt = Prompt::show("-Zoom: a call?", "-Vobi can take notes");
    const json notice = peer.wait_event("notify");
    ASSERT_FALSE(notice.is_null());
    EXPECT_EQ(notice["summary"], "-Zoom: a call?");
    EXPECT_EQ(notice["body"], "-Vobi can take notes");
    EXPECT_EQ(notice["actions"], json({"take", "Take notes", "ignore", "Not this one"}));
    EXPECT_EQ(notice["expire_timeout"], 10000);
    peer.call({{"cmd", "invoke"}, {"id", notice["id"]}, {"action", "ignore"}});
    // A missing answer becomes an empty action, which is not "ignore", so the check fails without
    // reading an empty optional.
    EXPECT_EQ(prompt.answer().value_or(NotificationAction{}).action, "ignore");
}

TEST(ShowNotification, FallsBackToTheTrayWithoutButtonsWhenNotifySendCannotShowIt) {
    testkit::TempDir empty;
    struct Case {
        const char* why;
        std::optional<std::string> path;  // PATH for the run; none: as it is
        bool server;
    };
    const Case cases[] = {
        {"no notify-send on PATH", empty.path().string(), true},
        {"no notification server: notify-send fails", std::nullopt, false},
    };
    for (const Case& c : cases) {
        // In the first case the server runs, so the missing program is the sole cause of the
        // fall-back; in the second the program is looked for on the usual PATH and there is no
        // server.
        std::optional<Peer> peer;
        if (c.server) peer.emplace(std::vector<std::string>{"notifications"});
        // Put back at the end of each pass, so the empty PATH of the first case does not reach the
        // second.
        testkit::ScopedEnv env;
        if (c.path) env.set("PATH", *c.path);
        Prompt prompt = Prompt::show("A call on Zoom?", "Vobi can take notes");
        const auto request = prompt.tray.recv_for(patience);
        ASSERT_TRUE(request.has_value()) << c.why;
        const auto& notify = std::get<Notify>(*request);
        EXPECT_EQ(notify.summary, "A call on Zoom?") << c.why;
        EXPECT_EQ(notify.body, "Vobi can take notes") << c.why;
        EXPECT_EQ(notify.timeout_ms, 10000u) << c.why;
        // The fall-back is no answer: the thread ends and closes the channel with nothing sent on
        // it.
        EXPECT_EQ(prompt.answer(), std::nullopt) << c.why;
    }
}

// A notify-send of our own on PATH: it reports its arguments, prints
// `output` and exits with `status`.
void write_notify_send(const fs::path& folder, const fs::path& fifo, std::string_view output, int status) {
    const fs::path path = folder / "notify-send";
    std::ofstream out(path);
    // Each dump() writes a quoted and escaped literal that Python reads as the same text, so a
    // newline in the output stays an escape inside its line and does not break the script.
    out << "#!" << VOBI_PYTHON << "\n"
        << "import json, sys\n"
        << "with open(" << json(fifo.string()).dump() << ", 'a') as f:\n"
        << "    f.write(json.dumps(sys.argv[1:]) + '\\n')\n"
        << "sys.stdout.write(" << json(std::string(output)).dump() << ")\n"
        << "sys.exit(" << status << ")\n";
    // Closed before use: the text has to be on disk, and Linux refuses to run a file that is still
    // open for writing.
    out.close();
    fs::permissions(path, fs::perms::owner_all);
}

TEST(ShowNotification, RunsNotifySendWithItsArgumentsAndReadsTheTrimmedKey) {
    struct Case {
        const char* output;
        int status;
        std::optional<std::string> action;  // none: no answer
        bool fell_back;
    };
    const Case cases[] = {
        {"take\n", 0, "take", false},
        {"  ignore \r\n", 0, "ignore", false},
        {"\u00A0take\u2003\n", 0, "take", false},  // Unicode white space around it too
        {" \n\t", 0, std::nullopt, false},
        {"", 0, std::nullopt, false},
        {"take\n", 1, std::nullopt, true},  // a failed run is not an answer
    };
    for (const Case& c : cases) {
        testkit::TempDir folder;
        ReportFifo fifo(folder / "argv");
        write_notify_send(folder.path(), fifo.path(), c.output, c.status);
        testkit::ScopedEnv env;
        env.set("PATH", folder.path().string());
        Prompt prompt = Prompt::show("A call on Zoom?", "Vobi can take notes");
        // The whole command line, in order: each button is one key=label argument, and the title
        // and body come last.
        EXPECT_EQ(fifo.next(), json({"-a", "Vobi", "-i", "app.vobi.Vobi", "-t", "10000", "--action=take=Take notes",
                                     "--action=ignore=Not this one", "A call on Zoom?", "Vobi can take notes"}));
        const auto answer = prompt.answer();
        EXPECT_EQ(answer.has_value(), c.action.has_value()) << c.output;
        if (answer && c.action) {
            EXPECT_EQ(answer->action, *c.action);
        }
        // The last case prints a valid key but exits with 1: the key is thrown away and the notice
        // goes to the tray. An empty output with status 0 goes nowhere.
        EXPECT_EQ(prompt.tray.try_recv().has_value(), c.fell_back) << c.output;
    }
}

// The buttons' keys, given to notify-send and read back from it, are one
// table: only those words come back as an action.
TEST(NoticeActions, EachActionIsItsWordAndNoOtherWordIsAnAction) {
    using vobi::app::NoticeAction;
    const std::pair<NoticeAction, std::string_view> actions[] = {
        {NoticeAction::take, "take"}, {NoticeAction::stop, "stop"}, {NoticeAction::ignore, "ignore"}};
    for (const auto& [action, word] : actions) {
        EXPECT_EQ(vobi::app::notice_action_text(action), word);
        EXPECT_EQ(vobi::app::notice_action_of(word), action) << word;
    }
    // The lookup is exact: "Take" differs in case, and "take\n" still has its newline, since
    // trimming is done on the notify-send output before the lookup.
    for (const std::string_view other : {"", "Take", "quit", "take\n"}) {
        EXPECT_EQ(vobi::app::notice_action_of(other), std::nullopt) << other;
    }
}

// A prompt still on screen when the engine quits: its notify-send is ended
// and reaped, and nothing is answered or shown instead.
TEST(ShowNotification, StoppingEndsAPromptThatWaitsForItsAnswer) {
    testkit::TempDir folder;
    ReportFifo fifo(folder / "argv");
    const fs::path path = folder / "notify-send";
    {
        std::ofstream out(path);
        // Reports its pid and then waits for ever, so nothing but the stop can end it.
        out << "#!" << VOBI_PYTHON << "\n"
            << "import json, os, signal\n"
            << "with open(" << json(fifo.path().string()).dump() << ", 'a') as f:\n"
            << "    f.write(json.dumps(os.getpid()) + '\\n')\n"
            << "while True:\n"
            << "    signal.pause()\n";
    }
    fs::permissions(path, fs::perms::owner_all);
    testkit::ScopedEnv env;
    env.set("PATH", folder.path().string());
    Prompt prompt = Prompt::show("A call on Zoom?", "Vobi can take notes");
    // The pid arriving shows that the program is running; a stop before that would test something
    // else.
    const json pid = fifo.next();
    ASSERT_TRUE(pid.is_number());
    prompt.threads->stop_all();
    EXPECT_FALSE(fs::exists(fs::path("/proc") / std::to_string(pid.get<int>())));  // ended and reaped
    EXPECT_EQ(prompt.answer(), std::nullopt);
    // A run ended by the stop is not taken for a failed one, which would have sent the notice to
    // the tray.
    EXPECT_FALSE(prompt.tray.try_recv().has_value());
}

}  // namespace
