/*
 * Pins how a meeting is judged to have been recorded on this device or on another. The answer
 * rests first on the meeting's recorded_by, compared with the id of the sync store or, where there
 * is no store, with the roster's own id. Without recorded_by, the device that stamped the
 * meeting's startedAt cell decides. Whenever nothing speaks against it, the meeting counts as
 * recorded here. The same judgement then filters a list of meetings.
 */
#include "vobi-core/sync/sync_origin.hpp"

#include <gtest/gtest.h>

#include "store_testing.hpp"
#include "vobi-core/records/atomic_file.hpp"
#include "vobi-core/records/hex_text.hpp"
#include "vobi-core/sync/sync_roster.hpp"

namespace {

using namespace vobi;
using namespace vobi::sync;
using namespace vobi::sync::testing;
namespace fs = std::filesystem;

Meeting meeting(std::string id, std::optional<std::string> recorded_by) {
    Meeting m;
    m.id = std::move(id);
    m.recorded_by = std::move(recorded_by);
    return m;
}

// The assertion leaves only this helper when it fails, so the calling test goes on.
void write_roster(const fs::path& support, std::string me) {
    ASSERT_TRUE(ensure_private_dir(support / "sync"));
    testkit::write_file(device_roster_path(support), device_roster_text(Roster{std::move(me), {}}));
}

TEST(SyncOrigin, ByRecordedBy) {
    const DeviceId this_device = device(0xab);  // hex with letters, to tell the cases apart
    const std::string here = encode_hex(this_device);
    const std::string there = encode_hex(device(2));
    std::string here_upper = here;
    // toupper is undefined for a negative char, hence the cast to unsigned char first.
    for (char& c : here_upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    enum class Known { store, roster_only, roster_empty, nothing };
    const struct {
        std::string_view name;
        Known known;
        std::string recorded_by;
        bool here;
    } cases[] = {
        {"this store's id", Known::store, here, true},
        {"another device's id", Known::store, there, false},
        {"the id in capitals", Known::store, here_upper, false},
        {"the roster's me", Known::roster_only, here, true},
        {"not the roster's me", Known::roster_only, there, false},
        {"an empty me knows nothing", Known::roster_empty, there, true},
        {"nothing known", Known::nothing, there, true},
    };
    for (const auto& c : cases) {
        testkit::TempDir support;
        std::optional<SyncStore> store;
        if (c.known == Known::store) {
            // Store and roster disagree on purpose: were the roster asked first, the first two
            // cases would come out the other way round.
            store = open_store(sync_store_path(support.path()), this_device);
            write_roster(support.path(), there);  // the store wins over the roster
        }
        if (c.known == Known::roster_only) write_roster(support.path(), here);
        if (c.known == Known::roster_empty) write_roster(support.path(), "");
        // The store holds no rows for this meeting, so recorded_by alone can tip the answer.
        EXPECT_EQ(meeting_recorded_here(support.path(), "1-a", c.recorded_by), c.here) << c.name;
    }
}

TEST(SyncOrigin, WithoutRecordedByTheStartCellDecides) {
    // The store belongs to device 1, so a startedAt stamp of device 2 means recorded elsewhere.
    ScratchStore s(device(1));
    ok(sync_apply_incoming(s.store,
                           std::vector<Row>{
                               cell("meeting", "1-away", "startedAt", "t", Stamp{5, 0, device(2)}, 1),
                               cell("meeting", "1-own", "startedAt", "t", Stamp{5, 0, device(1)}, 1),
                               cell("meeting", "1-own", "title", "x", Stamp{5, 0, device(2)}, 2),
                           },
                           1000.0));
    EXPECT_FALSE(meeting_recorded_here(s.dir.path(), "1-away", std::nullopt));
    EXPECT_TRUE(meeting_recorded_here(s.dir.path(), "1-own", std::nullopt));  // other fields do not count
    EXPECT_TRUE(meeting_recorded_here(s.dir.path(), "1-new", std::nullopt));  // no rows at all
    EXPECT_FALSE(meeting_recorded_here(s.dir.path(), "1-away", ""));          // empty is absent

    std::vector<Meeting> meetings{meeting("1-own", std::nullopt), meeting("1-away", std::nullopt),
                                  meeting("1-x", encode_hex(device(1))), meeting("1-y", encode_hex(device(3))),
                                  meeting("1-new", std::nullopt)};
    // The list is filtered in place and keeps its order: "1-away" falls out by its stamp, "1-y" by
    // its recorded_by.
    mark_meetings_by_origin(s.dir.path(), meetings);
    std::vector<std::string> kept;
    for (const Meeting& m : meetings) kept.push_back(m.id);
    EXPECT_EQ(kept, (std::vector<std::string>{"1-own", "1-x", "1-new"}));

    // The id that was foreign above counts as local once there is no store to hold its rows.
    testkit::TempDir no_store;
    EXPECT_TRUE(meeting_recorded_here(no_store.path(), "1-away", std::nullopt));
}

}  // namespace
