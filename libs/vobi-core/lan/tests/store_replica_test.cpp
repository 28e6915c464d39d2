// Real sessions between two support folders: each side's session talks to
// its store through the sync store's `StoreReplica`, bytes carried from one
// session to the other in memory.

#include "vobi-core/sync/store_replica.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <testkit/testkit.hpp>

#include <atomic>

#include "lan_test_support.hpp"
#include "vobi-core/memory/memory_names.hpp"
#include "vobi-core/memory/memory_people.hpp"
#include "vobi-core/records/atomic_file.hpp"
#include "vobi-core/records/json_record.hpp"
#include "vobi-core/records/meeting.hpp"
#include "vobi-core/records/meeting_store.hpp"
#include "vobi-core/sync/sync_people.hpp"
#include "vobi-core/sync/sync_queries.hpp"
#include "vobi-core/sync/sync_recorder.hpp"

namespace {

using namespace lantest;
namespace fs = std::filesystem;
using nlohmann::json;

constexpr double now_s = 1700000000.0;

struct Folder {
    SyncIdentity identity;
    testkit::TempDir dir;
    vobi::sync::StoreReplica replica;
    explicit Folder(std::uint8_t tag)
        : identity(identity_of(tag)), replica(*vobi::sync::sync_store_open(dir.path(), identity.device_id)) {}
};

void write_meeting(const fs::path& support, const json& value) {
    const std::string id = value.at("id").get<std::string>();
    ASSERT_TRUE(vobi::ensure_private_dir(vobi::meeting_dir(support, id)));
    ASSERT_TRUE(vobi::write_file_atomically(vobi::meeting_dir(support, id) / "meeting.json",
                                            vobi::meeting_text_from_value(value, true)));
}

// Runs one session to its end; the events of each side.
std::pair<std::vector<SessionEvent>, std::vector<SessionEvent>> run_session(Folder& a, Folder& b, double now) {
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
            SessionOutput out = sync_session_feed(sb, to_b, b.replica, now);
            to_b.clear();
            to_a.insert(to_a.end(), out.bytes.begin(), out.bytes.end());
            eb.insert(eb.end(), out.events.begin(), out.events.end());
        }
        if (!to_a.empty()) {
            SessionOutput out = sync_session_feed(sa, to_a, a.replica, now);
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
    ASSERT_TRUE(vobi::save_people(b.dir.path(), {vobi::Person{.id = "P-BOB", .name = "Bob", .prints = {{0, 1, 0, 0}}}}));
    engine_session(a, b, now_s + 1);
    ASSERT_EQ(people_of(a.dir.path()), (std::vector<std::string>{"Ann", "Bob"}));
    ASSERT_EQ(people_of(b.dir.path()), (std::vector<std::string>{"Ann", "Bob"}));

    // Forget Everything on A, as the window leaves the files.
    vobi::erase_memory_folder(a.dir.path());
    vobi::erase_people_memory(a.dir.path());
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
    ASSERT_TRUE(vobi::save_people(a.dir.path(), {vobi::Person{.id = "P-DAN", .name = "Dan"},
                                                 vobi::Person{.id = "P-ANN-2", .name = "Ann"}}));
    engine_session(a, b, now_s + 11);
    EXPECT_EQ(people_of(b.dir.path()), (std::vector<std::string>{"Dan", "Ann"}));
    EXPECT_EQ(people_of(a.dir.path()), (std::vector<std::string>{"Dan", "Ann"}));
}

// While it lives, every database opened reads through it, and it counts the
// bytes SQLite reads from the files (the database, its log), which its page
// counters do not show for the content of large values.
class ReadCounter {
public:
    ReadCounter() : base_(sqlite3_vfs_find(nullptr)), vfs_(*base_) {
        vfs_.szOsFile = static_cast<int>(sizeof(File)) + base_->szOsFile;
        vfs_.zName = "vobi-test-read-counter";
        vfs_.pAppData = this;
        vfs_.xOpen = &open;
        sqlite3_vfs_register(&vfs_, 1);
    }
    ~ReadCounter() { sqlite3_vfs_unregister(&vfs_); }
    ReadCounter(const ReadCounter&) = delete;
    ReadCounter& operator=(const ReadCounter&) = delete;
    std::uint64_t bytes() const { return bytes_.load(); }

private:
    struct File {
        sqlite3_file base;
        ReadCounter* counter;
        sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
    };
    static sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real(); }
    static const sqlite3_io_methods* of(sqlite3_file* f) { return real(f)->pMethods; }

    static int open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out) {
        auto* self = static_cast<ReadCounter*>(vfs->pAppData);
        auto* f = reinterpret_cast<File*>(file);
        f->counter = self;
        const int rc = self->base_->xOpen(self->base_, name, f->real(), flags, out);
        f->base.pMethods = f->real()->pMethods != nullptr ? &methods : nullptr;
        return rc;
    }
    static int read(sqlite3_file* f, void* data, int amount, sqlite3_int64 at) {
        reinterpret_cast<File*>(f)->counter->bytes_ += static_cast<std::uint64_t>(amount);
        return of(f)->xRead(real(f), data, amount, at);
    }
    // No memory map: every byte comes through `read`.
    static int fetch(sqlite3_file*, sqlite3_int64, int, void** p) {
        *p = nullptr;
        return SQLITE_OK;
    }
    static int unfetch(sqlite3_file*, sqlite3_int64, void*) { return SQLITE_OK; }

    static inline const sqlite3_io_methods methods = {
        3,
        [](sqlite3_file* f) { return of(f)->xClose(real(f)); },
        &read,
        [](sqlite3_file* f, const void* d, int n, sqlite3_int64 at) { return of(f)->xWrite(real(f), d, n, at); },
        [](sqlite3_file* f, sqlite3_int64 size) { return of(f)->xTruncate(real(f), size); },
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
};

// The session after the one that carried a large take brings nothing new:
// it reads the store's rows, never the take's bytes.
TEST(StoreReplica, ASessionWithNothingNewReadsNoBlob) {
    ReadCounter reads;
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

}  // namespace
