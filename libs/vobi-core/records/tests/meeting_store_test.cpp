/*
 * Tests the store that keeps each meeting as `Meetings/<id>/meeting.json` below a support folder.
 * The first part covers creating, saving, loading, listing and deleting, with ids and files the
 * store must refuse. The second part runs savers, editors and deleters in other processes, started
 * from this same binary with a filter and an environment variable, and checks that readers see
 * whole records. The last part replaces the lock call through `set_lock_call_for_tests` to show
 * what happens when a folder cannot be locked. That replacement holds for the whole process, so it
 * is taken back with nullptr.
 */
#include "vobi-core/records/meeting_store.hpp"

#include <signal.h>
#include <spawn.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <set>
#include <cstring>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>
#include <kit-process/process.hpp>
#include <testkit/testkit.hpp>

#include "../src/records_detail.hpp"
#include "vobi-core/records/log.hpp"
#include "vobi-core/records/processing_lock.hpp"

extern char** environ;

namespace {

using namespace vobi;
namespace fs = std::filesystem;

// The start time is fixed, so two calls with the same id and status give equal records that can be
// compared after a load.
Meeting meeting(std::string id, MeetingStatus status = MeetingStatus::ready) {
    Meeting m;
    m.id = std::move(id);
    m.app = "Zoom";
    m.started_at = *parse_time_text("2024-05-01T09:30:00Z");
    m.status = status;
    return m;
}

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// A meeting whose every turn names its writer and round: a torn or mixed
// file shows as a record that fails to read or whose turns disagree.
Meeting big_meeting(const std::string& id, int writer, int round) {
    Meeting m = meeting(id);
    // The mark has the form "writer/round": writer 7 in round 0 gives "7/0", and each turn's text
    // then contains "writer 7/0".
    m.you = std::to_string(writer) + "/" + std::to_string(round);
    std::vector<Turn> turns;
    for (int k = 0; k < 400; ++k) {
        turns.push_back(Turn{.end = k + 1.0,
                             .speaker = "Speaker " + std::to_string(writer),
                             .start = static_cast<double>(k),
                             .text = "writer " + *m.you + " says something fairly long here"});
    }
    m.turns = std::move(turns);
    return m;
}

// True only if all 400 turns carry the mark found in `you`. A record put together from two saves
// would fail here even if it were valid JSON.
bool consistent(const Meeting& m) {
    if (!m.you || !m.turns || m.turns->size() != 400) return false;
    for (const Turn& t : *m.turns) {
        if (t.text != "writer " + *m.you + " says something fairly long here") return false;
    }
    return true;
}

TEST(MeetingStore, CreateSaveLoadAndPermissions) {
    testkit::TempDir dir;
    const fs::path support = dir / "Vobi";
    fs::create_directories(support);
    ::chmod(support.c_str(), 0755);
    // The support folder was just opened to 0755, so this also shows that creating a meeting
    // narrows a folder that already exists to 0700.
    ASSERT_TRUE(create_meeting(support, meeting("1714555800000-0a1b2c3d", MeetingStatus::recording)));
    for (const fs::path& p : {support, support / "Meetings", support / "Meetings/1714555800000-0a1b2c3d"}) {
        EXPECT_EQ(mode_of(p), 0700u) << p;
    }
    EXPECT_EQ(mode_of(support / "Meetings/1714555800000-0a1b2c3d/meeting.json"), 0600u);
    auto loaded = load_meeting(support, "1714555800000-0a1b2c3d");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, meeting("1714555800000-0a1b2c3d", MeetingStatus::recording));
    EXPECT_TRUE(meeting_file_exists(support, "1714555800000-0a1b2c3d"));
    // Only meeting.json is left in the folder: no temporary file.
    for (const auto& e : fs::directory_iterator(support / "Meetings/1714555800000-0a1b2c3d")) {
        EXPECT_EQ(e.path().filename(), "meeting.json");
    }
}

// A save never brings back a deleted meeting: it needs the folder to exist and reports
// no_such_file_or_directory otherwise. This is what keeps a late writer from undoing a delete.
TEST(MeetingStore, SaveIntoDeletedFolderFailsAndCreatesNothing) {
    testkit::TempDir dir;
    ASSERT_TRUE(create_meeting(dir.path(), meeting("1-a")));
    ASSERT_TRUE(delete_meeting(dir.path(), "1-a"));
    auto st = save_meeting(dir.path(), meeting("1-a"));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().code, std::errc::no_such_file_or_directory);
    EXPECT_FALSE(fs::exists(dir / "Meetings/1-a"));
    EXPECT_TRUE(delete_meeting(dir.path(), "1-a"));  // already gone: no error
}

TEST(MeetingStore, IdsThatBreakTheRuleAreRefusedBeforeAnyPath) {
    testkit::TempDir dir;
    // Sits directly in the support folder, which is where `Meetings/..` would lead if such an id
    // were ever turned into a path.
    testkit::write_file(dir / "victim", "keep");
    // The list covers path steps, separators, an empty id, a leading dash, an underscore, a
    // control character and one character too many: 65 are refused here, while 64 are accepted at
    // the end of the test.
    for (const std::string& id :
         std::vector<std::string>{"../x", "..", ".", "", "/abs", "a/b", "-a", "a_b", std::string(65, 'a'), "a\tb"}) {
        EXPECT_FALSE(create_meeting(dir.path(), meeting(id))) << id;
        EXPECT_FALSE(save_meeting(dir.path(), meeting(id))) << id;
        EXPECT_FALSE(load_meeting(dir.path(), id)) << id;
        EXPECT_FALSE(meeting_file_exists(dir.path(), id)) << id;
        EXPECT_FALSE(has_before_reprocess_snapshot(dir.path(), id)) << id;
        // Returns nothing to check; the file `victim` must simply still be there afterwards.
        remove_meeting_audio(dir.path(), id);
    }
    auto st = delete_meeting(dir.path(), "../x");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "\"../x\" is not a call");
    EXPECT_EQ(st.error().code, std::errc::invalid_argument);
    EXPECT_EQ(delete_meeting(dir.path(), "a\"\\\t\x01").error().message, "\"a\\\"\\\\\\t\\u{1}\" is not a call");
    EXPECT_FALSE(delete_meeting(dir.path(), ".."));
    EXPECT_TRUE(fs::exists(dir / "victim"));
    EXPECT_TRUE(valid_meeting_id(std::string(64, 'a')));
    EXPECT_TRUE(valid_meeting_id("1714555800000-0a1b2c3d"));
}

TEST(MeetingStore, ListNewestFirstSkippingWhatDoesNotLoad) {
    testkit::TempDir dir;
    EXPECT_TRUE(list_meetings(dir.path()).empty());
    ASSERT_TRUE(create_meeting(dir.path(), meeting("100-a")));
    ASSERT_TRUE(create_meeting(dir.path(), meeting("99-b")));
    ASSERT_TRUE(create_meeting(dir.path(), meeting("99-c")));
    // A trailing value, a torn file, an id other than the folder's, a stray file.
    testkit::write_file(dir / "Meetings/99-c/meeting.json",
                        testkit::read_file(dir / "Meetings/99-b/meeting.json") + "{}");
    fs::create_directories(dir / "Meetings/98-torn");
    testkit::write_file(dir / "Meetings/98-torn/meeting.json", R"({"app":"Zoom","id":"98-torn","startedAt":"2024)");
    fs::create_directories(dir / "Meetings/97-other");
    testkit::write_file(dir / "Meetings/97-other/meeting.json",
                        testkit::read_file(dir / "Meetings/100-a/meeting.json"));
    testkit::write_file(dir / "Meetings/stray.txt", "x");
    // A pipe in place of the file has no writer: reading it must not wait.
    fs::create_directories(dir / "Meetings/96-pipe");
    // Opening a pipe for reading normally blocks until a writer appears, so a plain open here
    // would hang the listing for good.
    ASSERT_EQ(::mkfifo((dir / "Meetings/96-pipe/meeting.json").c_str(), 0600), 0);
    const auto list = list_meetings(dir.path());
    ASSERT_EQ(list.size(), 2u);
    // Both records have the same start time. 99-b comes before 100-a, which is descending order of
    // the ids as text ('9' above '1') and not as numbers.
    EXPECT_EQ(list[0].id, "99-b");
    EXPECT_EQ(list[1].id, "100-a");
    // The record inside is valid but names 100-a. Loading compares the id in the file with the
    // folder's name, so a copied folder cannot pass for another meeting.
    EXPECT_FALSE(load_meeting(dir.path(), "97-other"));
    EXPECT_FALSE(has_before_reprocess_snapshot(dir.path(), "97-other"));
    // An unreadable file is replaced by the next save.
    ASSERT_TRUE(save_meeting(dir.path(), meeting("98-torn")));
    EXPECT_TRUE(load_meeting(dir.path(), "98-torn"));
}

TEST(MeetingStore, AudioSnapshotAndTurns) {
    testkit::TempDir dir;
    ASSERT_TRUE(create_meeting(dir.path(), meeting("1-a")));
    testkit::write_file(dir / "Meetings/1-a/others.pcm", "xx");
    testkit::write_file(dir / "Meetings/1-a/context.json", "{}");
    // Removes the recorded audio and leaves the other files of the meeting alone, here
    // `context.json`.
    remove_meeting_audio(dir.path(), "1-a");
    EXPECT_FALSE(fs::exists(dir / "Meetings/1-a/others.pcm"));
    EXPECT_TRUE(fs::exists(dir / "Meetings/1-a/context.json"));

    EXPECT_FALSE(has_before_reprocess_snapshot(dir.path(), "1-a"));
    // A folder under this name is enough: the check asks whether the name exists, not what it
    // holds.
    fs::create_directory(dir / "Meetings/1-a/before-reprocess.json");
    EXPECT_TRUE(has_before_reprocess_snapshot(dir.path(), "1-a"));
    // Saving the meeting with status recording ends the snapshot: from then on the check answers
    // no.
    ASSERT_TRUE(save_meeting(dir.path(), meeting("1-a", MeetingStatus::recording)));
    EXPECT_FALSE(has_before_reprocess_snapshot(dir.path(), "1-a"));

    // Here, unlike the snapshot above, a folder under the file's name does not count.
    fs::create_directories(dir / "Meetings/2-b/meeting.json");
    EXPECT_FALSE(meeting_file_exists(dir.path(), "2-b"));

    Meeting m = meeting("3-c");
    // The short "yeah" of S1 falls between two turns of Me. `load_meeting` returns the three turns
    // as stored, while `load_meeting_with_turns` folds them into one turn with one aside.
    m.turns = std::vector<Turn>{Turn{.end = 5, .speaker = "Me", .start = 0, .text = "one two"},
                                Turn{.end = 5.4, .speaker = "S1", .start = 5.1, .text = "yeah"},
                                Turn{.end = 9, .speaker = "Me", .start = 5.5, .text = "three"}};
    ASSERT_TRUE(create_meeting(dir.path(), m));
    EXPECT_EQ(load_meeting(dir.path(), "3-c")->turns->size(), 3u);
    auto grouped = load_meeting_with_turns(dir.path(), "3-c");
    ASSERT_EQ(grouped->turns->size(), 1u);
    EXPECT_EQ(grouped->turns->at(0).asides.size(), 1u);
}

TEST(MeetingStore, WriterProblemLeavesTheStoredFile) {
    testkit::TempDir dir;
    ASSERT_TRUE(create_meeting(dir.path(), meeting("1-a")));
    const std::string before = testkit::read_file(dir / "Meetings/1-a/meeting.json");
    Meeting bad = meeting("1-a");
    bad.turns = std::vector<Turn>{
        Turn{.end = std::numeric_limits<double>::quiet_NaN(), .speaker = "Me", .start = 0, .text = "x"}};
    EXPECT_FALSE(save_meeting(dir.path(), bad));
    EXPECT_EQ(testkit::read_file(dir / "Meetings/1-a/meeting.json"), before);
}

// Helper run in child processes by the tests below: saves one meeting over
// and over (VOBI_TEST_SAVE_LOOP=<support>,<writer>,<rounds>; rounds 0 loops
// until killed).
TEST(MeetingStoreHelper, SaveLoop) {
    const char* loop = std::getenv("VOBI_TEST_SAVE_LOOP");
    if (loop == nullptr) GTEST_SKIP() << "helper of the concurrency tests";
    const std::string s(loop);
    const auto c1 = s.find(','), c2 = s.rfind(',');
    const fs::path support = s.substr(0, c1);
    const int writer = std::stoi(s.substr(c1 + 1, c2 - c1 - 1));
    const int rounds = std::stoi(s.substr(c2 + 1));
    for (int round = 0; rounds == 0 || round < rounds; ++round) {
        // A failed save ends the loop and makes the child exit with a nonzero code, which is how
        // the parent learns of it.
        ASSERT_TRUE(save_meeting(support, big_meeting("1-a", writer, round)));
    }
}

// Path of the running test binary, read from Linux's /proc, so that a test can start its own
// helpers.
std::string self_exe() { return fs::read_symlink("/proc/self/exe").string(); }

TEST(MeetingStore, SeveralProcessesSavingOneMeetingNeverPublishAMixedFile) {
    testkit::TempDir dir;
    // Seeds the record before any writer starts, so the reads below find one from the first round.
    // Its writer number 9 differs from those of the children (0 to 3) and the threads (10 and 11).
    ASSERT_TRUE(create_meeting(dir.path(), big_meeting("1-a", 9, 0)));
    std::vector<std::jthread> writers;
    std::vector<testkit::RunResult> results(4);
    for (int w = 0; w < 4; ++w) {
        writers.emplace_back([&, w] {
            testkit::RunOptions options;
            options.env["VOBI_TEST_SAVE_LOOP"] = dir.path().string() + "," + std::to_string(w) + ",40";
            results[w] = testkit::run({self_exe(), "--gtest_filter=MeetingStoreHelper.SaveLoop"}, options);
        });
    }
    // Threads of this process write too, and every read sees a whole record.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 40; ++round)
                EXPECT_TRUE(save_meeting(dir.path(), big_meeting("1-a", 10 + t, round)));
        });
    }
    // These reads run while the writers are at work and take no lock themselves, so a whole record
    // each time means that a save replaces the file in one step.
    for (int k = 0; k < 200; ++k) {
        auto m = load_meeting(dir.path(), "1-a");
        ASSERT_TRUE(m) << "a reader saw an unreadable meeting.json";
        EXPECT_TRUE(consistent(*m));
    }
    // Clearing the vectors joins their threads. Only after that are the exit codes filled in and
    // the file no longer changing.
    threads.clear();
    writers.clear();
    for (const auto& r : results) EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    auto last = load_meeting(dir.path(), "1-a");
    ASSERT_TRUE(last);
    EXPECT_TRUE(consistent(*last));
    // With all writers finished normally, not one temporary file may be left over.
    for (const auto& e : fs::directory_iterator(dir / "Meetings/1-a")) EXPECT_EQ(e.path().filename(), "meeting.json");
}

TEST(MeetingStore, WriterKilledMidSaveLeavesOldOrNewFile) {
    testkit::TempDir dir;
    ASSERT_TRUE(create_meeting(dir.path(), big_meeting("1-a", 7, 0)));
    const std::string exe = self_exe();
    const std::string filter = "--gtest_filter=MeetingStoreHelper.SaveLoop";
    // Zero rounds make the helper save until it is killed. The string has to outlive `envp`, which
    // only points into it.
    const std::string env_entry = "VOBI_TEST_SAVE_LOOP=" + dir.path().string() + ",1,0";
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
    envp.push_back(const_cast<char*>(env_entry.c_str()));
    // Both `envp` and `argv` must end with a null pointer, since posix_spawn finds their length by
    // it.
    envp.push_back(nullptr);
    for (int attempt = 0; attempt < 5; ++attempt) {
        char* argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>(filter.c_str()), nullptr};
        pid_t pid = 0;
        ASSERT_EQ(::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()), 0);
        // The wait grows from 60 ms to 208 ms over the five attempts, so the kills land at
        // different moments of the child's work.
        std::this_thread::sleep_for(std::chrono::milliseconds(60 + 37 * attempt));
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        // The child has been reaped by now, so nothing can repair the file between the kill and
        // this read. The record may be the one from before the kill or a newer one; it only has to
        // be whole.
        auto m = load_meeting(dir.path(), "1-a");
        ASSERT_TRUE(m) << "torn meeting.json after a kill";
        EXPECT_TRUE(consistent(*m));
    }
}

// The files a meeting's folder holds beside its record.
constexpr const char* meeting_files[] = {"mic.pcm", "others.pcm", "everything.pcm", "voices.json", "context.json"};
// Shared by the test and its helper, which run as separate processes from one binary and therefore
// step through the same ids.
constexpr int delete_rounds = 40;

// Gives 1714555800000-1000 for k = 0 up to 1714555800000-1039 for the last round.
std::string delete_id(int k) { return "1714555800000-" + std::to_string(1000 + k); }

// Helper run in a child process by the test below: for each meeting in
// turn, guarded edits one after another until its input gives a line, saying
// "<k>" on its output after its first edit of meeting k
// (VOBI_TEST_EDIT_LOOP=<support>). An edit that finds the meeting gone or
// half gone fails, and the next one is tried.
TEST(MeetingStoreHelper, EditUntilDeleted) {
    const char* support = std::getenv("VOBI_TEST_EDIT_LOOP");
    if (support == nullptr) GTEST_SKIP() << "helper of the delete test";
    const auto told_next = [] {
        pollfd in{STDIN_FILENO, POLLIN, 0};
        // A timeout of zero makes this a check without waiting, so the edits go on until a line is
        // there.
        if (::poll(&in, 1, 0) <= 0) return false;
        char c = 0;
        // Reads byte by byte so that it takes no more than one line. The end of the input also
        // ends the loop and counts as being told, so the helper runs out instead of editing
        // forever if the parent goes away.
        while (::read(STDIN_FILENO, &c, 1) == 1 && c != '\n') {
        }
        return true;
    };
    for (int k = 0; k < delete_rounds; ++k) {
        bool said = false;
        for (int edits = 0; !told_next(); ++edits) {
            auto edited = edit_meeting(support, delete_id(k), [&](Meeting& m) {
                m.you = std::to_string(edits);
                return true;
            });
            // Only an edit that succeeded is announced, and only once per meeting. The parent thus
            // knows that edits of this meeting are under way before it deletes it.
            if (edited && !said) {
                const std::string line = std::to_string(k) + "\n";
                // Written straight to the descriptor, so the parent sees the line at once instead
                // of when a buffer fills.
                ASSERT_EQ(::write(STDOUT_FILENO, line.data(), line.size()), static_cast<ssize_t>(line.size()));
                said = true;
            }
        }
    }
}

// The helper's output up to the next line that is `line`; false when it
// ended first.
bool wait_for_line(kit::process::Pipe& from, std::string& seen, const std::string& line) {
    for (;;) {
        // Takes complete lines off the front of `seen` and drops those that do not match, such as
        // the test framework's own output. What follows the match stays in `seen` for the next
        // call, so the same string must be passed each time.
        for (std::size_t at = 0; (at = seen.find('\n')) != std::string::npos;) {
            const std::string got = seen.substr(0, at);
            seen.erase(0, at + 1);
            if (got == line) return true;
        }
        std::array<std::byte, 256> buffer{};
        auto n = from.read(buffer);
        // A read error and the end of the output are treated alike: the line will not come any
        // more.
        if (!n || *n == 0) return false;
        seen.append(reinterpret_cast<const char*>(buffer.data()), *n);
    }
}

// Deleting a meeting while another process edits it, round after round:
// a delete that succeeds leaves no folder, one that fails leaves the meeting
// whole, with every file it had.
TEST(MeetingStore, DeleteBesideGuardedEditsIsWholeOrGone) {
    testkit::TempDir dir;
    for (int k = 0; k < delete_rounds; ++k) {
        ASSERT_TRUE(create_meeting(dir.path(), big_meeting(delete_id(k), 1, 0)));
        for (const char* name : meeting_files)
            testkit::write_file(dir / "Meetings" / delete_id(k) / name, std::string(4096, 'a'));
    }
    kit::process::Command command;
    command.program = self_exe();
    command.args = {"--gtest_filter=MeetingStoreHelper.EditUntilDeleted"};
    command.env["VOBI_TEST_EDIT_LOOP"] = dir.path().string();
    command.stdin_mode = kit::process::Stdio::pipe;
    command.stdout_mode = kit::process::Stdio::pipe;
    // Failure messages of the helper go straight to this test's own error output.
    command.stderr_mode = kit::process::Stdio::inherit;
    auto child = kit::process::spawn(command);
    ASSERT_TRUE(child) << child.error().message;
    kit::process::Pipe input = *child->take_stdin();
    kit::process::Pipe output = *child->take_stdout();
    std::string seen;
    int failures = 0;
    for (int k = 0; k < delete_rounds; ++k) {
        // Starts the delete only once the helper has edited this meeting. The helper keeps editing
        // until "next" is sent, so the delete runs against live edits.
        ASSERT_TRUE(wait_for_line(output, seen, std::to_string(k))) << "the editor ended early";
        const fs::path folder = dir / "Meetings" / delete_id(k);
        const auto deleted = delete_meeting(dir.path(), delete_id(k));
        if (deleted) {
            // `symlink_status` does not follow links, so even a dangling link in the folder's
            // place would count as something left over.
            EXPECT_FALSE(fs::exists(fs::symlink_status(folder))) << delete_id(k);
            EXPECT_FALSE(load_meeting(dir.path(), delete_id(k))) << delete_id(k);
        } else {
            ++failures;
            EXPECT_TRUE(load_meeting(dir.path(), delete_id(k))) << deleted.error().message;
            for (const char* name : meeting_files) EXPECT_TRUE(fs::exists(folder / name)) << delete_id(k) << " " << name;
        }
        // Sent after the checks, so the helper keeps trying to edit the deleted meeting while they
        // run; an edit that recreated the folder would show up there.
        ASSERT_TRUE(input.write_all("next\n"));
    }
    // The last "next" ended the helper's final round, so it finishes by itself and this wait
    // returns.
    auto exit = child->wait();
    ASSERT_TRUE(exit);
    EXPECT_TRUE(exit->success());
    // Nothing here makes a delete fail.
    EXPECT_EQ(failures, 0);
    EXPECT_TRUE(list_meetings(dir.path()).empty());
}

// What a delete leaves, by where it meets the folder.
TEST(MeetingStore, DeleteRemovesFoldersBelowAndOnlyTheLinkInAMeetingsPlace) {
    testkit::TempDir dir;
    ASSERT_TRUE(create_meeting(dir.path(), meeting("1-a")));
    const fs::path folder = dir / "Meetings/1-a";
    fs::create_directories(folder / "chunks" / "deeper");
    // Files two levels down show that the delete goes through nested folders and not just the
    // meeting's own files.
    testkit::write_file(folder / "chunks" / "deeper" / "0.pcm", "x");
    testkit::write_file(folder / "chunks" / "1.pcm", "x");
    fs::create_directories(dir / "kept");
    testkit::write_file(dir / "kept" / "file", "keep");
    // A link inside the folder goes, not what it points at.
    ASSERT_EQ(::symlink((dir / "kept").c_str(), (folder / "link").c_str()), 0);
    ASSERT_TRUE(delete_meeting(dir.path(), "1-a"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder)));
    EXPECT_EQ(testkit::read_file(dir / "kept" / "file"), "keep");

    // A meeting folder that is itself a link loses only the link.
    ASSERT_EQ(::symlink((dir / "kept").c_str(), (dir / "Meetings/2-b").c_str()), 0);
    ASSERT_TRUE(delete_meeting(dir.path(), "2-b"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "Meetings/2-b")));
    EXPECT_EQ(testkit::read_file(dir / "kept" / "file"), "keep");
    EXPECT_TRUE(delete_meeting(dir.path(), "3-gone"));
}

// The error every lock fails with while the failing call stands in for
// `flock`.
std::atomic<int> lock_errno{ENOLCK};

// Has the shape of flock and fails the way it does, with -1 and the reason in errno, so the code
// under test takes its normal error path.
int lock_fails(int, int) {
    errno = lock_errno.load();
    return -1;
}

// A folder whose lock cannot be had. Where the file system takes no locks
// at all a guarded edit goes on without (the last writer wins); any other
// failure fails it and writes nothing. Plain saves and deletes go on either
// way. Each kind is logged once per process, the first folder that meets it.
TEST(MeetingStore, AnEditThatCannotLockTheFolderFailsAndSaysSo) {
    testkit::TempDir dir;
    struct Case {
        int error;
        bool goes_on;
    };
    // The first three errors mean that the file system offers no locks, so edits go on. EIO and
    // EINVAL stand for the other failures, where going on could overwrite someone else's edit.
    const Case cases[] = {{ENOLCK, true}, {EOPNOTSUPP, true}, {ENOSYS, true}, {EIO, false}, {EINVAL, false}};
    for (const Case& c : cases) {
        const std::string what = std::strerror(c.error);
        const std::string id = "1-" + std::to_string(c.error);
        const std::string other = "2-" + std::to_string(c.error);
        ASSERT_TRUE(create_meeting(dir.path(), meeting(id)));
        ASSERT_TRUE(create_meeting(dir.path(), meeting(other)));
        const std::string before = testkit::read_file(dir / "Meetings" / id / "meeting.json");
        lock_errno = c.error;
        // Set only after both meetings exist and are read, so the failing call affects just the
        // steps under test.
        records_detail::set_lock_call_for_tests(lock_fails);
        const FolderLock lock = FolderLock::take(dir / "Meetings" / id);
        EXPECT_FALSE(lock.held()) << what;
        EXPECT_EQ(lock.error(), c.error) << what;
        EXPECT_EQ(lock.locking_unsupported(), c.goes_on) << what;
        // The second round shows that a repeated edit behaves like the first, and gives the log a
        // chance to repeat itself, which it must not do.
        for (int round = 0; round < 2; ++round) {
            bool changed = false;
            const auto edited = edit_meeting(dir.path(), id, [&](Meeting& m) {
                changed = true;
                m.you = "edited " + std::to_string(round);
                return true;
            });
            EXPECT_EQ(edited.has_value(), c.goes_on) << what;
            // Shows whether the callback ran at all: where the lock failure is final, the edit
            // stops before it changes even the record in memory.
            EXPECT_EQ(changed, c.goes_on) << what;
            if (c.goes_on) {
                EXPECT_EQ(load_meeting(dir.path(), id)->you, "edited " + std::to_string(round)) << what;
            } else {
                ASSERT_FALSE(edited) << what;
                EXPECT_EQ(edited.error().kind, MeetingEditError::Kind::save_failed) << what;
                EXPECT_EQ(edited.error().code, std::error_code(c.error, std::generic_category())) << what;
                EXPECT_EQ(edited.error().message, "vobi-core: " + id + ": cannot lock the meeting's folder: " + what);
                EXPECT_EQ(testkit::read_file(dir / "Meetings" / id / "meeting.json"), before) << what;
            }
        }
        // A folder that is not there is a missing meeting, not a lock failure.
        EXPECT_EQ(edit_meeting(dir.path(), "9-z", [](Meeting&) { return true; }).error().kind,
                  MeetingEditError::Kind::not_found);

        // A plain save and a delete succeed for all five errors, including those that made the
        // guarded edit fail.
        Meeting saved = meeting(other);
        saved.you = "saved";
        EXPECT_TRUE(save_meeting(dir.path(), saved)) << what;
        EXPECT_EQ(load_meeting(dir.path(), other)->you, "saved") << what;
        EXPECT_TRUE(delete_meeting(dir.path(), other)) << what;
        EXPECT_FALSE(fs::exists(dir / "Meetings" / other)) << what;
        records_detail::set_lock_call_for_tests(nullptr);
    }

    const std::string log = testkit::read_file(dir / "vobi.log");
    // Five errors but two lines: one for "no locks here", from ENOLCK, and one for a real failure,
    // from EIO, each the first of its kind. As they are logged once per process, an earlier test
    // that had already caused them would leave none in this folder.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
    EXPECT_NE(log.find(" meeting lock error=os#" + std::to_string(ENOLCK) + " meeting=1-" + std::to_string(ENOLCK) +
                       " unlocked=the file system takes no locks, so edits go on without them and the last writer "
                       "wins\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(" meeting lock error=os#" + std::to_string(EIO) + " meeting=1-" + std::to_string(EIO) + "\n"),
              std::string::npos)
        << log;
    const std::string id = "1-" + std::to_string(EIO);
    // With the real lock call back, the meeting that was refused under EIO can be edited again, so
    // the failure is not remembered.
    EXPECT_TRUE(edit_meeting(dir.path(), id, [](Meeting& m) {
        m.you = "held";
        return true;
    }));
}

// The processing lock where the file system takes no locks: the holder
// names itself in the lock file, so a recording or a child still keeps a
// second taker out and counts as at work, here and from another process,
// and one that ended without a word (killed, say) no longer counts. Any
// other lock failure refuses the meeting.
TEST(MeetingStore, TheProcessingLockWhereTheFileSystemTakesNoLocks) {
    testkit::TempDir dir;
    const fs::path support = dir.path();
    for (const int error : {ENOLCK, EOPNOTSUPP, ENOSYS}) {
        const std::string what = std::strerror(error);
        const std::string id = "1-" + std::to_string(error);
        ASSERT_TRUE(create_meeting(support, meeting(id)));
        lock_errno = error;
        records_detail::set_lock_call_for_tests(lock_fails);
        {
            // The lock lives as long as this object. The inner block ends it, and the check after
            // the block expects the meeting to be free again.
            auto held = lock_meeting_for_processing(support, id);
            ASSERT_TRUE(held) << what << ": " << held.error();
            EXPECT_TRUE(meeting_being_processed(support, id)) << what;
            const auto second = lock_meeting_for_processing(support, id);
            ASSERT_FALSE(second) << what;
            EXPECT_EQ(second.error(), id + ": already being processed");
        }
        EXPECT_FALSE(meeting_being_processed(support, id)) << what;

        // Another process holds it, then ends without letting go.
        int to_child[2];
        int from_child[2];
        ASSERT_EQ(::pipe(to_child), 0);
        ASSERT_EQ(::pipe(from_child), 0);
        // A fork copies the failing lock call and its error into the child, which a freshly
        // started program would not have.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            auto lock = lock_meeting_for_processing(support, id);
            // The child reports through the pipe, because a failed assertion in its copy of the
            // test would not reach the parent's result.
            const char said = lock ? 'y' : 'n';
            (void)!::write(from_child[1], &said, 1);
            char go = 0;
            (void)!::read(to_child[0], &go, 1);
            ::_exit(0);  // no destructor runs: the name stays in the file
        }
        char said = 0;
        // Blocks until the child has tried to take the lock, so the checks below cannot run too
        // early.
        ASSERT_EQ(::read(from_child[0], &said, 1), 1);
        EXPECT_EQ(said, 'y') << what;
        EXPECT_TRUE(meeting_being_processed(support, id)) << what;
        EXPECT_FALSE(lock_meeting_for_processing(support, id)) << what;
        ASSERT_EQ(::write(to_child[1], "x", 1), 1);
        int status = 0;
        // The child must be reaped before the next checks, because until then its process id still
        // exists.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        for (const int fd : {to_child[0], to_child[1], from_child[0], from_child[1]}) ::close(fd);
        // The lock file still names the dead child, so the "no" on the next line comes from the
        // holder being gone and not from an empty file.
        EXPECT_FALSE(testkit::read_file(meeting_dir(support, id) / processing_lock_name).empty()) << what;
        EXPECT_FALSE(meeting_being_processed(support, id)) << what;
        // A name left by a process that has ended does not block the next taker.
        auto taken = lock_meeting_for_processing(support, id);
        EXPECT_TRUE(taken) << what;
        records_detail::set_lock_call_for_tests(nullptr);
    }

    lock_errno = EIO;
    records_detail::set_lock_call_for_tests(lock_fails);
    ASSERT_TRUE(create_meeting(support, meeting("2-b")));
    // EIO does not say that locks are missing, only that this one failed, so someone else may hold
    // the meeting and the lock is refused.
    const auto refused = lock_meeting_for_processing(support, "2-b");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), std::string("2-b: cannot lock the meeting: ") + std::strerror(EIO));
    records_detail::set_lock_call_for_tests(nullptr);
}

// A writer that checks the file before its rename, under the folder's lock,
// goes on unlocked only where the file system takes no locks; a writer that
// only replaces goes on whatever the lock says.
TEST(MeetingStore, ACheckedReplacementThatCannotLockGoesOnOnlyWhereNothingLocks) {
    testkit::TempDir dir;
    const fs::path file = dir / "meeting.json";
    struct Case {
        int error;
        bool checked_goes_on;
    };
    const Case cases[] = {{ENOLCK, true}, {EOPNOTSUPP, true}, {ENOSYS, true}, {EIO, false}};
    for (const Case& c : cases) {
        const std::string what = std::strerror(c.error);
        testkit::write_file(file, "old");
        lock_errno = c.error;
        records_detail::set_lock_call_for_tests(lock_fails);
        // Records whether the check was called. Under EIO it must not be, since its answer could
        // be out of date by the time of the rename without a lock.
        bool asked = false;
        const auto checked = write_file_atomically_if(
            file, "checked",
            [&](const fs::path&) {
                asked = true;
                return true;
            },
            {.locking = FolderLocking::for_the_rename});
        EXPECT_EQ(checked.has_value(), c.checked_goes_on) << what;
        EXPECT_EQ(asked, c.checked_goes_on) << what;
        EXPECT_EQ(testkit::read_file(file), c.checked_goes_on ? "checked" : "old") << what;
        if (!checked) {
            EXPECT_EQ(checked.error().code, std::error_code(c.error, std::generic_category())) << what;
        }
        // Follows the refused write under EIO as well and must still succeed, because a plain
        // replacement depends on nothing it has read before.
        EXPECT_TRUE(write_file_atomically(file, "plain", {.locking = FolderLocking::for_the_rename})) << what;
        EXPECT_EQ(testkit::read_file(file), "plain") << what;
        records_detail::set_lock_call_for_tests(nullptr);
        // Lists everything in the folder to show that neither a finished nor a refused write
        // leaves a temporary file behind.
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir.path())) names.insert(entry.path().filename().string());
        EXPECT_EQ(names, std::set<std::string>{"meeting.json"}) << what;
    }
}

}  // namespace
