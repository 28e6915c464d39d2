// The processing lock and the engine's mark of a meeting it could not save,
// as other processes and a window looking on see them.
#include "vobi-core/records/processing_lock.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

#include "vobi-core/records/meeting_store.hpp"
#include "vobi-core/records/meeting_utils.hpp"

namespace {

using namespace vobi;

Meeting saved(const std::filesystem::path& support) {
    Meeting m = new_meeting("Zoom", time_from_seconds(1'800'000'000.0));
    EXPECT_TRUE(create_meeting(support, m).has_value());
    return m;
}

// Another process holds the lock for as long as the pipe stays open.
TEST(ProcessingLock, AHolderInAnotherProcessIsSeenUntilItEnds) {
    testkit::TempDir dir;
    const Meeting m = saved(dir.path());
    int ready[2];
    int hold[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(hold), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        ::close(hold[1]);
        auto lock = lock_meeting_for_processing(dir.path(), m.id);
        const char said = lock ? 'y' : 'n';
        (void)!::write(ready[1], &said, 1);
        char none = 0;
        (void)!::read(hold[0], &none, 1);
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    char said = 0;
    ASSERT_EQ(::read(ready[0], &said, 1), 1);
    EXPECT_EQ(said, 'y');
    EXPECT_TRUE(meeting_being_processed(dir.path(), m.id));
    const auto second = lock_meeting_for_processing(dir.path(), m.id);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), m.id + ": already being processed");
    ::close(hold[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(ready[0]);
    EXPECT_FALSE(meeting_being_processed(dir.path(), m.id)) << "let go with its holder";
    EXPECT_TRUE(lock_meeting_for_processing(dir.path(), m.id).has_value());
}

// An action that changes or removes a meeting claims it first: refused
// whatever lock another holder took, a flock alone (an earlier build's
// holder, which the probe cannot see) as well as this build's lock; free
// once the holder lets go. Where the folder takes no lock file, the probe
// decides.
TEST(ProcessingLock, AClaimIsRefusedByAnyLockItsHolderTook) {
    testkit::TempDir dir;
    const Meeting m = saved(dir.path());
    const auto lock_file = meeting_dir(dir.path(), m.id) / processing_lock_name;
    {
        testkit::FlockHolder earlier(lock_file);
        ASSERT_TRUE(earlier.held());
        EXPECT_FALSE(meeting_being_processed(dir.path(), m.id)) << "the probe sees record locks only";
        const MeetingClaim claim = claim_meeting_for_change(dir.path(), m.id);
        EXPECT_TRUE(claim.held);
        EXPECT_FALSE(claim.lock.has_value());
        earlier.let_go();
        const MeetingClaim after = claim_meeting_for_change(dir.path(), m.id);
        EXPECT_FALSE(after.held);
        EXPECT_TRUE(after.lock.has_value());
        // Held by the claim itself until it goes.
        EXPECT_TRUE(claim_meeting_for_change(dir.path(), m.id).held);
    }
    {
        auto lock = lock_meeting_for_processing(dir.path(), m.id);
        ASSERT_TRUE(lock.has_value());
        EXPECT_TRUE(claim_meeting_for_change(dir.path(), m.id).held);
    }
    // No lock file, and a folder that takes none.
    std::filesystem::remove(lock_file);
    const testkit::Immutable frozen(meeting_dir(dir.path(), m.id));
    if (!frozen.set()) GTEST_SKIP() << "no immutable folders on this file system";
    const MeetingClaim unlockable = claim_meeting_for_change(dir.path(), m.id);
    EXPECT_FALSE(unlockable.held);
    EXPECT_FALSE(unlockable.lock.has_value());
}

// Asking whether the lock is held takes nothing: a child or engine that
// takes the lock while a window asks again and again is never refused.
TEST(ProcessingLock, AskingWhetherItIsHeldNeverMakesATakeFail) {
    testkit::TempDir dir;
    const Meeting m = saved(dir.path());
    ASSERT_TRUE(lock_meeting_for_processing(dir.path(), m.id).has_value());  // the lock file is there
    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> asked{0};
    std::jthread window([&] {
        while (!done.load()) {
            (void)meeting_being_processed(dir.path(), m.id);
            asked.fetch_add(1);
            asked.notify_all();
        }
    });
    int refused = 0;
    for (int take = 0; take < 2000; ++take) {
        if (!lock_meeting_for_processing(dir.path(), m.id)) ++refused;
        // At least one question between two takes.
        const std::uint64_t from = asked.load();
        for (std::uint64_t now = from; now < from + 1; now = asked.load()) asked.wait(now);
    }
    done = true;
    window.join();
    EXPECT_EQ(refused, 0);
}

// The engine's mark is on the record as it is: a save that replaces it
// leaves the mark behind, a fresh mark is seen again, and it goes with its
// holder. The processing lock is no such mark.
TEST(UnsavedMark, IsOnTheRecordAsItIsAndGoesWithItsHolder) {
    testkit::TempDir dir;
    const Meeting m = saved(dir.path());
    EXPECT_FALSE(meeting_marked_unsaved(dir.path(), m.id));
    {
        auto lock = lock_meeting_for_processing(dir.path(), m.id);
        ASSERT_TRUE(lock.has_value());
        EXPECT_FALSE(meeting_marked_unsaved(dir.path(), m.id)) << "being processed is not unsaved";
    }
    kit::process::UniqueFd mark = mark_meeting_unsaved(dir.path(), m.id);
    ASSERT_GE(mark.get(), 0);
    EXPECT_TRUE(meeting_marked_unsaved(dir.path(), m.id));
    EXPECT_FALSE(meeting_being_processed(dir.path(), m.id)) << "marked is not being processed";
    ASSERT_TRUE(save_meeting(dir.path(), m).has_value());
    EXPECT_FALSE(meeting_marked_unsaved(dir.path(), m.id)) << "the file it was on is gone";
    mark = mark_meeting_unsaved(dir.path(), m.id);
    EXPECT_TRUE(meeting_marked_unsaved(dir.path(), m.id));
    mark.reset();
    EXPECT_FALSE(meeting_marked_unsaved(dir.path(), m.id));
    EXPECT_LT(mark_meeting_unsaved(dir.path(), "gone").get(), 0);
    EXPECT_LT(mark_meeting_unsaved(dir.path(), "../x").get(), 0);
    EXPECT_FALSE(meeting_marked_unsaved(dir.path(), "gone"));
}

}  // namespace
