// The notes window's calls list on real meeting folders in every state.
#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <map>

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

#include <kit-words/words.hpp>
#include <vobi-core/records/meeting_store.hpp>
#include <vobi-core/records/processing_lock.hpp>
#include <vobi-core/records/time_text.hpp>

#include "views_fixture.hpp"
#include "vobi-window/call_page.hpp"
#include "vobi-window/calls_list.hpp"
#include "vobi-window/meeting_edits.hpp"
#include "vobi-window/meeting_lookups.hpp"
#include "vobi-window/dispatcher.hpp"
#include "vobi-window/state.hpp"
#include <vobi-core/memory/memory_index.hpp>

using namespace vobi;
using namespace vobi::window;

namespace {

using views_fixture::FixedClock;
using views_fixture::meeting;

constexpr double start = views_fixture::tuesday;

Meeting with_notes(Meeting m, std::string model) {
    m.model = std::move(model);
    m.notes = Notes{.summary = {"Done."}, .title = "Notes"};
    return m;
}

struct CallsList : testing::Test {
    testkit::TempDir dir;
    testkit::ScopedEnv env;
    Vobi state;

    void SetUp() override {
        env.set("TZ", "UTC");
        tzset();
        state.support = dir.path();
        state.words = kit::words::load_words(kit::words::kProductSet, "en");
        state.clock = std::make_shared<FixedClock>(start + 30);
        state.hour24 = false;
        state.meetings = std::make_shared<MeetingSummaryCache>(state.support);
    }
    void TearDown() override { tzset(); }

    void add(const Meeting& m) { ASSERT_TRUE(create_meeting(state.support, m).has_value()) << m.id; }
    // A call being recorded is held by the engine recording it; the test
    // stands in for that engine.
    void add_recorded_now(const Meeting& m) {
        add(m);
        auto lock = lock_meeting_for_processing(state.support, m.id);
        ASSERT_TRUE(lock.has_value()) << lock.error();
        held.push_back(std::move(*lock));
    }
    std::vector<MeetingProcessingLock> held;
};

TEST_F(CallsList, EveryStateInFolderOrder) {
    // Ready without notes: no state mark; titled by its event.
    Meeting titled = meeting({.id = "a1", .status = MeetingStatus::ready, .seconds = 3599});
    titled.model = "fast";
    titled.event = "Weekly sync";
    add(titled);
    add(with_notes(meeting({.id = "a2", .status = MeetingStatus::ready, .seconds = 59}), "custom"));
    Meeting failed = meeting({.id = "b", .status = MeetingStatus::failed, .seconds = 1});
    failed.failure = "disk";
    add(failed);
    add(meeting({.id = "c", .status = MeetingStatus::processing, .seconds = 121}));
    Meeting untitled = meeting({.id = "d", .status = MeetingStatus::recording});
    untitled.app = "";
    untitled.event = "";
    add_recorded_now(untitled);
    // A folder whose meeting.json does not read is left out.
    std::filesystem::create_directories(dir / "Meetings" / "e");
    testkit::write_file(dir / "Meetings" / "e" / "meeting.json", "{");

    const std::string day = "Tue, Mar 5 at 3:07\u202FPM";
    const std::string row = R"(,"day":")" + day + R"(","minutes":")";
    EXPECT_EQ(build_calls_list(state).dump(),
              R"({"lang":"en","tabs":["Calls","People"],"empty":"Your calls' notes land here.",)"
              R"("pick":"Pick a meeting","search":"Search your calls","rows":[)"
              R"({"id":"d","title":"Untitled call")" +
                  row +
                  R"(1 min","state":{"kind":"recording","text":"recording"},"device":null},)"
                  R"({"id":"c","title":"Call on Zoom")" +
                  row +
                  R"(2 min","state":{"kind":"writing","text":"writing…"},"device":null},)"
                  R"({"id":"b","title":"Call on Zoom")" +
                  row +
                  R"(1 min","state":{"kind":"failed","text":"no notes"},"device":null},)"
                  R"({"id":"a2","title":"Notes")" +
                  row +
                  R"(1 min","state":{"kind":"draft","text":"draft"},"device":null},)"
                  R"({"id":"a1","title":"Weekly sync")" +
                  row +
                  R"(59 min","state":null,"device":null}],)"
                  R"("devices":null,"import_label":"Import Recording…","hour12":true,)"
                  R"("failed":"That didn’t work. Please try again."})");
}

TEST_F(CallsList, TabsAndSearchFollowMemoryAndPeople) {
    struct Case {
        std::string_view settings;
        std::string_view people;
        std::string_view tabs;
        std::string_view search;
    };
    const Case cases[] = {
        {"", "", R"(["Calls","People"])", R"("Search your calls")"},
        {R"({"memory":false})", "", "null", "null"},
        {R"({"memory":false})", R"([{"id":"p1","name":"Ann","prints":[],"lastHeard":"2024-03-05T15:07:00Z"}])",
         R"(["Calls","People"])", "null"},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(dir / "settings.json");
        std::filesystem::remove(dir / "people.json");
        if (!c.settings.empty()) testkit::write_file(dir / "settings.json", c.settings);
        if (!c.people.empty()) testkit::write_file(dir / "people.json", c.people);
        const auto list = build_calls_list(state);
        EXPECT_EQ(list["tabs"].dump(), c.tabs) << c.settings << c.people;
        EXPECT_EQ(list["search"].dump(), c.search) << c.settings << c.people;
        EXPECT_EQ(list["rows"].dump(), "[]");
    }
}

TEST(CallHeaders, MinutesAtLeastOneAndMeasuredToNowWhileRecording) {
    const auto words = kit::words::load_words(kit::words::kProductSet, "en");
    const std::pair<std::optional<double>, std::uint64_t> cases[] = {
        {1, 1}, {59, 1}, {119, 1}, {121, 2}, {3599, 59}, {-300, 1}, {std::nullopt, 10},
    };
    for (const auto& [seconds, minutes] : cases) {
        const auto header =
            call_header(meeting({.id = "x", .status = MeetingStatus::ready, .seconds = seconds}), words, start + 600);
        EXPECT_EQ(header.minutes, minutes) << seconds.value_or(-1);
        EXPECT_EQ(header.start, start);
    }
    EXPECT_EQ(minutes_text(kit::words::load_words(kit::words::kProductSet, "de"), 12), "12 Min.");
}

// Listed every five seconds: the list reads through the state's summary
// cache, so a second list reads no meeting.json that has not changed, and a
// changed one shows at once.
TEST_F(CallsList, ASecondListReadsOnlyWhatChanged) {
    state.meetings = std::make_shared<MeetingSummaryCache>(
        state.support, MeetingSummaryCache::Options{.settle = std::chrono::seconds(0)});
    add(meeting({.id = "a", .status = MeetingStatus::processing, .seconds = 60}));
    add(meeting({.id = "b", .status = MeetingStatus::ready, .seconds = 60}));
    EXPECT_EQ(build_calls_list(state)["rows"].size(), 2u);
    const std::size_t read = state.meetings->files_read();
    EXPECT_EQ(build_calls_list(state)["rows"].size(), 2u);
    EXPECT_EQ(state.meetings->files_read(), read);
    ASSERT_TRUE(
        save_meeting(state.support, meeting({.id = "a", .status = MeetingStatus::failed, .seconds = 60})).has_value());
    const auto list = build_calls_list(state);
    EXPECT_EQ(state.meetings->files_read(), read + 1);
    EXPECT_EQ(list["rows"][1]["state"]["kind"], "failed");
}

// A poll in which nothing changed is answered with the list held; a call
// being recorded a minute longer, a changed meeting or a changed setting
// builds it again.
TEST_F(CallsList, AnUnchangedPollIsAnsweredFromTheListHeld) {
    state.meetings = std::make_shared<MeetingSummaryCache>(
        state.support, MeetingSummaryCache::Options{.settle = std::chrono::seconds(0)});
    state.calls_list = std::make_shared<CallsListCache>();
    add_recorded_now(meeting({.id = "live", .status = MeetingStatus::recording}));
    add(meeting({.id = "done", .status = MeetingStatus::ready, .seconds = 600}));
    const auto first = build_calls_list(state);
    EXPECT_EQ(build_calls_list(state), first);
    EXPECT_EQ(state.calls_list->built(), 1u);

    Vobi later = state;  // the same caches, two minutes on
    later.clock = std::make_shared<FixedClock>(start + 150);
    const auto longer = build_calls_list(later);
    EXPECT_EQ(state.calls_list->built(), 2u);
    EXPECT_EQ(first["rows"][0]["minutes"], "1 min");
    EXPECT_EQ(longer["rows"][0]["minutes"], "2 min");
    EXPECT_EQ(build_calls_list(later), longer);
    EXPECT_EQ(state.calls_list->built(), 2u);

    ASSERT_TRUE(
        save_meeting(state.support, meeting({.id = "done", .status = MeetingStatus::failed, .seconds = 600})).has_value());
    EXPECT_EQ(build_calls_list(later)["rows"][1]["state"]["kind"], "failed");
    EXPECT_EQ(state.calls_list->built(), 3u);

    testkit::write_file(dir / "settings.json", R"({"memory":false})");
    EXPECT_EQ(build_calls_list(later)["tabs"], nullptr);
    EXPECT_EQ(state.calls_list->built(), 4u);
}

// `delete_call` through the dispatcher: the folder goes with its index rows,
// a call being recorded stays, and memory off creates no index.
TEST_F(CallsList, DeleteCallRefusesARecordingAndKeepsMemoryOffClean) {
    NoWindows host;
    AsyncRuntime runtime;
    Dispatcher dispatcher(&state, host, runtime);
    const auto run = [&](std::string_view id) {
        return dispatcher.run(*find_command("delete_call"), nlohmann::json{{"id", id}}.dump(), "notes");
    };
    add_recorded_now(meeting({.id = "live", .status = MeetingStatus::recording}));
    add(meeting({.id = "done", .status = MeetingStatus::ready, .seconds = 60}));
    add(meeting({.id = "off", .status = MeetingStatus::failed, .seconds = 60}));

    const auto refused = run("live");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "vobi-window: command \"delete_call\": the call is being recorded");
    EXPECT_TRUE(std::filesystem::exists(dir / "Meetings" / "live" / "meeting.json"));

    const auto bad = run("../done");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), "vobi-window: command \"delete_call\": the id is not a meeting id");

    testkit::write_file(dir / "settings.json", R"({"memory":false})");
    EXPECT_EQ(run("off"), CommandReply("null"));
    EXPECT_FALSE(std::filesystem::exists(dir / "Meetings" / "off"));
    EXPECT_FALSE(std::filesystem::exists(dir / "memory")) << "memory off: no index made";

    std::filesystem::remove(dir / "settings.json");
    {
        auto index = open_memory_index(state.support, default_call_titles());
        ASSERT_TRUE(index.has_value());
        ASSERT_TRUE(index_meeting_by_id(*index, "done", start + 100).value_or(false));
    }
    EXPECT_EQ(run("done"), CommandReply("null"));
    EXPECT_FALSE(std::filesystem::exists(dir / "Meetings" / "done"));
    auto index = open_memory_index(state.support, default_call_titles());
    ASSERT_TRUE(index.has_value());
    const std::int64_t rows = index->with_connection([](kit::sql::Database& db) -> std::int64_t {
        auto statement = db.prepare("SELECT count(*) FROM meetings WHERE id = 'done'");
        if (!statement || !statement->step().value_or(false)) return -1;
        return statement->column_int64(0);
    });
    EXPECT_EQ(rows, 0);
    EXPECT_EQ(build_calls_list(state)["rows"].size(), 1u) << "only the recording is left";
}

// A call whose record still says recording although no engine holds it (the
// engine is gone, or could not save the call's end on a full disk) is a
// failed call: listed so, its length fixed at the last write of its
// folder, with Try Again and Delete on its page, and both work. Held
// again, it is a call being recorded once more.
TEST_F(CallsList, ACallLeftSayingRecordingIsAFailedCall) {
    state.meetings = std::make_shared<MeetingSummaryCache>(
        state.support, MeetingSummaryCache::Options{.settle = std::chrono::seconds(0)});
    NoWindows host;
    AsyncRuntime runtime;
    Dispatcher dispatcher(&state, host, runtime);
    const auto run = [&](std::string_view command, std::string_view id) {
        return dispatcher.run(*find_command(command), nlohmann::json{{"id", id}}.dump(), "notes");
    };
    add(meeting({.id = "left", .status = MeetingStatus::recording}));
    add(meeting({.id = "gone", .status = MeetingStatus::recording}));
    testkit::write_file(dir / "Meetings" / "left" / "others.pcm", std::string(64, '\0'));
    const auto row_kinds = [&] {
        std::map<std::string, std::string> kinds;
        const auto list = build_calls_list(state);
        for (const auto& row : list["rows"]) kinds[row["id"]] = row["state"]["kind"];
        return kinds;
    };
    using Kinds = std::map<std::string, std::string>;
    EXPECT_EQ(row_kinds(), (Kinds{{"left", "failed"}, {"gone", "failed"}}));
    // Its length does not run on with the clock.
    Vobi later = state;
    later.clock = std::make_shared<FixedClock>(start + 3600);
    const auto minutes_now = build_calls_list(state)["rows"][0]["minutes"];
    EXPECT_EQ(build_calls_list(later)["rows"][0]["minutes"], minutes_now);

    const auto page = build_call_page(state, "left");
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ((*page)["state"], "No notes");
    EXPECT_EQ((*page)["buttons"]["try_again"], "Try again");
    EXPECT_EQ((*page)["buttons"]["delete"], "Delete");

    // Held by an engine again: being recorded, and kept.
    {
        auto lock = lock_meeting_for_processing(state.support, "gone");
        ASSERT_TRUE(lock.has_value());
        EXPECT_EQ(row_kinds(), (Kinds{{"left", "failed"}, {"gone", "recording"}}));
        EXPECT_FALSE(run("delete_call", "gone").has_value());
        EXPECT_TRUE(std::filesystem::exists(dir / "Meetings" / "gone" / "meeting.json"));
    }
    EXPECT_EQ(run("delete_call", "gone"), CommandReply("null"));
    EXPECT_FALSE(std::filesystem::exists(dir / "Meetings" / "gone"));

    // Tried again: handed to processing (no engine listens here), ending
    // where it was shown to end rather than running on with no end.
    const auto shown_end = left_behind_end(state.support, *load_meeting(state.support, "left"));
    ASSERT_TRUE(shown_end.has_value());
    const auto retried = meeting_mark_for_retry(state.support, "left");
    ASSERT_TRUE(retried.has_value());
    const auto stored = load_meeting(state.support, "left");
    EXPECT_EQ(stored->status, MeetingStatus::processing);
    ASSERT_TRUE(stored->ended_at.has_value());
    EXPECT_EQ(format_time_text(*stored->ended_at), format_time_text(*shown_end)) << "to the second, as stored";
    EXPECT_EQ(build_calls_list(later)["rows"][0]["minutes"], minutes_now);
}

// A call left behind ends where its tracks stopped, however long after its
// record was last written (My notes saved, a rename, sync's write-back all
// move the record's time): its page's length and the end Try again stores
// are the tracks'. Only a call with no track ends when its record changed.
TEST_F(CallsList, ACallLeftBehindEndsWhereItsTracksStopped) {
    NoWindows host;
    AsyncRuntime runtime;
    Dispatcher dispatcher(&state, host, runtime);
    const auto date = [&](const std::filesystem::path& file, double seconds) {
        const timespec at{static_cast<time_t>(seconds), 0};
        const timespec both[2] = {at, at};
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), both, 0), 0) << file;
    };
    struct Case {
        const char* why;
        bool tracks;
        double record_written;  // seconds after the start
        double length;
    };
    const Case cases[] = {
        {"record written before the tracks stopped", true, 1, 4},
        {"My notes saved 40 s after they stopped", true, 44, 4},
        {"edited an hour after", true, 3604, 4},
        {"no track: when the record changed", false, 44, 44},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string id = "left" + std::to_string(n++);
        add(meeting({.id = id, .status = MeetingStatus::recording}));
        const std::filesystem::path folder = dir / "Meetings" / id;
        if (c.tracks) {
            testkit::write_file(folder / "mic.pcm", std::string(640, '\0'));
            testkit::write_file(folder / "others.pcm", std::string(640, '\0'));
            date(folder / "others.pcm", start + c.length - 1);
            date(folder / "mic.pcm", start + c.length);
        }
        const auto typed = dispatcher.run(*find_command("save_scratchpad"),
                                          nlohmann::json{{"id", id}, {"text", "typed later"}}.dump(), "notes");
        ASSERT_EQ(typed, CommandReply("null")) << c.why;
        date(folder / "meeting.json", start + c.record_written);

        const auto page = build_call_page(state, id);
        ASSERT_TRUE(page.has_value()) << c.why;
        EXPECT_EQ((*page)["duration"], c.length) << c.why;
        if (!c.tracks) continue;
        ASSERT_TRUE(meeting_mark_for_retry(state.support, id).has_value()) << c.why;
        const auto stored = load_meeting(state.support, id);
        ASSERT_TRUE(stored && stored->ended_at) << c.why;
        EXPECT_EQ(format_time_text(*stored->ended_at), format_time_text(time_from_seconds(start + c.length))) << c.why;
    }
}

// A recorder or child of an earlier build holds a call by a flock alone,
// which the window's probe does not see: the call may show as left behind,
// but it is neither deleted nor tried again while held, as with this
// build's holder, and both work once the holder lets go.
TEST_F(CallsList, ACallHeldByAnyLockIsNeitherDeletedNorTriedAgain) {
    NoWindows host;
    AsyncRuntime runtime;
    Dispatcher dispatcher(&state, host, runtime);
    const auto run = [&](std::string_view command, std::string_view id) {
        return dispatcher.run(*find_command(command), nlohmann::json{{"id", id}}.dump(), "notes");
    };
    struct Case {
        std::string id;
        MeetingStatus status;
        bool flock_alone;  // else this build's lock
        std::string refusal;
    };
    const Case cases[] = {
        {"rec-earlier", MeetingStatus::recording, true, "the call is being recorded"},
        {"proc-earlier", MeetingStatus::processing, true, "the call is being processed"},
        {"proc-now", MeetingStatus::processing, false, "the call is being processed"},
    };
    for (const Case& c : cases) {
        const std::string& id = c.id;
        add(meeting({.id = id, .status = c.status}));
        const std::filesystem::path folder = dir / "Meetings" / id;
        testkit::write_file(folder / "others.pcm", std::string(640, '\0'));
        std::optional<testkit::FlockHolder> earlier;
        std::optional<MeetingProcessingLock> now;
        if (c.flock_alone) {
            earlier.emplace(folder / std::string(processing_lock_name));
            ASSERT_TRUE(earlier->held()) << id;
        } else {
            auto lock = lock_meeting_for_processing(state.support, id);
            ASSERT_TRUE(lock.has_value()) << lock.error();
            now.emplace(std::move(*lock));
        }

        const auto refused = run("delete_call", id);
        ASSERT_FALSE(refused.has_value()) << id;
        EXPECT_EQ(refused.error(), "vobi-window: command \"delete_call\": " + c.refusal);
        EXPECT_TRUE(std::filesystem::exists(folder / "meeting.json")) << id;
        EXPECT_FALSE(meeting_mark_for_retry(state.support, id).has_value()) << id;
        EXPECT_EQ(load_meeting(state.support, id)->status, c.status) << id;

        earlier.reset();
        now.reset();
        if (c.status == MeetingStatus::recording) {
            ASSERT_TRUE(meeting_mark_for_retry(state.support, id).has_value()) << "left behind now";
            EXPECT_EQ(load_meeting(state.support, id)->status, MeetingStatus::processing);
        }
        EXPECT_EQ(run("delete_call", id), CommandReply("null")) << id;
        EXPECT_FALSE(std::filesystem::exists(folder)) << id;
    }
}

// A call recorded on a paired device reaches this one saying recording,
// with no engine here to hold it: it is still being recorded there, so it
// is listed as recording and neither deleted nor tried again here. Only a
// call recorded here is ever left behind.
TEST_F(CallsList, ACallAnotherDeviceRecordsIsNeverLeftBehindHere) {
    state.meetings = std::make_shared<MeetingSummaryCache>(
        state.support, MeetingSummaryCache::Options{.settle = std::chrono::seconds(0)});
    const std::string me(64, 'a');
    std::filesystem::create_directories(dir / "sync");
    testkit::write_file(dir / "sync" / "devices.json",
                        nlohmann::json({{"me", me}, {"devices", nlohmann::json::array()}}).dump());
    NoWindows host;
    AsyncRuntime runtime;
    Dispatcher dispatcher(&state, host, runtime);
    const auto run = [&](std::string_view command, std::string_view id) {
        return dispatcher.run(*find_command(command), nlohmann::json{{"id", id}}.dump(), "notes");
    };
    Meeting away = meeting({.id = "away", .status = MeetingStatus::recording});
    away.recorded_by = std::string(64, 'b');
    Meeting own = meeting({.id = "own", .status = MeetingStatus::recording});
    own.recorded_by = me;
    add(away);
    add(own);
    for (const char* id : {"away", "own"}) {
        testkit::write_file(dir / "Meetings" / id / "others.pcm", std::string(64, '\0'));
    }
    std::map<std::string, std::string> kinds;
    const auto list = build_calls_list(state);
    for (const auto& row : list["rows"]) kinds[row["id"]] = row["state"]["kind"];
    EXPECT_EQ(kinds, (std::map<std::string, std::string>{{"away", "recording"}, {"own", "failed"}}));
    const auto page = build_call_page(state, "away");
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ((*page)["state"], "Vobi is taking notes of this call.");

    const auto refused = run("delete_call", "away");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "vobi-window: command \"delete_call\": the call is being recorded");
    EXPECT_FALSE(meeting_mark_for_retry(state.support, "away").has_value());
    EXPECT_EQ(load_meeting(state.support, "away")->status, MeetingStatus::recording);
    EXPECT_EQ(run("delete_call", "own"), CommandReply("null"));
    EXPECT_FALSE(std::filesystem::exists(dir / "Meetings" / "own"));
}

// A meeting the engine could neither finish nor mark failed (its folder
// takes no writes) carries the engine's mark while the engine waits for
// room: its page names the disk, as the engine's notice did, rather than
// saying its notes are being written; a call left saying recording so
// fails for the disk. The mark goes with the engine.
TEST_F(CallsList, AMeetingTheEngineCannotSaveSaysSoOnItsPage) {
    add(meeting({.id = "stuck", .status = MeetingStatus::processing}));
    add(meeting({.id = "left", .status = MeetingStatus::recording}));
    testkit::write_file(dir / "Meetings" / "left" / "others.pcm", std::string(64, '\0'));
    const auto page_state = [&](std::string_view id) {
        const auto page = build_call_page(state, id);
        EXPECT_TRUE(page.has_value()) << id;
        return page ? std::pair((*page)["state"].get<std::string>(), (*page)["writing"].get<bool>())
                    : std::pair(std::string(), false);
    };
    const std::string cant_save = "No notes: Vobi couldn't save this call.";
    EXPECT_EQ(page_state("stuck"), std::pair(std::string("Writing the notes\u2026"), true)) << "queued";
    EXPECT_EQ(page_state("left"), std::pair(std::string("No notes"), false));
    {
        const auto stuck = mark_meeting_unsaved(state.support, "stuck");
        const auto left = mark_meeting_unsaved(state.support, "left");
        ASSERT_GE(stuck.get(), 0);
        ASSERT_GE(left.get(), 0);
        EXPECT_EQ(page_state("stuck"), std::pair(cant_save, false));
        EXPECT_EQ(page_state("left"), std::pair(cant_save, false));
        // Held by a child that takes it up again, the mark still stands
        // until the child saves.
        auto child = lock_meeting_for_processing(state.support, "stuck");
        ASSERT_TRUE(child.has_value()) << child.error();
        EXPECT_EQ(page_state("stuck"), std::pair(cant_save, false));
    }
    EXPECT_EQ(page_state("stuck"), std::pair(std::string("Writing the notes\u2026"), true));
    EXPECT_EQ(page_state("left"), std::pair(std::string("No notes"), false));
}

// A call the engine waits to save says in the list what its page says:
// failed, with no notes, and marked waiting, so that the page keeps asking;
// once the engine lets go of its mark, whether before or after a child
// takes the call up, the row says the notes are being written, as the page
// does. A call left behind so is failed either way, waiting only while
// marked. Read through the window's commands, the list as held between polls.
TEST_F(CallsList, AStrandedCallSaysInTheListWhatItsPageSays) {
    state.meetings = std::make_shared<MeetingSummaryCache>(
        state.support, MeetingSummaryCache::Options{.settle = std::chrono::seconds(0)});
    state.calls_list = std::make_shared<CallsListCache>();
    NoWindows host;
    AsyncRuntime runtime;
    Dispatcher dispatcher(&state, host, runtime);
    const auto rows = [&] {
        const auto list = dispatcher.run(*find_command("calls"), "{}", "notes");
        std::map<std::string, nlohmann::json> by_id;
        EXPECT_TRUE(list.has_value()) << list.error();
        if (!list) return by_id;
        const auto parsed = nlohmann::json::parse(*list);
        for (const auto& row : parsed["rows"]) by_id[row["id"]] = row["state"];
        return by_id;
    };
    const auto page_state = [&](std::string_view id) {
        const auto page = dispatcher.run(*find_command("call"), nlohmann::json{{"id", id}}.dump(), "notes");
        return page ? nlohmann::json::parse(*page)["state"].get<std::string>() : std::string();
    };
    const nlohmann::json waiting = {{"kind", "failed"}, {"text", "no notes"}, {"waiting", true}};
    const nlohmann::json writing = {{"kind", "writing"}, {"text", "writing…"}};
    const nlohmann::json failed = {{"kind", "failed"}, {"text", "no notes"}};
    const std::string cant_save = "No notes: Vobi couldn't save this call.";
    const std::string being_written = "Writing the notes\u2026";

    for (const bool child_first : {true, false}) {
        SCOPED_TRACE(child_first ? "a child takes it, then the mark goes" : "the mark goes, then a child takes it");
        const std::string stuck = child_first ? "stuck1" : "stuck2";
        const std::string left = child_first ? "left1" : "left2";
        add(meeting({.id = stuck, .status = MeetingStatus::processing}));
        add(meeting({.id = left, .status = MeetingStatus::recording}));
        testkit::write_file(dir / "Meetings" / left / "others.pcm", std::string(64, '\0'));
        std::optional<kit::process::UniqueFd> stuck_mark(mark_meeting_unsaved(state.support, stuck));
        std::optional<kit::process::UniqueFd> left_mark(mark_meeting_unsaved(state.support, left));
        ASSERT_GE(stuck_mark->get(), 0);
        ASSERT_GE(left_mark->get(), 0);

        auto now = rows();
        EXPECT_EQ(now[stuck], waiting);
        EXPECT_EQ(now[left], waiting);
        EXPECT_EQ(page_state(stuck), cant_save);
        EXPECT_EQ(page_state(left), cant_save);

        std::optional<MeetingProcessingLock> child;
        const auto take_up = [&] {
            auto lock = lock_meeting_for_processing(state.support, stuck);
            ASSERT_TRUE(lock.has_value()) << lock.error();
            child.emplace(std::move(*lock));
        };
        if (child_first) {
            take_up();
            // The mark stands until the child saves: both still say so.
            EXPECT_EQ(rows()[stuck], waiting);
            EXPECT_EQ(page_state(stuck), cant_save);
            stuck_mark.reset();
        } else {
            stuck_mark.reset();
            EXPECT_EQ(rows()[stuck], writing) << "queued again";
            EXPECT_EQ(page_state(stuck), being_written);
            take_up();
        }
        left_mark.reset();
        now = rows();
        EXPECT_EQ(now[stuck], writing);
        EXPECT_EQ(page_state(stuck), being_written);
        EXPECT_EQ(now[left], failed);
        EXPECT_EQ(page_state(left), "No notes");
    }
}

}  // namespace
