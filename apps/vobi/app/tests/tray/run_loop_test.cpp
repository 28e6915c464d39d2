// The run loop on a real run state: what each event changes, what the user
// is told, and the tray refresh after every event.
#include "vobi-app/engine/run_loop.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <vobi-core/agents/grants.hpp>
#include <vobi-core/records/meeting_store.hpp>
#include <vobi-core/records/meeting_utils.hpp>
#include <vobi-core/records/prefs.hpp>
#include <vobi-diagnostics/curl_upload.hpp>

#include "tray_test_kit.hpp"
#include "vobi-app/engine/call_policy.hpp"
#include "vobi-app/tray/tray_icon.hpp"

namespace {

using namespace tray_test;
using namespace vobi::app;
using vobi::CallApp;

const CallApp zoom{.name = "Zoom", .key = "us.zoom.Zoom", .exe = std::nullopt};

// Keeps the model store inside the test's support folder, so readiness depends on what the test
// itself puts on disk; at the start there are no models.
vobi::AppModels models_in(const fs::path& support) {
    return vobi::AppModels{.support = support,
                           .dirs = kit::fetch::model_store_root(support / "Models"),
                           .clock = std::make_shared<const vobi::SystemClock>()};
}

std::unique_ptr<vobi::DiagnosticsHandle> quiet_diagnostics(const fs::path& support) {
    // A test context: the queue takes no rows from it, so nothing uploads.
    const auto context = vobi::make_diagnostics_context(support, "0.2.5", vobi::DiagnosticsMode::test);
    return vobi::start_diagnostics_pump(
        context, std::make_shared<const vobi::SystemClock>(), vobi::init_crash_reporting(context, std::nullopt),
        std::make_shared<const vobi::TelemetryTransport>(vobi::make_test_events_transport("http://127.0.0.1:9")));
}

// A run state in a support folder of its own, its tray requests on
// `tray_requests`, stand-ins for the sibling programs on PATH.
class RunLoop : public ::testing::Test {
protected:
    // The order of the members matters. The state and the tray handle take copies of the senders,
    // so the channels come before them; and the state is destroyed before the fifo and the folder,
    // which its child processes may still use.
    testkit::TempDir root;
    testkit::ScopedEnv env;
    ReportFifo reports{root / "reports"};
    std::pair<RunSender, RunReceiver> channel = make_run_channel();
    std::pair<TraySender, TrayReceiver> tray_channel = kit::audio::make_channel<TrayRequest>();
    RunState state{
        .events = channel.first,
        .paths = models_in(root / "support"),
        .words = kit::words::load_words(kit::words::kProductSet, "en"),
        .diagnostics = quiet_diagnostics(root / "support"),
        .update_config = {},
    };
    // No tray service: requests stay in the channel until a test reads them.
    TrayHandle tray{.requests = tray_channel.first, .service = std::nullopt};
    TrayReceiver& tray_requests = tray_channel.second;

    void SetUp() override {
        fs::create_directories(root / "path");
        fs::create_directories(state.paths.support);
        // The window ends by itself, while the agent server stays until TERM, so a test can send a
        // second request while it runs.
        write_stand_in(root / "path/vobi-window", reports.path(), "path", Ends::at_once);
        write_stand_in(root / "path/vobi", reports.path(), "path", Ends::on_term);
        env.set("PATH", (root / "path").string());
        env.set("KIT_SILENT", "1");
    }

    // Handles one event as the loop does: the handler, then the refresh.
    LoopStep step(RunEvent event) {
        // Calls the handler directly: nothing goes through the run channel, so a test sees the
        // result of one event at a time, on its own thread.
        const LoopStep result = handle_run_event(state, tray, std::move(event));
        // The step that ends the loop gets no refresh, just as in run_event_loop.
        if (result == LoopStep::go_on) refresh_tray(state, tray);
        return result;
    }
    // The notices sent since the last call, the refreshes skipped.
    std::vector<Notify> notices() {
        std::vector<Notify> found;
        // Empties the queue: icons, tool tips and menus are dropped on the way. A last_tooltip()
        // call after this finds nothing until the next step.
        while (auto request = tray_requests.try_recv()) {
            if (auto* n = std::get_if<Notify>(&*request)) found.push_back(*n);
        }
        return found;
    }
    // The last tool tip sent since the last call.
    std::string last_tooltip() {
        // Also empties the queue, notices included. Each tool tip replaces the one before; with
        // none in the queue the result is empty text.
        std::string text;
        while (auto request = tray_requests.try_recv()) {
            if (auto* t = std::get_if<SetTooltip>(&*request)) text = t->text;
        }
        return text;
    }
    // Saved on disk and not in the state: the handler reads it again when an AgentsChanged event
    // comes.
    void set_agent_access(bool on) {
        vobi::AgentGrants grants = vobi::load_agent_grants(state.paths.support);
        grants.on = on;
        ASSERT_TRUE(vobi::save_agent_grants(state.paths.support, grants).has_value());
    }
    vobi::Meeting save_meeting(vobi::MeetingStatus status, bool with_turns) {
        vobi::Meeting meeting = vobi::new_meeting("Zoom", vobi::time_from_seconds(1714555800));
        meeting.status = status;
        if (with_turns) meeting.turns = std::vector<vobi::Turn>{vobi::Turn{}};
        // EXPECT and not ASSERT, since ASSERT returns without a value and this method has one to
        // give.
        EXPECT_TRUE(vobi::create_meeting(state.paths.support, meeting).has_value());
        return meeting;
    }
};

bool same(const Notify& a, const Notify& b) {
    return a.summary == b.summary && a.body == b.body && a.timeout_ms == b.timeout_ms;
}

// The loop runs on its own thread with three events sent to it: two that do nothing and a quit.
// Each of the first two must leave an icon, a tool tip and a menu, in that order, so six requests
// in all; the quit adds none. The state and the queue carry over to the second pass.
TEST_F(RunLoop, RefreshesIconToolTipAndMenuAfterEveryEventAndEndsOnEitherQuit) {
    for (RunEvent quit : {RunEvent(QuitRequested{}), RunEvent(TrayAction{.id = "quit"})}) {
        std::thread loop([&] { run_event_loop(state, tray, channel.second); });
        // An unknown row and an unknown button change nothing, yet refresh.
        ASSERT_TRUE(channel.first.send(TrayAction{.id = "nope"}));
        ASSERT_TRUE(channel.first.send(NotificationAction{.app = zoom, .action = "wave"}));
        ASSERT_TRUE(channel.first.send(std::move(quit)));
        // Joined before the queue is read, so the loop can add nothing while the requests are
        // counted.
        loop.join();
        for (int refresh = 0; refresh < 2; ++refresh) {
            auto icon = tray_requests.try_recv();
            ASSERT_TRUE(icon && std::holds_alternative<SetIcon>(*icon));
            EXPECT_EQ(std::get<SetIcon>(*icon).icon, draw_tray_icon(idle_mask));
            auto tooltip = tray_requests.try_recv();
            ASSERT_TRUE(tooltip && std::holds_alternative<SetTooltip>(*tooltip));
            EXPECT_EQ(std::get<SetTooltip>(*tooltip).text, "Vobi - Downloading the model, 0%");
            auto menu = tray_requests.try_recv();
            ASSERT_TRUE(menu && std::holds_alternative<SetMenu>(*menu));
            EXPECT_EQ(std::get<SetMenu>(*menu).rows.size(), 9u);
        }
        EXPECT_EQ(tray_requests.try_recv().has_value(), false) << "a refresh after the quit";
    }
}

TEST_F(RunLoop, AnEndedProcessingChildIsToldAsItsMeetingEnded) {
    const vobi::Meeting ready = save_meeting(vobi::MeetingStatus::ready, true);
    // Still marked as processing and without turns, as a child that died early leaves it.
    const vobi::Meeting unfinished = save_meeting(vobi::MeetingStatus::processing, false);
    struct Case {
        const char* why;
        ProcessEnded event;
        Notify notice;
        // In this table the ready meeting alone replaces the title of the last ready notes; the
        // others leave "Earlier call" in place.
        std::optional<std::string> title_after;
    };
    // The first two ids name no saved meeting, so the event decides: nothing_said gives "Nothing
    // said" although the exit code is 3, and code 1 without it gives "No notes". The third meeting
    // is on disk but unfinished, and its notice gives the reason; error_line goes to the log and
    // not to the user. The fourth ended with code 0 and has turns, so its title is shown.
    const Case cases[] = {
        {"nothing said",
         {.meeting_id = "gone", .error_line = "", .exited = true, .code = 3, .nothing_said = true},
         {.summary = "Nothing said", .body = "No one spoke, so nothing was kept", .timeout_ms = 5000},
         "Earlier call"},
        {"folder gone",
         {.meeting_id = "1714555800000-00000000", .error_line = "", .exited = true, .code = 1, .nothing_said = false},
         {.summary = "NO NOTES", .body = "No notes", .timeout_ms = 6000},
         "Earlier call"},
        {"the child died before saving",
         {.meeting_id = unfinished.id, .error_line = "boom", .exited = false, .code = 0, .nothing_said = false},
         {.summary = "NO NOTES", .body = "No notes: Vobi couldn't transcribe this call.", .timeout_ms = 6000},
         "Earlier call"},
        {"ready",
         {.meeting_id = ready.id, .error_line = "", .exited = true, .code = 0, .nothing_said = false},
         {.summary = "Notes ready", .body = vobi::meeting_display_title(ready), .timeout_ms = 6000},
         vobi::meeting_display_title(ready)},
    };
    for (const Case& c : cases) {
        // The state is shared by the cases, so the fields a case checks are set again before each
        // one.
        state.ready_notes_title = "Earlier call";
        state.running_job = c.event.meeting_id;
        state.models_ready = true;  // stale: no model is on disk
        step(c.event);
        const auto told = notices();
        ASSERT_EQ(told.size(), 1u) << c.why;
        EXPECT_TRUE(same(told[0], c.notice)) << c.why << ": " << told[0].summary << " / " << told[0].body;
        EXPECT_EQ(state.ready_notes_title, c.title_after) << c.why;
        EXPECT_FALSE(state.running_job.has_value()) << c.why;
        // The next job is tried with readiness read afresh, never the stale flag.
        EXPECT_FALSE(state.models_ready) << c.why;
    }
    // The unfinished meeting is marked failed on disk, with the child's line logged.
    EXPECT_EQ(vobi::load_meeting(state.paths.support, unfinished.id)->failure, "transcription");
    // The log line joins the child's own line and how it ended: exited was false, so it says
    // signal and the code of 0 is not used.
    const std::string log = testkit::read_file(state.paths.support / "vobi.log");
    EXPECT_NE(log.find(" notes detail=boom exit=signal failed=transcription\n"), std::string::npos) << log;
    // The ready notes show in the icon and the status line.
    EXPECT_EQ(tray_mask(state), notes_ready_mask);
    // The line puts the missing models before the ready notes, so the title shows there after
    // models_ready is set by hand below, though the icon already tells of it.
    EXPECT_EQ(tray_status(state), "Downloading the model, 0%");
    state.models_ready = true;
    EXPECT_EQ(tray_status(state), "Notes ready: " + vobi::meeting_display_title(ready));
    // Opening the notes clears them.
    step(OpenRequested{});
    EXPECT_FALSE(state.ready_notes_title.has_value());
    EXPECT_EQ(reports.next()["args"], json({"--notes"}));
}

TEST_F(RunLoop, UpdateChecksAndInstallsAreToldAsTheyEnd) {
    // Checks and installs are not run here; the events carry their results. The address is under a
    // reserved name that never resolves.
    const AvailableUpdate offered{
        .version = "9.9.9", .url = "https://example.invalid/v", .sha256 = "", .signature = ""};
    struct Case {
        const char* why;
        RunEvent event;
        // What the state knew before the event; an UpdateInstalled does not name a version, so its
        // notice takes it from here.
        std::optional<AvailableUpdate> known;
        std::vector<Notify> told;
        LoopStep step = LoopStep::go_on;
    };
    // A manual check gets a reply even when it finds nothing or fails, while a periodic one stays
    // silent then. With no update known the failed install has an empty version, which leaves two
    // spaces in its text. An install in place tells nothing and ends the loop.
    const Case cases[] = {
        {"a manual check finds nothing",
         UpdateChecked{.update = std::nullopt, .manual = true},
         std::nullopt,
         {{.summary = "Vobi", .body = "Vobi 0.2.5 is up to date", .timeout_ms = 4000}}},
        {"a periodic check finds nothing", UpdateChecked{.update = std::nullopt, .manual = false}, std::nullopt, {}},
        // A feed that could not be read says nothing about newer versions.
        {"a manual check cannot reach the feed",
         UpdateChecked{.update = std::nullopt, .manual = true, .failed = true},
         std::nullopt,
         {{.summary = "CAN'T CHECK", .body = "Can't check now, try later", .timeout_ms = 4000}}},
        {"a periodic check cannot reach the feed",
         UpdateChecked{.update = std::nullopt, .manual = false, .failed = true},
         std::nullopt,
         {}},
        {"a periodic check finds one",
         UpdateChecked{.update = offered, .manual = false},
         std::nullopt,
         {{.summary = "Vobi", .body = "Update to Vobi 9.9.9", .timeout_ms = 6000}}},
        {"an install failed with no update known",
         UpdateInstalled{.outcome = {.kind = InstallOutcome::Kind::failed, .text = "nope"}},
         std::nullopt,
         {{.summary = "Vobi", .body = "Vobi  did not install", .timeout_ms = 6000}}},
        {"the page was opened",
         UpdateInstalled{.outcome = {.kind = InstallOutcome::Kind::page_opened, .text = ""}},
         offered,
         {{.summary = "Vobi", .body = "Get Vobi 9.9.9 from vobi.example", .timeout_ms = 5000}}},
        {"installed in place",
         UpdateInstalled{.outcome = {.kind = InstallOutcome::Kind::installed, .text = ""}},
         offered,
         {},
         LoopStep::end},
    };
    for (const Case& c : cases) {
        state.available_update = c.known;
        // Set before each case, so that the check below sees an UpdateInstalled clear it.
        state.update_installing = true;
        EXPECT_EQ(step(c.event), c.step) << c.why;
        const auto told = notices();
        ASSERT_EQ(told.size(), c.told.size()) << c.why;
        for (std::size_t i = 0; i < told.size(); ++i) EXPECT_TRUE(same(told[i], c.told[i])) << c.why << told[i].body;
        if (std::holds_alternative<UpdateInstalled>(c.event)) {
            EXPECT_FALSE(state.update_installing) << c.why;
        }
    }
    // The last offer is kept, and the menu offers it.
    state.available_update = offered;
    // The update row is the seventh; std::get throws if a row of another kind stands there.
    EXPECT_EQ(std::get<TrayChoice>(tray_rows(state)[6]).label, "Update to Vobi 9.9.9");
    // While an install runs, picking the row again starts nothing.
    state.update_installing = true;
    step(TrayAction{.id = "update"});
    EXPECT_TRUE(notices().empty());
}

TEST_F(RunLoop, TheNotesModelDownloadIsPublishedForTheWindow) {
    const fs::path file = state.paths.support / "notes-download.json";
    step(DownloadProgress{.share = 0.25, .model = vobi::NotesTier::balanced});
    EXPECT_EQ(state.downloading_model, vobi::NotesTier::balanced);
    const json getting = json::parse(testkit::read_file(file));
    EXPECT_EQ(getting["state"], "getting");
    EXPECT_EQ(getting["model"], "balanced");
    EXPECT_EQ(getting["share"], 0.25);
    struct Case {
        NotesDownloadOutcome::Kind kind;
        std::optional<std::string> state;  // none: the file is gone
    };
    // Success removes the file, and the failures leave it with a state for the window; not_pinned
    // has no word of its own and is saved as failed.
    const Case cases[] = {{NotesDownloadOutcome::Kind::done, std::nullopt},
                          {NotesDownloadOutcome::Kind::no_room, "noRoom"},
                          {NotesDownloadOutcome::Kind::not_pinned, "failed"},
                          {NotesDownloadOutcome::Kind::failed, "failed"}};
    for (const Case& c : cases) {
        // Writes the file again after a pass that removed it, and sets a share of 0.5, so the 0
        // found below comes from the finish.
        step(DownloadProgress{.share = 0.5, .model = vobi::NotesTier::balanced});
        step(DownloadFinished{.outcome = {.kind = c.kind, .text = "why"}, .model = vobi::NotesTier::balanced});
        EXPECT_FALSE(state.downloading_model.has_value());
        EXPECT_EQ(state.download_share, 0);
        EXPECT_EQ(fs::exists(file), c.state.has_value());
        if (c.state) {
            const json saved = json::parse(testkit::read_file(file));
            EXPECT_EQ(saved["state"], *c.state);
            EXPECT_EQ(saved["share"], 0);
        }
    }
    // Nothing has read the queue since the test began, so this covers every step above.
    EXPECT_TRUE(notices().empty()) << "a download's failure text is never shown";
}

// Tiny stand-ins for the catalogue's core bundles, so that they can be made
// complete on disk.
void complete_core_bundles(const vobi::ModelDirs& dirs, const fs::path& folder) {
    json catalogue = json::object();
    // Has the length of a SHA-256 in hex but is not that of the bytes written below. The readiness
    // check at the end accepts the files all the same, so it does not hash them.
    const std::string digest(64, 'a');
    for (const auto* model : vobi::core_bundles()) {
        catalogue[model->id] = json::array({{{"name", "weights.bin"}, {"size", 3}, {"sha256", digest}}});
    }
    testkit::write_file(folder / "catalogue.json", catalogue.dump());
    // Comes before the files: all_models_ready is given the folders but no catalogue, so it goes
    // by the one installed here.
    ASSERT_TRUE(vobi::install_test_catalogue(folder / "catalogue.json").has_value());
    for (const auto* model : vobi::core_bundles()) {
        fs::create_directories(vobi::bundle_folder(dirs, *model));
        testkit::write_file(vobi::bundle_folder(dirs, *model) / "weights.bin", "abc");
    }
    ASSERT_TRUE(vobi::all_models_ready(dirs));
}

TEST_F(RunLoop, AVoiceModelFetchCountsOnlyWhatIsOnDisk) {
    // The failed fetch is told twice: shortly in the status line, which stays until models_error
    // is cleared, and once as a notice with advice.
    step(ModelsFetched{.error = "curl failed"});
    EXPECT_EQ(state.models_error, "curl failed");
    EXPECT_EQ(tray_status(state), "The voice models didn't download");
    const auto failed = notices();
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_TRUE(same(failed[0], {.summary = "Vobi",
                                 .body = "The voice models didn't download. Check your connection.",
                                 .timeout_ms = 6000}));
    // A fetch that says it succeeded while a bundle is incomplete: no notice.
    step(ModelsFetched{.error = std::nullopt});
    // The event clears the error by itself, but readiness is read from the disk, so with no bundle
    // there it stays false and no notice claims otherwise.
    EXPECT_FALSE(state.models_error.has_value());
    EXPECT_FALSE(state.models_ready);
    EXPECT_TRUE(notices().empty());

    complete_core_bundles(state.paths.dirs, root.path());
    step(ModelsFetched{.error = std::nullopt});
    EXPECT_TRUE(state.models_ready);
    const auto told = notices();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_TRUE(same(told[0], {.summary = "Vobi", .body = "The voice models are ready.", .timeout_ms = 5000}));
    EXPECT_EQ(tray_status(state), "Ready for your next call");

    // The engine's own fetch failed, and another program's fetch (the
    // window's) brought the models: its "pending" word ends the failure.
    step(ModelsFetched{.error = "exit exit status: 1"});
    // The error goes before readiness in the line, although the bundles are still complete on
    // disk.
    EXPECT_EQ(last_tooltip(), "Vobi - The voice models didn't download");
    (void)notices();
    // The event carries no result: the handler looks at the disk again, finds the bundles and
    // drops the error.
    step(PendingRequested{});
    EXPECT_FALSE(state.models_error.has_value());
    EXPECT_TRUE(state.models_ready);
    EXPECT_EQ(last_tooltip(), "Vobi - Ready for your next call");
}

TEST_F(RunLoop, RowsAndSocketWordsOpenTheWindowAndKeepOneAgentServer) {
    struct Page {
        RunEvent event;
        json args;
    };
    // Settings opens the window with no argument, and OpenRequested leads to the same page as the
    // notes row.
    const Page pages[] = {
        {TrayAction{.id = "notes"}, {"--notes"}},
        {TrayAction{.id = "welcome"}, {"--welcome"}},
        {TrayAction{.id = "settings"}, json::array()},
        {OpenRequested{}, {"--notes"}},
    };
    for (const Page& p : pages) {
        state.ready_notes_title = "Weekly sync";
        step(p.event);
        const json report = reports.next();
        EXPECT_EQ(report["name"], "vobi-window");
        EXPECT_EQ(report["args"], p.args);
        if (p.args == json({"--notes"})) {
            EXPECT_FALSE(state.ready_notes_title.has_value());
        }
    }

    step(AgentsChanged{});  // access off: nothing starts
    set_agent_access(true);
    step(AgentsChanged{});
    const json server = reports.next();
    EXPECT_EQ(server["name"], "vobi");
    EXPECT_EQ(server["args"], json({"serve", "--support-dir", state.paths.support.string()}));
    step(AgentsChanged{});  // still running: no second one
    step(OpenRequested{});
    EXPECT_EQ(reports.next()["name"], "vobi-window") << "a second agent server started";
    set_agent_access(false);
    step(AgentsChanged{});
    EXPECT_EQ(reports.next()["event"], "TERM");
    EXPECT_FALSE(state.agent_server.has_value());
}

TEST_F(RunLoop, CallsAndButtonsMoveTheDetectedCall) {
    state.detected_call = zoom;
    // A call leaves the state either by its Ignore button or by its own end.
    step(NotificationAction{.app = zoom, .action = "ignore"});
    EXPECT_FALSE(state.detected_call.has_value());
    state.detected_call = zoom;
    step(CallChanged{.ended = true, .app = zoom});
    EXPECT_FALSE(state.detected_call.has_value());

    // A call with the policy "never" is still remembered, and becomes the
    // detected call, but nothing is shown.
    vobi::Prefs prefs = vobi::default_prefs();
    prefs.call_policies[zoom.key] = vobi::CallPolicy::never;
    // The handler takes the policy from the settings file, so it has to be there before the event.
    testkit::write_file(state.paths.support / "settings.json", vobi::write_prefs(prefs));
    step(CallChanged{.ended = false, .app = zoom});
    EXPECT_EQ(state.detected_call, zoom);
    EXPECT_TRUE(notices().empty());
    // Read again from disk: the app was added to the saved list, and its key became the id.
    const vobi::Prefs after = vobi::load_prefs_without_key(state.paths.support);
    ASSERT_EQ(after.call_apps.size(), 1u);
    EXPECT_EQ(after.call_apps[0], (vobi::SeenApp{.id = zoom.key, .name = zoom.name}));
}

TEST(CallPolicy, TheAppsOwnPolicyThenTheStartSetting) {
    using vobi::CallPolicy;
    using vobi::OtherAppsMode;
    using vobi::StartMode;
    struct Case {
        const char* why;
        std::optional<CallPolicy> policy;
        StartMode start;
        OtherAppsMode other_apps;
        const char* key;
        CallDecision want;
    };
    // The rows show the order of the checks. The key "obs" is never a call and beats even
    // take_notes. Then the app's own policy decides, whatever start and other_apps say. With no
    // entry, other_apps never gives nothing even when start is always; after that start decides,
    // with calendar treated like ask.
    const Case cases[] = {
        {"takeNotes beats start never", CallPolicy::take_notes, StartMode::never, OtherAppsMode::default_, "zoom",
         CallDecision::take_notes},
        {"takeNotes beats otherApps never", CallPolicy::take_notes, StartMode::ask, OtherAppsMode::never, "zoom",
         CallDecision::take_notes},
        {"ask", CallPolicy::ask, StartMode::always, OtherAppsMode::default_, "zoom", CallDecision::ask},
        {"never", CallPolicy::never, StartMode::always, OtherAppsMode::default_, "zoom", CallDecision::nothing},
        {"no entry, calendar asks", std::nullopt, StartMode::calendar, OtherAppsMode::default_, "zoom",
         CallDecision::ask},
        {"no entry, ask", std::nullopt, StartMode::ask, OtherAppsMode::default_, "zoom", CallDecision::ask},
        {"no entry, always", std::nullopt, StartMode::always, OtherAppsMode::default_, "zoom",
         CallDecision::take_notes},
        {"no entry, otherApps never", std::nullopt, StartMode::always, OtherAppsMode::never, "zoom",
         CallDecision::nothing},
        {"no entry, start never", std::nullopt, StartMode::never, OtherAppsMode::default_, "zoom",
         CallDecision::nothing},
        {"never a call, whatever its policy", CallPolicy::take_notes, StartMode::always, OtherAppsMode::default_, "obs",
         CallDecision::nothing},
    };
    for (const Case& c : cases) {
        vobi::Prefs prefs = vobi::default_prefs();
        prefs.start = c.start;
        prefs.other_apps = c.other_apps;
        // No policy means no entry in the map, which is not the same as ask: it hands the choice
        // to the general settings.
        if (c.policy) prefs.call_policies[c.key] = *c.policy;
        EXPECT_EQ(decide_call_start(prefs, CallApp{.name = "App", .key = c.key, .exe = std::nullopt}), c.want) << c.why;
    }
}

}  // namespace
