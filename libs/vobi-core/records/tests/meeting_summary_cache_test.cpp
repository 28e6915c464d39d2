// The cached listing of meeting summaries against the plain listing of whole
// meetings, on real folders: the same meetings in the same order after every
// kind of change, whoever made it.
#include "vobi-core/records/meeting_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

namespace {

using namespace vobi;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

Meeting meeting(const std::string& id, int turns) {
    Meeting m;
    m.id = id;
    m.app = "Zoom";
    m.started_at = *parse_time_text("2024-05-01T09:30:00Z");
    m.status = MeetingStatus::ready;
    m.event = "Weekly " + id;
    if (turns > 0) {
        std::vector<Turn> list;
        for (int k = 0; k < turns; ++k) {
            list.push_back(Turn{.end = k + 1.0,
                                .speaker = k % 2 == 0 ? "Me" : "Speaker 1",
                                .start = static_cast<double>(k),
                                .text = "turn " + std::to_string(k),
                                .words = {{.start = k + 0.0, .end = k + 0.5}}});
        }
        m.turns = std::move(list);
    }
    return m;
}

std::vector<MeetingSummary> values(const std::vector<std::shared_ptr<const MeetingSummary>>& list) {
    std::vector<MeetingSummary> out;
    for (const auto& s : list) out.push_back(*s);
    return out;
}

std::vector<MeetingSummary> expected(const fs::path& support) {
    std::vector<MeetingSummary> out;
    for (Meeting& m : list_meetings(support)) out.push_back(summary_of(std::move(m)));
    return out;
}

fs::path file_of(const fs::path& support, const std::string& id) { return support / "Meetings" / id / "meeting.json"; }

timespec changed_at(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_ctim;
}

bool later(const timespec& a, const timespec& b) {
    return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec);
}

// File times advance in steps of the kernel's clock: touch a probe until its
// change time has passed `t`, so that the next write cannot share it.
void wait_for_file_clock_past(const timespec& t, const fs::path& probe) {
    testkit::write_file(probe, "");
    while (!later(changed_at(probe), t)) ASSERT_EQ(::utimensat(AT_FDCWD, probe.c_str(), nullptr, 0), 0);
}

// Rewrites a file in place (same inode) with content of the same size, and
// puts its modification time back as it was.
void rewrite_in_place_keeping_mtime(const fs::path& path, const std::string& bytes) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    ASSERT_EQ(static_cast<std::size_t>(st.st_size), bytes.size());
    testkit::write_file(path, bytes);
    const timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    ASSERT_EQ(after.st_ino, st.st_ino);
}

// The same text with one character of the app name changed: the same size.
std::string with_app(std::string text, std::string_view app) {
    const std::size_t at = text.find("\"Zoom\"");
    return text.replace(at + 1, app.size(), app);
}

TEST(MeetingSummaryCache, ListsWhatListMeetingsLists) {
    testkit::TempDir dir;
    const fs::path support = dir.path();
    // Enough meetings for the first listing to read on several threads.
    for (int k = 0; k < 60; ++k)
        ASSERT_TRUE(create_meeting(support, meeting(std::to_string(1000 + k) + "-a", k * 7 % 50)));
    // Meetings of their own id, then damaged or stored in unusual ways.
    const auto damage = [&](const std::string& id, const auto& change) {
        ASSERT_TRUE(create_meeting(support, meeting(id, 12)));
        testkit::write_file(file_of(support, id), change(testkit::read_file(file_of(support, id))));
    };
    damage("900-trailing", [](std::string t) { return t + "{}"; });
    damage("901-torn", [](std::string t) { return t.substr(0, t.size() / 2); });
    damage("902-bad-turn", [](std::string t) { return t.insert(t.find('[', t.find("\"turns\"")) + 1, "null, "); });
    damage("903-empty", [](std::string) { return std::string(); });
    damage("904-spaced", [](std::string t) { return t + "\n\t "; });
    damage("905-other-id", [](std::string t) { return t.replace(t.find("905-other-id", t.find("\"id\"")), 3, "999"); });
    damage("906-unknown-keys",
           [](std::string t) { return t.insert(1, "\"title\": {\"turns\": [1]}, \"turnz\": [null],"); });
    fs::create_directories(support / "Meetings/907-no-file");
    fs::create_directories(support / "Meetings/908-folder/meeting.json");
    fs::create_directories(support / "Meetings/_not-an-id");
    testkit::write_file(file_of(support, "_not-an-id"), *meeting_text(meeting("_not-an-id", 2)));
    testkit::write_file(dir / "elsewhere.json", *meeting_text(meeting("909-link", 2)));
    fs::create_directories(support / "Meetings/909-link");
    fs::create_symlink(dir / "elsewhere.json", file_of(support, "909-link"));
    testkit::write_file(support / "Meetings/stray.txt", "x");

    const auto want = expected(support);
    ASSERT_EQ(want.size(), 63u);  // the 60, the spaced one, the unknown keys and the link
    EXPECT_EQ(want.front().meeting.id, "909-link");
    MeetingSummaryCache cache(support, {.settle = 0ns});
    EXPECT_EQ(values(cache.list()), want);
    EXPECT_EQ(values(cache.list()), want);  // and again from what it kept
    std::vector<Meeting> without_turns = list_meetings(support);
    for (Meeting& m : without_turns) m.turns.reset();
    EXPECT_EQ(cache.meetings(), without_turns);

    for (const auto& entry : fs::directory_iterator(support / "Meetings")) {
        const std::string id = entry.path().filename().string();
        const auto whole = load_meeting(support, id);
        const auto summary = load_meeting_summary(support, id);
        ASSERT_EQ(summary.has_value(), whole.has_value()) << id;
        if (whole) {
            EXPECT_EQ(*summary, summary_of(*whole)) << id;
        }
    }
    EXPECT_TRUE(MeetingSummaryCache(dir / "nowhere").list().empty());
}

TEST(MeetingSummaryCache, SeesEveryChangeAndReadsOnlyWhatChanged) {
    testkit::TempDir dir;
    const fs::path support = dir / "Vobi";
    for (int k = 0; k < 5; ++k) ASSERT_TRUE(create_meeting(support, meeting(std::to_string(10 + k) + "-a", 20)));
    MeetingSummaryCache cache(support, {.settle = 0ns});
    const auto check = [&](std::size_t reads, std::string_view step) {
        const std::size_t before = cache.files_read();
        EXPECT_EQ(values(cache.list()), expected(support)) << step;
        EXPECT_EQ(cache.files_read() - before, reads) << step;
    };
    check(5, "first listing");
    check(0, "nothing changed");

    // Replaced by another writer with a text of the same size.
    const fs::path file = file_of(support, "12-a");
    const std::string zoom = testkit::read_file(file);
    Meeting changed = *load_meeting(support, "12-a");
    changed.app = "Zuum";
    ASSERT_TRUE(save_meeting(support, changed));
    ASSERT_EQ(testkit::read_file(file).size(), zoom.size());
    check(1, "replaced, same size");
    EXPECT_EQ(cache.list()[2]->meeting.app, "Zuum");

    // Written in place, same size, its modification time put back: only the
    // change time tells.
    wait_for_file_clock_past(changed_at(file), dir / "probe");
    rewrite_in_place_keeping_mtime(file, with_app(zoom, "Zaam"));
    check(1, "rewritten in place");
    EXPECT_EQ(cache.list()[2]->meeting.app, "Zaam");

    testkit::write_file(file, zoom.substr(0, 100));
    check(1, "torn");
    EXPECT_EQ(cache.list().size(), 4u);
    testkit::write_file(file, zoom);
    check(1, "mended");

    ASSERT_TRUE(delete_meeting(support, "10-a"));
    check(0, "deleted");
    ASSERT_TRUE(create_meeting(support, meeting("16-a", 3)));
    check(1, "added");
    ASSERT_TRUE(create_meeting(support, meeting("10-a", 3)));  // back under a name it forgot
    check(1, "added again");
    fs::remove_all(support / "Meetings");
    check(0, "no Meetings folder");
    EXPECT_TRUE(cache.list().empty());
}

// Two writes within one step of the file clock can leave the same size and
// times; a file changed that recently is never kept, so neither is missed.
TEST(MeetingSummaryCache, AFileChangedJustNowIsReadAgain) {
    testkit::TempDir dir;
    ASSERT_TRUE(create_meeting(dir.path(), meeting("1-a", 10)));
    MeetingSummaryCache cache(dir.path());
    ASSERT_EQ(cache.list().size(), 1u);
    ASSERT_EQ(cache.list().size(), 1u);
    EXPECT_EQ(cache.files_read(), 2u);  // not kept: it was written a moment ago
    const fs::path file = file_of(dir.path(), "1-a");
    rewrite_in_place_keeping_mtime(file, with_app(testkit::read_file(file), "Zaam"));
    const auto list = cache.list();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]->meeting.app, "Zaam");
}

std::string self_exe() { return fs::read_symlink("/proc/self/exe").string(); }

// The save loop of the store's tests (MeetingStoreHelper.SaveLoop) in other
// processes replaces one meeting of 400 turns again and again; every listing
// taken meanwhile shows a whole record, and the last one at the end.
TEST(MeetingSummaryCache, ListingWhileOtherProcessesSave) {
    testkit::TempDir dir;
    ASSERT_TRUE(create_meeting(dir.path(), meeting("1-a", 400)));
    std::atomic<int> running{2};
    std::vector<testkit::RunResult> results(2);
    std::vector<std::jthread> writers;
    for (int w = 0; w < 2; ++w) {
        writers.emplace_back([&, w] {
            testkit::RunOptions options;
            options.env["VOBI_TEST_SAVE_LOOP"] = dir.path().string() + "," + std::to_string(w) + ",60";
            results[w] = testkit::run({self_exe(), "--gtest_filter=MeetingStoreHelper.SaveLoop"}, options);
            --running;
        });
    }
    // Two threads share the cache.
    MeetingSummaryCache cache(dir.path(), {.settle = 0ns});
    std::vector<std::jthread> listers;
    for (int t = 0; t < 2; ++t) {
        listers.emplace_back([&] {
            for (int listings = 0; running > 0 || listings < 10; ++listings) {
                const auto list = cache.list();
                ASSERT_EQ(list.size(), 1u) << "a listing missed the meeting";
                EXPECT_EQ(list[0]->turn_count, 400u);
            }
        });
    }
    listers.clear();
    writers.clear();
    for (const auto& r : results) EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(values(cache.list()), expected(dir.path()));
    EXPECT_NE(cache.list()[0]->meeting.you, std::nullopt);
}

}  // namespace
