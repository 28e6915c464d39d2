// Two devices as two real processes of vobi-sync-probe on 127.0.0.1: one
// runs the engine's sync service, the other connects. Enrolment and seeding
// are the probe's test-only stand-ins for the step no part of the product
// takes.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lan_folders.hpp"
#include "testkit/testkit.hpp"
#include "vobi-core/lan/identity.hpp"
#include "vobi-core/memory/memory_names.hpp"
#include "vobi-core/memory/memory_people.hpp"
#include "vobi-core/records/atomic_file.hpp"
#include "vobi-core/records/hex_text.hpp"
#include "vobi-core/records/json_record.hpp"
#include "vobi-core/records/meeting.hpp"
#include "vobi-core/records/meeting_store.hpp"
#include "vobi-core/sync/sync_people.hpp"
#include "vobi-core/sync/sync_queries.hpp"
#include "vobi-core/sync/sync_recorder.hpp"
#include "vobi-core/sync/sync_store.hpp"

extern char** environ;

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using lan_folders::meetings_on;
using lan_folders::scratchpad_on;
using lan_folders::write_meeting;
using lan_folders::meeting_on;
using namespace std::chrono_literals;

const std::string probe = VOBI_SYNC_PROBE_PATH;

// `expected_exit` none: any exit code.
std::vector<json> probe_lines(const std::vector<std::string>& args, std::optional<int> expected_exit = 0) {
    std::vector<std::string> argv{probe};
    argv.insert(argv.end(), args.begin(), args.end());
    const testkit::RunResult result = testkit::run(argv);
    if (expected_exit) {
        EXPECT_EQ(result.exit_code, *expected_exit) << args[0] << ": " << result.out << result.err;
    }
    std::vector<json> lines;
    std::istringstream in(result.out);
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
    return lines;
}

// The listening device's process, ended when the test ends.
class Listener {
public:
    explicit Listener(const fs::path& support) : support_(support) {
        std::vector<std::string> argv{probe, "listen", support.string(), "127.0.0.1", "2000"};
        std::vector<char*> raw;
        for (auto& a : argv) raw.push_back(a.data());
        raw.push_back(nullptr);
        EXPECT_EQ(::posix_spawn(&pid_, probe.c_str(), nullptr, nullptr, raw.data(), environ), 0);
    }
    ~Listener() {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    // The port of the log line "sync listener port=<n>"; the service binds
    // on its first attempt, so the line comes at once.
    std::string port() const {
        const std::regex line("sync listener port=([0-9]+)");
        for (int attempt = 0; attempt < 200; ++attempt) {
            std::ifstream log(support_ / "vobi.log");
            const std::string text((std::istreambuf_iterator<char>(log)), {});
            std::smatch m;
            if (std::regex_search(text, m, line)) return m[1];
            std::this_thread::sleep_for(50ms);
        }
        ADD_FAILURE() << "no listener line";
        return "0";
    }

private:
    fs::path support_;
    pid_t pid_ = -1;
};

std::optional<std::string> meta_of(const fs::path& support, const std::string& key) {
    const auto identity = vobi::lan::read_sync_identity(support);
    auto store = vobi::sync::sync_store_open_at(vobi::sync::sync_store_path(support), identity->device_id);
    return *vobi::sync::sync_meta_get(*store, key);
}

unsigned mode_of(const fs::path& path) { return static_cast<unsigned>(fs::status(path).permissions()) & 0777U; }

struct TwoDevices {
    testkit::TempDir a, b;
    std::string a_id, b_id;
    TwoDevices() {
        a_id = probe_lines({"identity", a.path().string()}).at(0).at("device");
        EXPECT_TRUE(probe_lines({"found", a.path().string()}).at(0).contains("library"));
        const json b_keys = probe_lines({"identity", b.path().string()}).at(0);
        b_id = b_keys.at("device");
        probe_lines({"enrol", a.path().string(), b_id, b_keys.at("noise"), "laptop", "linux"});
        probe_lines({"seed", a.path().string(), b.path().string()});
    }
    std::vector<json> connect(const Listener& listener, std::optional<int> expected_exit = 0) {
        return probe_lines({"connect", b.path().string(), "127.0.0.1:" + listener.port(), a_id}, expected_exit);
    }
};

bool has_event(const std::vector<json>& lines, std::string_view event) {
    return std::any_of(lines.begin(), lines.end(), [&](const json& l) { return l.value("event", "") == event; });
}

TEST(TwoDevices, MeetingsMadeOnEachReachTheOtherAndASecondRunSendsNothing) {
    TwoDevices d;
    write_meeting(d.a.path(), "m-from-a", "written on A");
    write_meeting(d.b.path(), "m-from-b", "written on B");
    Listener listener(d.a.path());

    const auto first = d.connect(listener);
    EXPECT_TRUE(has_event(first, "Synced"));
    EXPECT_GT(first.back().at("sent_rows").get<int>(), 0);
    EXPECT_GT(first.back().at("received_rows").get<int>(), 0);
    for (const std::string id : {"m-from-a", "m-from-b"}) {
        const auto on_a = meeting_on(d.a.path(), id);
        const auto on_b = meeting_on(d.b.path(), id);
        ASSERT_TRUE(on_a && on_b) << id;
        EXPECT_EQ(*on_a, *on_b) << id;
    }
    EXPECT_EQ(meeting_on(d.b.path(), "m-from-a")->at("turns")[0]["text"], "hello m-from-a");

    // Both sides recorded the completed exchange, in plain decimal.
    const auto a_saw = meta_of(d.a.path(), "last_sync:" + d.b_id);
    const auto b_saw = meta_of(d.b.path(), "last_sync:" + d.a_id);
    ASSERT_TRUE(a_saw && b_saw);
    for (const std::string& value : {*a_saw, *b_saw}) {
        EXPECT_TRUE(std::regex_match(value, std::regex("[0-9]+(\\.[0-9]+)?"))) << value;
    }

    const auto second = d.connect(listener);
    EXPECT_TRUE(has_event(second, "Synced"));
    EXPECT_EQ(second.back().at("sent_rows"), 0);
    EXPECT_EQ(second.back().at("received_rows"), 0);
}

std::vector<std::string> people_in_file(const fs::path& support) {
    std::vector<std::string> out;
    for (const vobi::Person& p : vobi::load_people(support)) out.push_back(p.name);
    std::sort(out.begin(), out.end());
    return out;
}

// The people a device's store still holds: persons of its view, and person
// cells other than deletions (names, prints, links).
std::vector<std::string> people_in_store(const fs::path& support) {
    const auto identity = vobi::lan::read_sync_identity(support);
    auto store = vobi::sync::sync_store_open_at(vobi::sync::sync_store_path(support), identity->device_id);
    std::vector<std::string> out;
    const auto view = vobi::sync::load_people_library_view(*store);
    const auto ids = vobi::sync::sync_list_objects(*store, "person");
    EXPECT_TRUE(view && ids);
    if (!view || !ids) return out;
    for (const auto& [id, p] : view->people) out.push_back(id + " " + p.name);
    for (const std::string& id : *ids) {
        const auto rows = vobi::sync::sync_rows_of_object(*store, "person", id);
        EXPECT_TRUE(rows);
        if (!rows) return out;
        for (const auto& r : *rows) {
            if (r.ty != vobi::sync::RowType::tombstone && !r.value.is_null()) out.push_back(id + " " + r.id.field);
        }
    }
    return out;
}

TEST(TwoDevices, ForgettingEverythingOnOneDeviceHoldsOnBothAndNamingAfterwardsTravels) {
    TwoDevices d;
    vobi::Person ann{.id = "P-ANN", .name = "Ann", .prints = {{1, 0, 0, 0}}, .last_heard = 1700000000.0};
    ann.links.push_back(vobi::make_link("mailto:ann@example.com", std::nullopt, 1700000000.0));
    ASSERT_TRUE(vobi::save_people(d.a.path(), {ann}));
    ASSERT_TRUE(vobi::save_people(d.b.path(), {vobi::Person{.id = "P-BOB", .name = "Bob", .prints = {{0, 1, 0, 0}}}}));
    Listener listener(d.a.path());
    ASSERT_TRUE(has_event(d.connect(listener), "Synced"));
    ASSERT_EQ(people_in_file(d.b.path()), (std::vector<std::string>{"Ann", "Bob"}));

    // Forget Everything on A as the window does it: the store, then the files.
    {
        const auto identity = vobi::lan::read_sync_identity(d.a.path());
        ASSERT_TRUE(identity);
        auto recorder = vobi::sync::sync_store_open(d.a.path(), identity->device_id);
        ASSERT_TRUE(recorder);
        const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        ASSERT_TRUE(vobi::sync::sync_record_forget_everything(*recorder, now));
    }
    ASSERT_TRUE(vobi::erase_people_memory(d.a.path()));
    vobi::erase_memory_folder(d.a.path());
    for (int session = 1; session <= 2; ++session) {
        ASSERT_TRUE(has_event(d.connect(listener), "Synced"));
        for (const fs::path& support : {d.a.path(), d.b.path()}) {
            SCOPED_TRACE("session " + std::to_string(session) + (support == d.a.path() ? ", A" : ", B"));
            EXPECT_EQ(people_in_file(support), std::vector<std::string>{});
            EXPECT_EQ(people_in_store(support), std::vector<std::string>{});
        }
    }

    // Named afterwards on B: it reaches A as before.
    ASSERT_TRUE(vobi::save_people(d.b.path(), {vobi::Person{.id = "P-DAN", .name = "Dan", .prints = {{0, 0, 1, 0}}}}));
    ASSERT_TRUE(has_event(d.connect(listener), "Synced"));
    EXPECT_EQ(people_in_file(d.a.path()), std::vector<std::string>{"Dan"});
}

// One device's store, or its whole support folder, is put back from a copy
// taken before changes that reached the other: what it changes afterwards
// reaches the other at the next session, what it lost comes back, both
// folders end equal, and the sessions after carry nothing new.
TEST(TwoDevices, ADevicePutBackFromAnOlderCopySendsEveryChangeMadeSince) {
    const struct {
        std::string_view name;
        bool whole_folder;
        bool listener_restored;  // else the connecting device
    } cases[] = {
        {"the connecting device's store", false, false},
        {"the connecting device's folder", true, false},
        {"the listening device's folder", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TwoDevices d;
        const fs::path& restored = c.listener_restored ? d.a.path() : d.b.path();
        const fs::path& other = c.listener_restored ? d.b.path() : d.a.path();
        // The listener runs between the put-back's steps, which copy files
        // while no process holds them; its port is read from a log of its own.
        std::optional<Listener> listener;
        const auto listen = [&] {
            listener.reset();
            fs::remove(d.a / "vobi.log");
            listener.emplace(d.a.path());
        };
        const auto stop = [&] { listener.reset(); };
        write_meeting(restored, "m-1", "first on the restored device");
        write_meeting(other, "m-2", "first on the other device");
        listen();
        ASSERT_TRUE(has_event(d.connect(*listener), "Synced"));
        stop();
        const testkit::TempDir copy;
        if (c.whole_folder) {
            fs::copy(restored, copy.path(), fs::copy_options::recursive);
        } else {
            fs::create_directories(copy / "sync");
            fs::copy_file(restored / "sync/store.sqlite", copy / "sync/store.sqlite");
        }
        write_meeting(restored, "m-3", "made before the put-back");
        write_meeting(restored, "m-1", "edited before the put-back");
        listen();
        ASSERT_TRUE(has_event(d.connect(*listener), "Synced"));
        stop();
        if (c.whole_folder) {
            for (const auto& entry : fs::directory_iterator(restored)) fs::remove_all(entry.path());
            fs::copy(copy.path(), restored, fs::copy_options::recursive);
        } else {
            for (const char* end : {"-wal", "-shm"}) fs::remove(restored / (std::string("sync/store.sqlite") + end));
            fs::copy_file(copy / "sync/store.sqlite", restored / "sync/store.sqlite",
                          fs::copy_options::overwrite_existing);
        }

        write_meeting(restored, "m-4", "made after the put-back");
        write_meeting(restored, "m-1", "edited after the put-back");
        write_meeting(other, "m-2", "edited on the other device");
        listen();
        // Rows lost under seqs the restored device had used again by then
        // are asked back at the next session; it reports nothing synced
        // before they are in.
        auto repair = d.connect(*listener, std::nullopt);
        if (!has_event(repair, "Synced")) repair = d.connect(*listener);
        EXPECT_TRUE(has_event(repair, "Synced"));
        EXPECT_EQ(scratchpad_on(other, "m-4"), "made after the put-back");
        EXPECT_EQ(scratchpad_on(other, "m-1"), "edited after the put-back");
        EXPECT_EQ(scratchpad_on(restored, "m-2"), "edited on the other device");
        EXPECT_EQ(scratchpad_on(restored, "m-3"), "made before the put-back");
        EXPECT_EQ(meetings_on(d.a.path()).size(), 4U);
        EXPECT_EQ(meetings_on(d.a.path()), meetings_on(d.b.path()));

        // The next session carries to the other device at most the rows
        // the restored one took back, under the seqs it gave them; the one
        // after carries nothing.
        const auto after = d.connect(*listener);
        EXPECT_TRUE(has_event(after, "Synced"));
        EXPECT_EQ(after.back().at(c.listener_restored ? "sent_rows" : "received_rows"), 0);
        const auto again = d.connect(*listener);
        EXPECT_TRUE(has_event(again, "Synced"));
        EXPECT_EQ(again.back().at("sent_rows"), 0);
        EXPECT_EQ(again.back().at("received_rows"), 0);
    }
}

TEST(TwoDevices, TwoConnectionsAtOnceAreTwoIndependentExchanges) {
    TwoDevices d;
    write_meeting(d.a.path(), "m-shared", "one meeting, two sessions");
    Listener listener(d.a.path());
    std::vector<json> first, second;
    {
        std::jthread one([&] { first = d.connect(listener); });
        std::jthread two([&] { second = d.connect(listener); });
    }
    EXPECT_TRUE(has_event(first, "Synced"));
    EXPECT_TRUE(has_event(second, "Synced"));
    EXPECT_TRUE(meeting_on(d.b.path(), "m-shared"));
}

// A device paired with one that holds a library of a thousand calls: one
// session brings every call over, although writing them keeps
// the receiving side busy far longer than a peer waits for a word (both
// sides wait 2 s here), and the next session has nothing left to send.
TEST(TwoDevices, AWholeLibraryArrivesInOneSessionHoweverLongTheReceiverWorks) {
    constexpr int calls = 1000;
    TwoDevices d;
    std::vector<std::string> ids;
    for (int k = 0; k < calls; ++k) {
        const std::string id = std::to_string(1700000000 + k) + "-" + std::to_string(1000000 + k);
        const json value = {{"id", id},
                            {"app", "Zoom"},
                            {"status", "ready"},
                            {"startedAt", "2024-05-01T09:30:00Z"},
                            {"endedAt", "2024-05-01T10:00:00Z"},
                            {"scratchpad", "notes of " + id},
                            {"turns", json::array({json{{"speaker", "Me"},
                                                        {"start", 0.0},
                                                        {"end", 2.0},
                                                        {"text", "hello " + id}}})}};
        // A plain write: the fixture's own files need no care to survive a crash.
        fs::create_directories(vobi::meeting_dir(d.b.path(), id));
        std::ofstream(vobi::meeting_dir(d.b.path(), id) / "meeting.json") << vobi::meeting_text_from_value(value, true);
        ids.push_back(id);
    }
    Listener listener(d.a.path());
    const auto connect = [&] {
        return probe_lines({"connect", d.b.path().string(), "127.0.0.1:" + listener.port(), d.a_id, "2000"});
    };

    const auto first = connect();
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first.back().value("synced", false), true) << first.back();
    EXPECT_EQ(first.back().value("closed", false), true) << first.back();
    std::size_t folders = 0;
    for (const auto& entry : fs::directory_iterator(d.a.path() / "Meetings")) folders += entry.is_directory();
    EXPECT_EQ(folders, ids.size());
    for (const std::string& id : {ids.front(), ids[calls / 2], ids.back()}) {
        const auto on_a = meeting_on(d.a.path(), id);
        ASSERT_TRUE(on_a) << id;
        EXPECT_EQ(*on_a, *meeting_on(d.b.path(), id)) << id;
    }

    const auto second = connect();
    ASSERT_FALSE(second.empty());
    EXPECT_EQ(second.back().at("sent_rows"), 0);
    EXPECT_EQ(second.back().at("received_rows"), 0);
}

TEST(TwoDevices, ARemovedDeviceGetsEndOfFileAndTheNewEpochIsSealedToTheRestOnly) {
    TwoDevices d;
    Listener listener(d.a.path());
    ASSERT_TRUE(has_event(d.connect(listener), "Synced"));
    const std::string epoch = probe_lines({"remove", d.a.path().string(), d.b_id}).at(0).at("epoch");

    const auto refused = d.connect(listener, 2);
    ASSERT_EQ(refused.size(), 1U);  // no event at all: the listener stayed silent
    EXPECT_EQ(refused[0].at("received_rows"), 0);

    const auto identity = vobi::lan::read_sync_identity(d.a.path());
    auto store = vobi::sync::sync_store_open_at(vobi::sync::sync_store_path(d.a.path()), identity->device_id);
    const auto rows = vobi::sync::sync_rows_of_object(*store, "epoch", epoch);
    ASSERT_TRUE(rows);
    std::vector<std::string> sealed;
    for (const auto& row : *rows) {
        if (row.id.field == "sealed") sealed.push_back(row.id.key);
    }
    EXPECT_EQ(sealed, std::vector<std::string>{d.a_id});
}

TEST(TwoDevices, TheServiceListensOnceALibraryAppearsAndLogsOnlyThen) {
    testkit::TempDir a;
    probe_lines({"identity", a.path().string()});
    Listener listener(a.path());
    // Without a store and a library the service only waits, silently.
    EXPECT_FALSE(fs::exists(a / "vobi.log"));
    EXPECT_FALSE(fs::exists(a / "sync/store.sqlite"));
    probe_lines({"found", a.path().string()});
    EXPECT_NE(listener.port(), "0");  // within the service's next attempt
    EXPECT_EQ(meta_of(a.path(), "listener_port"), listener.port());
}

TEST(TwoDevices, TheKeyTheStoreAndTheirFolderAreTheOwnersOnly) {
    TwoDevices d;
    for (const fs::path& support : {d.a.path(), d.b.path()}) {
        EXPECT_EQ(mode_of(support / "sync"), 0700U) << support;
        EXPECT_EQ(mode_of(support / "sync/identity.key"), 0600U) << support;
        EXPECT_EQ(mode_of(support / "sync/store.sqlite"), 0600U) << support;
    }
}

}  // namespace
