// Real sessions between two support folders: each side's session talks to
// its store through the sync store's `StoreReplica`, bytes carried from one
// session to the other in memory.

#include "vobi-core/sync/store_replica.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <testkit/testkit.hpp>

#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <sys/stat.h>

#include "lan_test_support.hpp"
#include "vobi-core/memory/memory_names.hpp"
#include "vobi-core/memory/memory_people.hpp"
#include "vobi-core/records/atomic_file.hpp"
#include "vobi-core/records/json_record.hpp"
#include "vobi-core/records/meeting.hpp"
#include "vobi-core/records/meeting_store.hpp"
#include "vobi-core/sync/sync_fields.hpp"
#include "vobi-core/sync/sync_meeting_cells.hpp"
#include "vobi-core/sync/sync_people.hpp"
#include "vobi-core/sync/sync_queries.hpp"
#include "vobi-core/sync/sync_recorder.hpp"

namespace {

using namespace lantest;
namespace fs = std::filesystem;
using nlohmann::json;

constexpr double now_s = 1700000000.0;

// The replica of the store in `support`; an error that opening it gives fails
// the test at once.
vobi::sync::StoreReplica open_replica(const fs::path& support, const SyncIdentity& identity) {
    auto recorder = vobi::sync::sync_store_open(support, identity.device_id);
    if (!recorder) {
        ADD_FAILURE() << "opening the store: " << recorder.error().message();
        std::abort();
    }
    return vobi::sync::StoreReplica(std::move(*recorder));
}

struct Folder {
    SyncIdentity identity;
    testkit::TempDir dir;
    vobi::sync::StoreReplica replica;
    // `before_open` may lay out the support folder before its store is opened.
    explicit Folder(std::uint8_t tag, const std::function<void(const fs::path&, const SyncIdentity&)>& before_open = {})
        : identity(identity_of(tag)), replica([&] {
              if (before_open) before_open(dir.path(), identity);
              return open_replica(dir.path(), identity);
          }()) {}
};

void write_meeting(const fs::path& support, const json& value) {
    const std::string id = value.at("id").get<std::string>();
    ASSERT_TRUE(vobi::ensure_private_dir(vobi::meeting_dir(support, id)));
    ASSERT_TRUE(vobi::write_file_atomically(vobi::meeting_dir(support, id) / "meeting.json",
                                            vobi::meeting_text_from_value(value, true)));
}

// Runs one session to its end, `a` connecting; the events of each side.
// Each side talks to its folder's replica unless given another.
std::pair<std::vector<SessionEvent>, std::vector<SessionEvent>> run_session(Folder& a, Folder& b, double now,
                                                                            SyncReplica* ra = nullptr,
                                                                            SyncReplica* rb = nullptr) {
    SyncReplica& replica_a = ra != nullptr ? *ra : a.replica;
    SyncReplica& replica_b = rb != nullptr ? *rb : b.replica;
    auto start =
        sync_session_initiator(library_view(a.identity, {&a.identity, &b.identity}), a.identity, b.identity.device_id);
    EXPECT_TRUE(start);
    SyncSession sa = std::move(start->session);
    SyncSession sb = sync_session_responder(library_view(b.identity, {&a.identity, &b.identity}), b.identity);
    Bytes to_b = std::move(start->first.bytes);
    Bytes to_a;
    std::vector<SessionEvent> ea;
    std::vector<SessionEvent> eb;
    for (int rounds = 0; (!to_b.empty() || !to_a.empty()) && rounds < 10000; ++rounds) {
        if (!to_b.empty()) {
            SessionOutput out = sync_session_feed(sb, to_b, replica_b, now);
            to_b.clear();
            to_a.insert(to_a.end(), out.bytes.begin(), out.bytes.end());
            eb.insert(eb.end(), out.events.begin(), out.events.end());
        }
        if (!to_a.empty()) {
            SessionOutput out = sync_session_feed(sa, to_a, replica_a, now);
            to_a.clear();
            to_b.insert(to_b.end(), out.bytes.begin(), out.bytes.end());
            ea.insert(ea.end(), out.events.begin(), out.events.end());
        }
    }
    return {ea, eb};
}

bool synced(const std::vector<SessionEvent>& events) {
    return std::any_of(events.begin(), events.end(),
                       [](const SessionEvent& e) { return std::holds_alternative<Synced>(e); });
}

TEST(StoreReplica, ASessionCarriesMeetingsAndPeopleBetweenTwoFolders) {
    Folder a(1);
    Folder b(2);
    json m = {{"id", "m1"},
              {"app", "Zoom"},
              {"status", "ready"},
              {"startedAt", "2024-05-01T09:30:00Z"},
              {"scratchpad", "from A"},
              {"turns", json::array({json{{"speaker", "Me"}, {"start", 0.0}, {"end", 2.0}, {"text", "hi"}}})}};
    write_meeting(a.dir.path(), m);
    ASSERT_TRUE(vobi::save_people(b.dir.path(), {vobi::Person{.id = "P-1", .name = "Ann"}}));
    for (Folder* f : {&a, &b}) ASSERT_TRUE(vobi::sync::sync_refresh_local_rows(f->replica.recorder(), now_s));

    const auto [ea, eb] = run_session(a, b, now_s + 1);
    EXPECT_TRUE(synced(ea));
    EXPECT_TRUE(synced(eb));
    auto text = vobi::read_whole_file(vobi::meeting_dir(b.dir.path(), "m1") / "meeting.json");
    ASSERT_TRUE(text);
    const json on_b = *vobi::json::parse_json_value(*text);
    EXPECT_EQ(on_b.value("scratchpad", ""), "from A");
    EXPECT_EQ(on_b["turns"][0]["text"], "hi");  // the take blob came too
    const std::vector<vobi::Person> people = vobi::load_people(a.dir.path());
    ASSERT_EQ(people.size(), 1u);
    EXPECT_EQ(people[0].name, "Ann");
    EXPECT_EQ(a.replica.version_vector(), b.replica.version_vector());
}

// A meeting that arrives is written with what its files held then, which a
// later recording compares them with. The write-back knows it from the take
// it wrote from; it is what reading the written files gives, whatever the
// take holds: word times, labels and a context, whole times, keys a turn
// does not keep.
TEST(StoreReplica, AnArrivedMeetingKeepsTheBaseItsWrittenFilesMake) {
    const json turn = {{"speaker", "Me"}, {"start", 0.5}, {"end", 2.25}, {"text", "hi / there \u00e9"}};
    const auto with = [&](const json& changes) {
        json t = turn;
        t.update(changes);
        return t;
    };
    struct Case {
        const char* name;
        json turns;
        std::optional<std::string> context = std::nullopt;
        bool voices = false;
    };
    const Case cases[] = {
        {.name = "plain", .turns = json::array({turn})},
        {.name = "words", .turns = json::array({with({{"words", "0 50 10 30"}, {"text", "a b"}})})},
        {.name = "labels and context",
         .turns = json::array({turn, with({{"speaker", "Speaker 1"}})}),
         .context = R"({"title" : "Weekly"})",
         .voices = true},
        {.name = "whole times", .turns = json::array({with({{"start", 1}, {"end", 3}})})},
        {.name = "whole times with a fraction", .turns = json::array({with({{"start", 1.0}, {"end", 3.0}})})},
        {.name = "a key turns do not keep", .turns = json::array({with({{"mood", "glad"}})})},
    };
    for (const Case& c : cases) {
        Folder a(1);
        Folder b(2);
        json m = {{"id", "m1"}, {"app", "Zoom"}, {"status", "ready"}, {"startedAt", "2024-05-01T09:30:00Z"}, {"turns", c.turns}};
        if (c.voices) m["voices"] = json::array({json{{"label", "Me"}}, json{{"label", "Speaker 1"}, {"name", "Ann"}}});
        // Written as it stands, so that the take keeps what the file holds.
        ASSERT_TRUE(vobi::ensure_private_dir(vobi::meeting_dir(a.dir.path(), "m1")));
        ASSERT_TRUE(vobi::write_file_atomically(vobi::meeting_dir(a.dir.path(), "m1") / "meeting.json", m.dump(2)));
        if (c.context) {
            ASSERT_TRUE(vobi::write_file_atomically(vobi::meeting_dir(a.dir.path(), "m1") / "context.json", *c.context));
        }
        ASSERT_TRUE(vobi::sync::sync_refresh_local_rows(a.replica.recorder(), now_s));
        const auto [ea, eb] = run_session(a, b, now_s + 1);
        ASSERT_TRUE(synced(ea) && synced(eb)) << c.name;

        const fs::path dir = vobi::meeting_dir(b.dir.path(), "m1");
        const auto file = vobi::read_whole_file(dir / "meeting.json");
        ASSERT_TRUE(file) << c.name;
        const vobi::sync::MeetingBase want =
            vobi::sync::meeting_base(*vobi::json::parse_json_value(*file), vobi::read_whole_file(dir / "context.json"));
        auto stored = vobi::sync::sync_meta_get(b.replica.recorder().store, "base:m1");
        ASSERT_TRUE(stored && *stored) << c.name;
        const std::size_t line = (*stored)->find('\n');
        ASSERT_NE(line, std::string::npos) << c.name;
        EXPECT_EQ((*stored)->substr(0, line), vobi::sync::blob_hash_hex(*file)) << c.name;
        const json record = {{"take", want.take ? json(*want.take) : json(nullptr)}, {"value", want.value}};
        EXPECT_EQ(vobi::json::parse_json_value((*stored)->substr(line + 1))->dump(), record.dump()) << c.name;
    }
}

// One session as the engine runs it: each side opens its store afresh,
// records its folder's changes, exchanges, and writes back at the end.
void engine_session(Folder& a, Folder& b, double now) {
    for (Folder* f : {&a, &b}) {
        f->replica = vobi::sync::StoreReplica(*vobi::sync::sync_store_open(f->dir.path(), f->identity.device_id));
        ASSERT_TRUE(vobi::sync::sync_refresh_local_rows(f->replica.recorder(), now));
    }
    const auto [ea, eb] = run_session(a, b, now);
    ASSERT_TRUE(synced(ea) && synced(eb));
    for (Folder* f : {&a, &b}) ASSERT_TRUE(vobi::sync::sync_rescan_all(f->replica.recorder()));
}

std::vector<std::string> people_of(const fs::path& support) {
    std::vector<std::string> out;
    for (const vobi::Person& p : vobi::load_people(support)) out.push_back(p.name);
    return out;
}

// What the store of a folder still holds of people: persons in its view, and
// person cells other than deletions (names, prints, links).
std::vector<std::string> stored_people(Folder& f) {
    auto& store = f.replica.recorder().store;
    std::vector<std::string> out;
    const auto view = vobi::sync::load_people_library_view(store);
    EXPECT_TRUE(view);
    if (!view) return out;
    for (const auto& [id, p] : view->people) out.push_back(id + " " + p.name);
    const auto ids = vobi::sync::sync_list_objects(store, "person");
    EXPECT_TRUE(ids);
    if (!ids) return out;
    for (const std::string& id : *ids) {
        const auto rows = vobi::sync::sync_rows_of_object(store, "person", id);
        EXPECT_TRUE(rows);
        if (!rows) return out;
        for (const Row& r : *rows) {
            if (r.ty != RowType::tombstone && !r.value.is_null()) out.push_back(id + " " + r.id.field);
        }
    }
    return out;
}

TEST(StoreReplica, ForgettingEverythingOnOneFolderHoldsOnBothAcrossSessions) {
    Folder a(1);
    Folder b(2);
    vobi::Person ann{.id = "P-ANN", .name = "Ann", .prints = {{1, 0, 0, 0}}, .last_heard = now_s};
    ann.links.push_back(vobi::make_link("mailto:ann@example.com", std::nullopt, now_s));
    ASSERT_TRUE(vobi::save_people(a.dir.path(), {ann}));
    ASSERT_TRUE(
        vobi::save_people(b.dir.path(), {vobi::Person{.id = "P-BOB", .name = "Bob", .prints = {{0, 1, 0, 0}}}}));
    engine_session(a, b, now_s + 1);
    ASSERT_EQ(people_of(a.dir.path()), (std::vector<std::string>{"Ann", "Bob"}));
    ASSERT_EQ(people_of(b.dir.path()), (std::vector<std::string>{"Ann", "Bob"}));

    // Forget Everything on A as the window does it: the store, then the files.
    ASSERT_TRUE(vobi::sync::sync_record_forget_everything(a.replica.recorder(), now_s + 1));
    ASSERT_TRUE(vobi::erase_people_memory(a.dir.path()));
    vobi::erase_memory_folder(a.dir.path());
    for (int session = 1; session <= 2; ++session) {
        engine_session(a, b, now_s + 1 + session);
        for (Folder* f : {&a, &b}) {
            SCOPED_TRACE("session " + std::to_string(session) + (f == &a ? ", A" : ", B"));
            EXPECT_EQ(people_of(f->dir.path()), std::vector<std::string>{});
            EXPECT_EQ(stored_people(*f), std::vector<std::string>{});
        }
    }

    // Named afterwards, on either side: synced as before.
    ASSERT_TRUE(vobi::save_people(b.dir.path(), {vobi::Person{.id = "P-DAN", .name = "Dan"}}));
    engine_session(a, b, now_s + 10);
    ASSERT_TRUE(vobi::save_people(
        a.dir.path(), {vobi::Person{.id = "P-DAN", .name = "Dan"}, vobi::Person{.id = "P-ANN-2", .name = "Ann"}}));
    engine_session(a, b, now_s + 11);
    EXPECT_EQ(people_of(b.dir.path()), (std::vector<std::string>{"Dan", "Ann"}));
    EXPECT_EQ(people_of(a.dir.path()), (std::vector<std::string>{"Dan", "Ann"}));
}

void write_call(const fs::path& support, const std::string& id, const std::string& scratchpad) {
    write_meeting(
        support,
        {{"id", id},
         {"app", "Zoom"},
         {"status", "ready"},
         {"startedAt", "2024-05-01T09:30:00Z"},
         {"scratchpad", scratchpad},
         {"turns", json::array({json{{"speaker", "Me"}, {"start", 0.0}, {"end", 2.0}, {"text", "hello " + id}}})}});
}

// Every meeting.json of a support folder, by meeting id.
std::map<std::string, json> calls_of(const fs::path& support) {
    std::map<std::string, json> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(support / "Meetings", ec)) {
        auto text = vobi::read_whole_file(entry.path() / "meeting.json");
        if (text) out[entry.path().filename().string()] = *vobi::json::parse_json_value(*text);
    }
    return out;
}

std::string scratchpad_of(const fs::path& support, const std::string& id) {
    const auto calls = calls_of(support);
    const auto it = calls.find(id);
    return it == calls.end() ? "<no call>" : it->second.value("scratchpad", "");
}

// Forwards to a replica and counts the rows it is given.
class RowsIn final : public SyncReplica {
public:
    explicit RowsIn(SyncReplica& inner) : inner_(inner) {}
    std::size_t rows = 0;

    DeviceId local_device() const override { return inner_.local_device(); }
    StoreResult<VersionVector> version_vector() override { return inner_.version_vector(); }
    StoreResult<PeerRows> rows_since(const VersionVector& peer) override { return inner_.rows_since(peer); }
    StoreResult<void> apply_rows(std::span<const Row> batch, double now) override {
        rows += batch.size();
        return inner_.apply_rows(batch, now);
    }
    StoreResult<std::vector<DeviceId>> merge_vector(const VersionVector& peer, double now) override {
        return inner_.merge_vector(peer, now);
    }
    StoreResult<std::vector<std::string>> list_blobs() override { return inner_.list_blobs(); }
    StoreResult<std::optional<std::string>> get_blob(std::string_view hash) override { return inner_.get_blob(hash); }
    StoreResult<bool> put_blob(std::string_view hash, std::string_view bytes) override {
        return inner_.put_blob(hash, bytes);
    }
    StoreResult<ObjectDigests> object_digests() override { return inner_.object_digests(); }
    StoreResult<std::vector<Row>> object_rows(std::span<const ObjectKey> objects) override {
        return inner_.object_rows(objects);
    }
    StoreResult<std::optional<vobi::sync::VersionEntry>> line_from_peer(const DeviceId& peer) override {
        return inner_.line_from_peer(peer);
    }
    StoreResult<void> keep_line_from_peer(const DeviceId& peer, const vobi::sync::VersionEntry& line) override {
        return inner_.keep_line_from_peer(peer, line);
    }

private:
    SyncReplica& inner_;
};

struct Exchange {
    bool synced_first = false;
    bool synced_second = false;
    std::size_t rows_to_first = 0;
    std::size_t rows_to_second = 0;
};

// One session as the engine runs it, `first` connecting: each side opens its
// store afresh and records its folder's changes first.
Exchange engine_exchange(Folder& first, Folder& second, double now) {
    for (Folder* f : {&first, &second}) {
        f->replica = open_replica(f->dir.path(), f->identity);
        EXPECT_TRUE(vobi::sync::sync_refresh_local_rows(f->replica.recorder(), now));
    }
    RowsIn to_first(first.replica);
    RowsIn to_second(second.replica);
    const auto [e1, e2] = run_session(first, second, now, &to_first, &to_second);
    return {synced(e1), synced(e2), to_first.rows, to_second.rows};
}

enum class PutBack { store, folder };

// A copy of a support folder as a backup holds it: the store alone, or
// every file. The store is copied whole while it is open, as a backup tool
// that knows SQLite copies it.
void back_up(const fs::path& support, const fs::path& to, PutBack what) {
    if (what == PutBack::folder) fs::copy(support, to, fs::copy_options::recursive);
    fs::create_directories(to / "sync");
    for (const char* end : {"", "-wal", "-shm"}) fs::remove(to / "sync" / (std::string("store.sqlite") + end));
    kit::sql::Database db = *kit::sql::Database::open(vobi::sync::sync_store_path(support));
    ASSERT_TRUE(db.exec("VACUUM INTO '" + (to / "sync" / "store.sqlite").string() + "'"));
}

// Puts the copy back while the folder's store is closed.
void put_back(Folder& f, const fs::path& backup, PutBack what) {
    const testkit::TempDir elsewhere;
    f.replica = open_replica(elsewhere.path(), f.identity);  // closes the folder's store
    if (what == PutBack::folder) {
        for (const auto& entry : fs::directory_iterator(f.dir.path())) fs::remove_all(entry.path());
        fs::copy(backup, f.dir.path(), fs::copy_options::recursive);
    } else {
        for (const char* end : {"-wal", "-shm"}) fs::remove(f.dir / "sync" / (std::string("store.sqlite") + end));
        fs::copy_file(backup / "sync" / "store.sqlite", f.dir / "sync" / "store.sqlite",
                      fs::copy_options::overwrite_existing);
    }
    f.replica = open_replica(f.dir.path(), f.identity);
}

// A's store, or its whole support folder, is put back from a copy taken
// before changes that reached B. What A changes afterwards reaches B, what
// A lost comes back from B, and both folders end equal, whichever side
// connects, also when B's store was put back too.
TEST(StoreReplica, AStorePutBackFromAnOlderCopyStillSyncsEveryChangeMadeSince) {
    const struct {
        std::string_view name;
        PutBack what;
        bool restored_connects;
        bool both;
    } cases[] = {
        {"the store alone, the other device connecting", PutBack::store, false, false},
        {"the whole folder, the other device connecting", PutBack::folder, false, false},
        {"the store alone, the restored device connecting", PutBack::store, true, false},
        {"the whole folder, the restored device connecting", PutBack::folder, true, false},
        {"both stores put back", PutBack::store, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Folder a(1);
        Folder b(2);
        const testkit::TempDir a_copy;
        const testkit::TempDir b_copy;
        double now = now_s;
        const auto session = [&](Folder& first, Folder& second) { return engine_exchange(first, second, now += 10); };
        write_call(a.dir.path(), "m-a1", "first on A");
        write_call(a.dir.path(), "m-a2", "second on A");
        write_call(b.dir.path(), "m-b1", "first on B");
        ASSERT_TRUE(session(b, a).synced_first);
        back_up(a.dir.path(), a_copy.path(), c.what);

        // Reaches B, then A loses it (with a folder put back) or keeps only
        // the files (with the store alone).
        write_call(a.dir.path(), "m-a3", "made on A before the put-back");
        write_call(a.dir.path(), "m-a1", "edited on A before the put-back");
        write_call(b.dir.path(), "m-b2", "made on B before the put-back");
        ASSERT_TRUE(session(b, a).synced_first);
        if (c.both) {
            // B's copy is younger than A's: each holds more of the other's
            // log than the other keeps.
            back_up(b.dir.path(), b_copy.path(), c.what);
            write_call(b.dir.path(), "m-b3", "made on B before its put-back");
            ASSERT_TRUE(session(a, b).synced_first);
        }
        put_back(a, a_copy.path(), c.what);
        if (c.both) put_back(b, b_copy.path(), c.what);

        write_call(a.dir.path(), "m-a4", "made on A after the put-back");
        write_call(a.dir.path(), "m-a2", "edited on A after the put-back");
        write_call(b.dir.path(), "m-b1", "edited on B after the put-back");
        const auto repair_session = [&] { return c.restored_connects ? session(a, b) : session(b, a); };
        Exchange repair = repair_session();
        // Where A had written more rows since the put-back than it lost, the
        // rows it lost are asked back at the next session, and neither side
        // reports synced before they are in.
        const auto a_synced = [&](const Exchange& e) { return c.restored_connects ? e.synced_first : e.synced_second; };
        if (!a_synced(repair)) {
            EXPECT_FALSE(repair.synced_first || repair.synced_second);
            repair = repair_session();
        }
        EXPECT_TRUE(repair.synced_first);
        EXPECT_TRUE(repair.synced_second);
        EXPECT_EQ(scratchpad_of(b.dir.path(), "m-a4"), "made on A after the put-back");
        EXPECT_EQ(scratchpad_of(b.dir.path(), "m-a2"), "edited on A after the put-back");
        EXPECT_EQ(scratchpad_of(a.dir.path(), "m-b1"), "edited on B after the put-back");
        EXPECT_EQ(scratchpad_of(a.dir.path(), "m-a3"), "made on A before the put-back");
        EXPECT_EQ(scratchpad_of(a.dir.path(), "m-a1"), "edited on A before the put-back");
        EXPECT_EQ(calls_of(a.dir.path()).size(), c.both ? 7u : 6u);
        EXPECT_EQ(calls_of(a.dir.path()), calls_of(b.dir.path()));

        // Repaired once: the next session carries to B at most the rows A
        // took back, under the seqs A gave them, the one after nothing, and a
        // change made later travels as any other.
        const Exchange after = session(a, b);
        EXPECT_TRUE(after.synced_first && after.synced_second);
        EXPECT_EQ(after.rows_to_first, 0u);
        const Exchange again = session(b, a);
        EXPECT_TRUE(again.synced_first && again.synced_second);
        EXPECT_EQ(again.rows_to_first, 0u);
        EXPECT_EQ(again.rows_to_second, 0u);
        write_call(a.dir.path(), "m-a2", "edited on A later");
        const Exchange later = session(b, a);
        EXPECT_TRUE(later.synced_first && later.synced_second);
        EXPECT_EQ(scratchpad_of(b.dir.path(), "m-a2"), "edited on A later");
        EXPECT_EQ(calls_of(a.dir.path()), calls_of(b.dir.path()));
        EXPECT_EQ(a.replica.version_vector(), b.replica.version_vector());
    }
}

// While it lives, every database opened goes through it. It counts the bytes
// SQLite reads from the files (the database, its log), which its page
// counters do not show for the content of large values, and it can play a
// small disk under one folder: given a number of free bytes, a write that
// would grow the files there beyond them fails with SQLITE_FULL, as a full
// file system makes it fail; shrinking or removing a file frees its bytes.
class FileShim {
public:
    FileShim() : base_(sqlite3_vfs_find(nullptr)), vfs_(*base_) {
        vfs_.szOsFile = static_cast<int>(sizeof(File)) + base_->szOsFile;
        vfs_.zName = "vobi-test-file-shim";
        vfs_.pAppData = this;
        vfs_.xOpen = &open;
        vfs_.xDelete = &remove;
        sqlite3_vfs_register(&vfs_, 1);
    }
    ~FileShim() {
        sqlite3_vfs_unregister(&vfs_);
        sqlite3_vfs_register(base_, 1);
    }
    FileShim(const FileShim&) = delete;
    FileShim& operator=(const FileShim&) = delete;
    std::uint64_t bytes() const { return bytes_.load(); }
    // Free bytes under `folder` from now on; none: as much as the real disk
    // has. Files elsewhere are never limited.
    void set_room(const fs::path& folder, std::optional<std::int64_t> room) {
        const std::lock_guard lock(mutex_);
        folder_ = folder.string() + "/";
        room_ = room;
    }

private:
    struct File {
        sqlite3_file base;
        FileShim* shim;
        bool limited;  // under the small disk's folder
        bool delete_on_close;
        sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
    };
    static File* file(sqlite3_file* f) { return reinterpret_cast<File*>(f); }
    static sqlite3_file* real(sqlite3_file* f) { return file(f)->real(); }
    static const sqlite3_io_methods* of(sqlite3_file* f) { return real(f)->pMethods; }
    static sqlite3_int64 size_of(sqlite3_file* f) {
        sqlite3_int64 size = 0;
        return of(f)->xFileSize(real(f), &size) == SQLITE_OK ? size : 0;
    }
    // Takes `grow` bytes (or gives back, when below zero); false when they
    // are not free.
    bool take(sqlite3_int64 grow) {
        const std::lock_guard lock(mutex_);
        if (!room_) return true;
        if (grow == 0) return true;
        if (grow > *room_) return false;
        *room_ -= grow;
        return true;
    }

    static int open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* out_file, int flags, int* out) {
        auto* self = static_cast<FileShim*>(vfs->pAppData);
        File* f = file(out_file);
        f->shim = self;
        f->limited = name != nullptr && self->under_folder(name);
        f->delete_on_close = (flags & SQLITE_OPEN_DELETEONCLOSE) != 0;
        const int rc = self->base_->xOpen(self->base_, name, f->real(), flags, out);
        f->base.pMethods = f->real()->pMethods != nullptr ? &methods : nullptr;
        return rc;
    }
    static int remove(sqlite3_vfs* vfs, const char* name, int sync_dir) {
        auto* self = static_cast<FileShim*>(vfs->pAppData);
        struct stat st {};
        const sqlite3_int64 size = ::stat(name, &st) == 0 ? st.st_size : 0;
        const int rc = self->base_->xDelete(self->base_, name, sync_dir);
        if (rc == SQLITE_OK && self->under_folder(name)) self->take(-size);
        return rc;
    }
    static int close(sqlite3_file* f) {
        if (file(f)->limited && file(f)->delete_on_close) file(f)->shim->take(-size_of(f));
        return of(f)->xClose(real(f));
    }
    static int read(sqlite3_file* f, void* data, int amount, sqlite3_int64 at) {
        file(f)->shim->bytes_ += static_cast<std::uint64_t>(amount);
        return of(f)->xRead(real(f), data, amount, at);
    }
    static int write(sqlite3_file* f, const void* data, int amount, sqlite3_int64 at) {
        const sqlite3_int64 grow = std::max<sqlite3_int64>(at + amount - size_of(f), 0);
        if (file(f)->limited && !file(f)->shim->take(grow)) return SQLITE_FULL;
        return of(f)->xWrite(real(f), data, amount, at);
    }
    static int truncate(sqlite3_file* f, sqlite3_int64 size) {
        const sqlite3_int64 grow = size - size_of(f);
        if (file(f)->limited && !file(f)->shim->take(grow)) return SQLITE_FULL;
        return of(f)->xTruncate(real(f), size);
    }
    // No memory map: every byte comes through `read`.
    static int fetch(sqlite3_file*, sqlite3_int64, int, void** p) {
        *p = nullptr;
        return SQLITE_OK;
    }
    static int unfetch(sqlite3_file*, sqlite3_int64, void*) { return SQLITE_OK; }

    static inline const sqlite3_io_methods methods = {
        3,
        &close,
        &read,
        &write,
        &truncate,
        [](sqlite3_file* f, int flags) { return of(f)->xSync(real(f), flags); },
        [](sqlite3_file* f, sqlite3_int64* size) { return of(f)->xFileSize(real(f), size); },
        [](sqlite3_file* f, int lock) { return of(f)->xLock(real(f), lock); },
        [](sqlite3_file* f, int lock) { return of(f)->xUnlock(real(f), lock); },
        [](sqlite3_file* f, int* out) { return of(f)->xCheckReservedLock(real(f), out); },
        [](sqlite3_file* f, int op, void* arg) { return of(f)->xFileControl(real(f), op, arg); },
        [](sqlite3_file* f) { return of(f)->xSectorSize(real(f)); },
        [](sqlite3_file* f) { return of(f)->xDeviceCharacteristics(real(f)); },
        [](sqlite3_file* f, int page, int size, int extend, void volatile** p) {
            return of(f)->xShmMap(real(f), page, size, extend, p);
        },
        [](sqlite3_file* f, int offset, int n, int flags) { return of(f)->xShmLock(real(f), offset, n, flags); },
        [](sqlite3_file* f) { of(f)->xShmBarrier(real(f)); },
        [](sqlite3_file* f, int remove) { return of(f)->xShmUnmap(real(f), remove); },
        &fetch,
        &unfetch,
    };

    sqlite3_vfs* base_;
    sqlite3_vfs vfs_;
    std::atomic<std::uint64_t> bytes_{0};
    bool under_folder(std::string_view name) {
        const std::lock_guard lock(mutex_);
        return !folder_.empty() && name.starts_with(folder_);
    }

    std::mutex mutex_;
    std::string folder_;
    std::optional<std::int64_t> room_;
};

// The session after the one that carried a large take brings nothing new:
// it reads the store's rows, never the take's bytes.
TEST(StoreReplica, ASessionWithNothingNewReadsNoBlob) {
    FileShim reads;
    Folder a(1);
    Folder b(2);
    json turns = json::array();
    for (int k = 0; k < 20000; ++k) {
        turns.push_back(json{{"speaker", k % 2 ? "Me" : "Speaker 1"},
                             {"start", k * 2.0},
                             {"end", k * 2.0 + 1.5},
                             {"text", "we went through the plan item by item, once " + std::to_string(k * 7919)}});
    }
    write_meeting(a.dir.path(), {{"id", "m1"},
                                 {"app", "Zoom"},
                                 {"status", "ready"},
                                 {"startedAt", "2024-05-01T09:30:00Z"},
                                 {"turns", std::move(turns)}});
    ASSERT_TRUE(vobi::sync::sync_refresh_local_rows(a.replica.recorder(), now_s));
    {
        const auto [ea, eb] = run_session(a, b, now_s + 1);
        ASSERT_TRUE(synced(ea) && synced(eb));
    }
    std::size_t blob_bytes = 0;
    {
        auto& store = b.replica.recorder().store;
        const auto hashes = vobi::sync::sync_referenced_blob_hashes(store);
        ASSERT_TRUE(hashes);
        for (const std::string& h : *hashes) blob_bytes += (*vobi::sync::sync_blob_get(store, h))->size();
    }
    ASSERT_GT(blob_bytes, 1'000'000U);

    // As the engine runs each session: connections of its own, opened fresh.
    for (Folder* f : {&a, &b}) {
        f->replica = vobi::sync::StoreReplica(*vobi::sync::sync_store_open(f->dir.path(), f->identity.device_id));
    }
    const std::uint64_t before = reads.bytes();
    for (Folder* f : {&a, &b}) ASSERT_TRUE(vobi::sync::sync_refresh_local_rows(f->replica.recorder(), now_s + 2));
    const auto [ea, eb] = run_session(a, b, now_s + 2);
    ASSERT_TRUE(synced(ea) && synced(eb));
    for (Folder* f : {&a, &b}) ASSERT_TRUE(vobi::sync::sync_rescan_all(f->replica.recorder()));
    const std::uint64_t read = reads.bytes() - before;
    EXPECT_LT(read, blob_bytes / 8) << "both sides together read " << read << " bytes; the take holds " << blob_bytes;
}

std::vector<std::string> sql_lines(kit::sql::Database& db, std::string_view sql) {
    std::vector<std::string> out;
    auto read = kit::sql::for_each_row(db, sql, [&](const kit::sql::Statement& st) {
        std::string line;
        for (int c = 0; c < st.column_count(); ++c) line += (c ? "|" : "") + st.column_text(c);
        out.push_back(line);
    });
    EXPECT_TRUE(read) << read.error().message;
    return out;
}

// A store made before its blobs had row ids, on a disk with less room than a
// copy of them takes: it opens and syncs as it is, and gets the new layout at
// the first open that finds room, without growing.
TEST(StoreReplica, AnOldStoreOnAFullDiskSyncsAndMovesItsBlobsOnceThereIsRoom) {
    FileShim disk;
    std::uintmax_t old_size = 0;
    const auto old_store = [&](const fs::path& support, const SyncIdentity& identity) {
        json turns = json::array();
        for (int k = 0; k < 12000; ++k) {
            turns.push_back(json{{"speaker", k % 2 ? "Me" : "Speaker 1"},
                                 {"start", k * 2.0},
                                 {"end", k * 2.0 + 1.5},
                                 {"text", "we read the figures line by line, number " + std::to_string(k * 7919)}});
        }
        write_meeting(support, {{"id", "m1"},
                                {"app", "Zoom"},
                                {"status", "ready"},
                                {"startedAt", "2024-05-01T09:30:00Z"},
                                {"turns", std::move(turns)}});
        {
            vobi::sync::StoreReplica made = open_replica(support, identity);
            ASSERT_TRUE(vobi::sync::sync_refresh_local_rows(made.recorder(), now_s));
        }
        const fs::path path = vobi::sync::sync_store_path(support);
        {
            kit::sql::Database db = *kit::sql::Database::open(path);
            ASSERT_TRUE(
                db.exec("CREATE TABLE keyed (hash TEXT PRIMARY KEY, bytes BLOB NOT NULL) WITHOUT ROWID;"
                        "INSERT INTO keyed SELECT hash, bytes FROM blobs; DROP TABLE blobs;"
                        "ALTER TABLE keyed RENAME TO blobs; VACUUM;"));
        }
        old_size = fs::file_size(path);
        ASSERT_GT(old_size, 1'000'000U);
        // Room for a session's rows, not for a second copy of the take.
        disk.set_room(support, static_cast<std::int64_t>(old_size / 4));
    };
    Folder a(1, old_store);
    Folder b(2);
    const std::string keyed_layout =
        "CREATE TABLE \"blobs\" (hash TEXT PRIMARY KEY, bytes BLOB NOT NULL) WITHOUT ROWID";
    const std::string row_id_layout = "CREATE TABLE \"blobs\" (hash TEXT PRIMARY KEY, bytes BLOB NOT NULL)";
    const std::string_view layout_sql = "SELECT sql FROM sqlite_master WHERE type = 'table' AND name LIKE 'blobs%'";
    EXPECT_EQ(sql_lines(a.replica.recorder().store.db, layout_sql), std::vector<std::string>{keyed_layout});

    write_meeting(b.dir.path(),
                  {{"id", "m2"},
                   {"app", "Meet"},
                   {"status", "ready"},
                   {"startedAt", "2024-05-02T09:30:00Z"},
                   {"turns", json::array({json{{"speaker", "Me"}, {"start", 0.0}, {"end", 2.0}, {"text", "hello"}}})}});
    ASSERT_TRUE(vobi::sync::sync_refresh_local_rows(b.replica.recorder(), now_s));
    ASSERT_TRUE(vobi::sync::sync_refresh_local_rows(a.replica.recorder(), now_s));
    const auto [ea, eb] = run_session(a, b, now_s + 1);
    EXPECT_TRUE(synced(ea));
    EXPECT_TRUE(synced(eb));
    const auto turn_text = [](const fs::path& support, std::string_view id, std::size_t at) -> std::string {
        auto text = vobi::read_whole_file(vobi::meeting_dir(support, std::string(id)) / "meeting.json");
        if (!text) return "no meeting.json";
        return (*vobi::json::parse_json_value(*text))["turns"][at].value("text", "");
    };
    EXPECT_EQ(turn_text(a.dir.path(), "m2", 0), "hello");
    EXPECT_EQ(turn_text(b.dir.path(), "m1", 11999),
              "we read the figures line by line, number " + std::to_string(11999 * 7919));

    disk.set_room(a.dir.path(), std::nullopt);
    a.replica = open_replica(a.dir.path(), a.identity);
    auto& db = a.replica.recorder().store.db;
    EXPECT_EQ(sql_lines(db, layout_sql), std::vector<std::string>{row_id_layout});
    EXPECT_EQ(sql_lines(db, "SELECT count(*) FROM blobs"), std::vector<std::string>{"2"});
    const auto hashes = vobi::sync::sync_referenced_blob_hashes(a.replica.recorder().store);
    ASSERT_TRUE(hashes);
    ASSERT_EQ(hashes->size(), 2u);
    for (const std::string& h : *hashes) {
        auto bytes = vobi::sync::sync_blob_get(a.replica.recorder().store, h);
        ASSERT_TRUE(bytes && *bytes) << h;
        EXPECT_EQ(vobi::sync::blob_hash_hex(**bytes), h);
    }
    const std::uintmax_t new_size = fs::file_size(vobi::sync::sync_store_path(a.dir.path()));
    EXPECT_LE(new_size, old_size + old_size / 10) << "from " << old_size << " bytes to " << new_size;
    EXPECT_EQ(a.replica.version_vector(), b.replica.version_vector());
}

TEST(StoreReplica, AStoreFailureReachesTheSessionAsTheStoresOwnError) {
    Folder a(1);
    kit::sql::Database other = *kit::sql::Database::open(vobi::sync::sync_store_path(a.dir.path()));
    ASSERT_TRUE(other.exec("DROP TABLE vector"));
    vobi::sync::SyncReplica& seen = a.replica;  // as the session sees it
    const auto vector = seen.version_vector();
    ASSERT_FALSE(vector);
    // The kind and SQLite's own code come through, not only a text.
    ASSERT_EQ(vector.error().kind(), vobi::sync::StoreErrorKind::Sqlite);
    EXPECT_EQ(vector.error().as<vobi::sync::store_error::Sqlite>().code, 1);  // SQLITE_ERROR: no such table
    EXPECT_NE(vector.error().message().find("sqlite: "), std::string::npos) << vector.error().message();
    EXPECT_NE(vector.error().message().find("vector"), std::string::npos) << vector.error().message();
}

// label -> name of the call's voices, as a folder's meeting.json holds them.
std::map<std::string, std::string> voice_names(const fs::path& support) {
    std::map<std::string, std::string> out;
    const auto meeting = vobi::load_meeting(support, "m1");
    if (!meeting || !meeting->voices) return out;
    for (const vobi::Voice& v : *meeting->voices) {
        if (v.name) out[v.label] = *v.name;
    }
    return out;
}

// While A's window saves the call's scratchpad again and again, as it does
// while the user types, sessions carry B's naming of a fresh voice and its
// renaming of another: none of B's names is lost or taken back, and every
// scratchpad line A was told was saved is kept, on both folders.
TEST(StoreReplica, NamesGivenOnOneFolderSurviveEditsSavedOnTheOtherDuringSessions) {
    constexpr int rounds = 25;
    Folder a(1);
    Folder b(2);
    json voices = json::array({json{{"label", "Me"}}});
    json turns = json::array();
    for (int k = 1; k <= rounds + 1; ++k) {
        const std::string label = "Speaker " + std::to_string(k);
        voices.push_back({{"label", label}});
        turns.push_back({{"speaker", label}, {"start", 2.0 * k}, {"end", 2.0 * k + 1}, {"text", "line " + label}});
    }
    write_meeting(a.dir.path(), {{"id", "m1"},
                                 {"app", "Zoom"},
                                 {"status", "ready"},
                                 {"startedAt", "2024-05-01T09:30:00Z"},
                                 {"turns", turns},
                                 {"voices", voices}});
    // One session as the engine runs it: each side records its folder's
    // changes, the two exchange, and each writes back at the end.
    const auto session = [&](double now) {
        for (Folder* f : {&a, &b}) ASSERT_TRUE(vobi::sync::sync_refresh_local_rows(f->replica.recorder(), now));
        const auto [ea, eb] = run_session(a, b, now);
        ASSERT_TRUE(synced(ea) && synced(eb));
        for (Folder* f : {&a, &b}) ASSERT_TRUE(vobi::sync::sync_rescan_all(f->replica.recorder()));
    };
    session(now_s);
    ASSERT_TRUE(vobi::load_meeting(b.dir.path(), "m1"));

    std::map<std::string, std::string> named;  // label -> the name B gave it last
    std::string saved;                         // the scratchpad lines A was told were saved
    for (int k = 1; k <= rounds; ++k) {
        SCOPED_TRACE("round " + std::to_string(k));
        named["Speaker " + std::to_string(k + 1)] = "Guest " + std::to_string(k);
        named["Speaker 1"] = "Host " + std::to_string(k);
        ASSERT_TRUE(vobi::edit_meeting(b.dir.path(), "m1", [&](vobi::Meeting& m) {
            for (vobi::Voice& v : *m.voices) {
                if (const auto it = named.find(v.label); it != named.end()) v.name = it->second;
            }
            return true;
        }));

        std::atomic<bool> stop{false};
        std::promise<void> typing_started;
        std::thread typing([&] {
            for (int n = 0; n == 0 || !stop.load(); ++n) {
                const std::string line = std::to_string(k) + "." + std::to_string(n) + "\n";
                const auto done = vobi::edit_meeting(a.dir.path(), "m1", [&](vobi::Meeting& m) {
                    m.scratchpad = m.scratchpad.value_or("") + line;
                    return true;
                });
                if (done) saved += line;
                if (n == 0) typing_started.set_value();
            }
        });
        typing_started.get_future().wait();
        session(now_s + k);
        stop.store(true);
        typing.join();
        EXPECT_EQ(voice_names(b.dir.path()), named);
    }
    // The last lines typed reach B with the next sessions.
    session(now_s + rounds + 1);
    session(now_s + rounds + 2);
    for (Folder* f : {&a, &b}) {
        SCOPED_TRACE(f == &a ? "A" : "B");
        EXPECT_EQ(voice_names(f->dir.path()), named);
        const auto meeting = vobi::load_meeting(f->dir.path(), "m1");
        ASSERT_TRUE(meeting);
        EXPECT_EQ(meeting->scratchpad.value_or(""), saved);
    }
}

}  // namespace
