// Random interleavings of what users do on two devices (meetings recorded,
// retitled and deleted; people added, renamed and forgotten, or everything
// forgotten at once) and of the sessions between them: after the last
// exchanges both support folders hold the same files. The seed is printed
// with any failure; set VOBI_SYNC_SEED to replay one.

#include <cstdlib>
#include <random>

#include <gtest/gtest.h>

#include "folder_testing.hpp"

namespace {

using namespace vobi;
using namespace vobi::sync;
using namespace vobi::sync::testing;

// Number of random steps before the closing exchanges; each step edits one device or runs one
// exchange.
constexpr int rounds = 300;
constexpr double t0 = 1700000000.0;

// The variable is read as decimal digits. Text that doesn't start with a number gives seed 0
// rather than an error, and when the variable is unset each run draws a new seed.
unsigned test_seed() {
    if (const char* given = std::getenv("VOBI_SYNC_SEED"))
        return static_cast<unsigned>(std::strtoul(given, nullptr, 10));
    return std::random_device{}();
}

class Edits {
public:
    explicit Edits(unsigned seed) : rng_(seed) {}

    // Gives 0 to n - 1, so n must be at least 1; callers therefore test their lists for emptiness
    // first. Each call advances the shared generator, so adding or dropping one changes what a
    // given seed replays.
    int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

    // Does one random edit on one device, choosing from what its folder holds now, so edits also
    // land on things that arrived by exchange. The round number goes into ids and texts, which
    // keeps new ids distinct across both devices.
    void act(Device& d, int round) {
        // A short list, with "Ann" and "ann" differing only in case, so that people with new ids
        // often share a name.
        static const std::vector<std::string> names{"Ann", "ann", "Bob", "Carol", "Dan Ho", "Eve"};
        const std::vector<std::string> meetings = meeting_ids(d.support);
        std::vector<Person> people = load_people(d.support);
        switch (below(7)) {
            case 0:
                write_meeting(d.support, new_meeting("m" + std::to_string(round), "Meeting " + std::to_string(round)));
                break;
            case 1:
            case 2:
                if (!meetings.empty())
                    edit_meeting(d.support,
                                 meetings[static_cast<std::size_t>(below(static_cast<int>(meetings.size())))],
                                 below(2) == 0 ? "event" : "scratchpad", "edit " + std::to_string(round));
                break;
            case 3:
                if (!meetings.empty()) {
                    ASSERT_TRUE(delete_meeting(
                        d.support, meetings[static_cast<std::size_t>(below(static_cast<int>(meetings.size())))]));
                }
                break;
            case 4:
                people.push_back(
                    Person{.id = "P" + std::to_string(round),
                           .name = names[static_cast<std::size_t>(below(static_cast<int>(names.size())))]});
                save_people_file(d.support, people);
                break;
            case 5:
                if (!people.empty()) {
                    people[static_cast<std::size_t>(below(static_cast<int>(people.size())))].name =
                        names[static_cast<std::size_t>(below(static_cast<int>(names.size())))] + " " +
                        std::to_string(round);
                    save_people_file(d.support, people);
                }
                break;
            // With people present, one in three of these forgets a person; the rest have a one in
            // eight chance of forgetting everything, 1/7 * 2/3 * 1/8 = 1/84 of edits, or about
            // three times in a run.
            default:
                if (!people.empty() && below(3) == 0)
                    forget_person(d.support,
                                  people[static_cast<std::size_t>(below(static_cast<int>(people.size())))].id);
                else if (below(8) == 0) {
                    // Forget Everything as the window does it: the store,
                    // then the files.
                    expect_ok(sync_record_forget_everything(d.recorder(), t0 + round));
                    ASSERT_TRUE(erase_people_memory(d.support));
                    erase_memory_folder(d.support);
                }
                break;
        }
    }

private:
    // Directory order is unspecified, so the ids are sorted to let the same seed pick the same
    // meeting. Without a Meetings folder the iterator is empty and so is the list.
    static std::vector<std::string> meeting_ids(const fs::path& support) {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(support / "Meetings", ec)) {
            if (fs::exists(entry.path() / "meeting.json")) out.push_back(entry.path().filename().string());
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    std::mt19937 rng_;
};

TEST(SyncConvergence, RandomEditsAndExchangesEndInEqualFolders) {
    const unsigned seed = test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed) + " (VOBI_SYNC_SEED replays it)");
    Device a(1);
    Device b(2);
    Edits edits(seed);
    double now = t0;
    for (int round = 0; round < rounds; ++round) {
        now += 1.0;
        // Four in ten rounds edit A, four edit B and two exchange, so about four edits pile up
        // between sessions.
        const int what = edits.below(10);
        if (what < 4) {
            edits.act(a, round);
        } else if (what < 8) {
            edits.act(b, round);
        } else {
            exchange(a, b, now);
        }
        // A failed ASSERT inside act() leaves only act(), so the loop has to stop the test itself.
        if (::testing::Test::HasFatalFailure()) return;
    }
    // Consequences of the last exchange (merges, redactions) travel on the
    // next one.
    for (int k = 0; k < 3; ++k) exchange(a, b, now += 1.0);
    EXPECT_EQ(mirrored_files(a.support), mirrored_files(b.support));
    // Equal files could still hide differing stores, so the version vectors must match as well.
    EXPECT_EQ(ok(a.replica.version_vector()), ok(b.replica.version_vector()));
    EXPECT_EQ(temporary_files(a.support), std::vector<std::string>{});
}

}  // namespace
