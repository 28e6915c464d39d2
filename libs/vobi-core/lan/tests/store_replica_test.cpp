// Real sessions between two support folders: each side's session talks to
// its store through the sync store's `StoreReplica`, bytes carried from one
// session to the other in memory.

#include "vobi-core/sync/store_replica.hpp"

#include <gtest/gtest.h>

#include <testkit/testkit.hpp>

#include "lan_test_support.hpp"
#include "vobi-core/memory/memory_people.hpp"
#include "vobi-core/records/atomic_file.hpp"
#include "vobi-core/records/json_record.hpp"
#include "vobi-core/records/meeting.hpp"
#include "vobi-core/records/meeting_store.hpp"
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
