/*
 * Checks on real temporary folders what saving a file leaves behind: its content, its permission
 * bits, the other names in the folder and what links point at. Most tests run a table of cases
 * through one call and then look at the disk through mode_of and names_in. Tests that change the
 * umask put the old one back, because it belongs to the whole process. The last two tests work as
 * a pair: one starts this same program again with a chosen environment, and the other prints the
 * support folder from inside that child.
 */
#include "vobi-core/records/atomic_file.hpp"
#include "vobi-core/records/folders.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

namespace {

using namespace vobi;
namespace fs = std::filesystem;

// Follows links, so for a link this is the mode of the file behind it. The mask drops the file
// type and keeps the permission, set-id and sticky bits: 0100600 becomes 0600. If stat fails, the
// test is marked failed and the zeroed struct gives 0.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// A set, because directory order is not fixed. Names starting with a dot are included, so a
// forgotten temporary file shows up in a comparison.
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

TEST(AtomicFile, WritesPrivateFilesAndLeavesNothingBehind) {
    testkit::TempDir dir;
    ASSERT_TRUE(write_file_atomically(dir / "empty.json", ""));
    EXPECT_EQ(testkit::read_file(dir / "empty.json"), "");
    EXPECT_EQ(mode_of(dir / "empty.json"), 0600u);

    testkit::write_file(dir / "people.json", "old");
    ::chmod((dir / "people.json").c_str(), 0644);
    // The old file was opened up to 0644 first, so 0600 afterwards shows that a default save does
    // not take over the mode of what it replaces.
    ASSERT_TRUE(write_file_atomically(dir / "people.json", "new"));
    EXPECT_EQ(testkit::read_file(dir / "people.json"), "new");
    EXPECT_EQ(mode_of(dir / "people.json"), 0600u);

    // A missing parent folder is an error and is not created by the save.
    auto missing = write_file_atomically(dir / "nope" / "x.json", "x");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, std::errc::no_such_file_or_directory);

    // The folder has something in it and must survive a save aimed at its name.
    fs::create_directories(dir / "folder" / "inside");
    auto onto_folder = write_file_atomically(dir / "folder", "x");
    ASSERT_FALSE(onto_folder);
    // The whole list is compared, so a temporary file left by either the good or the failed saves
    // would break it.
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"empty.json", "people.json", "folder"}));
}

// What a writer killed mid-save leaves goes with the folder's next save,
// and only that: a name of our own shapes, a process that is gone, and a
// file untouched for long enough. Everything else stays, whatever it is.
TEST(AtomicFile, TheNextSaveRemovesLeftoversOfDeadWritersOnly) {
    testkit::TempDir dir;
    // Above any pid_max the kernel allows: never a running process.
    const std::string dead = "999999999";
    // The test's own process id is the one number sure to belong to a running process.
    const std::string alive = std::to_string(::getpid());
    const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
    struct Case {
        // Name of the file to plant; `old` sets its time back an hour, and `goes` says whether the
        // save should remove it.
        std::string name;
        bool old;
        bool goes;
    };
    const Case cases[] = {
        {".settings-" + dead + "-1766800000000000000-0.json", true, true},
        {"meeting.json." + dead + "-5-2.tmp", true, true},
        {".meeting.json." + dead + "-5-2.tmp", true, true},
        {".telemetry.json." + dead + "-1-1.tmp", true, true},
        {".notes-download-" + dead + "-1-1.json", true, true},
        {".identity.key." + dead + "-1-1", true, true},
        {".grants-" + dead + "-1-1.json", true, true},
        {".settings-" + alive + "-1-0.json", true, false},           // its writer still runs
        {".settings-" + dead + "-2-0.json", false, false},            // fresh: it may be being written
        {".settings-" + dead + "-1.json", true, false},               // two numbers: not our shape
        {".settings-" + dead + "-1-x.json", true, false},
        {".settings-abc.json", true, false},
        {".settings--1-2.json", true, false},
        {"settings-" + dead + "-1-0.json", true, false},
        {"..tmp", true, false},
        {"." + dead + "-1-1.tmp", true, false},                       // no file name before it
        {"meeting.json.tmp", true, false},
        {"notes.md", true, false},
        {".grants-0f8fad5b-d9cb-469f-a165-70867728950e.json", true, false},
    };
    for (const Case& c : cases) {
        testkit::write_file(dir / c.name, "x");
        // Has to come after the write, which sets the time to now.
        if (c.old) fs::last_write_time(dir / c.name, long_ago);
    }
    // A folder of a leftover's name is no file of ours.
    fs::create_directories(dir / ("meeting.json." + dead + "-9-9.tmp"));
    // Dated back like the files, so that its being a folder is the only thing that can spare it.
    fs::last_write_time(dir / ("meeting.json." + dead + "-9-9.tmp"), long_ago);

    // Any save in the folder triggers the removal; the file saved need not be the one the
    // leftovers were meant for.
    ASSERT_TRUE(write_file_atomically(dir / "telemetry.json", "{}"));
    const auto left = names_in(dir.path());
    for (const Case& c : cases) EXPECT_EQ(left.count(c.name), c.goes ? 0u : 1u) << c.name;
    EXPECT_EQ(left.count("meeting.json." + dead + "-9-9.tmp"), 1u);
    EXPECT_EQ(left.count("telemetry.json"), 1u);
    // The return value counts removed files. Zero shows that the save above had already taken
    // everything that qualifies, and the names were collected before this call so that it cannot
    // hide a miss.
    EXPECT_EQ(remove_stale_temp_files(dir.path()), 0u);  // nothing more to take
}

TEST(AtomicFile, DocumentsFollowTheUmaskAndExclusiveWritesKeepWhatIsThere) {
    testkit::TempDir dir;
    // The mask is changed between two saves to show that it is read at each save. It is restored
    // before the checks, so a failed check cannot leave it changed.
    const mode_t old_mask = ::umask(022);
    ASSERT_TRUE(write_file_atomically(dir / "notes.md", "a", {.access = FileAccess::user_document}));
    ::umask(077);
    ASSERT_TRUE(write_file_atomically(dir / "closed.md", "a", {.access = FileAccess::user_document}));
    ::umask(old_mask);
    // With all read and write bits asked for, 0666 less 022 gives 0644, and 0666 less 077 gives
    // 0600.
    EXPECT_EQ(mode_of(dir / "notes.md"), 0644u);
    EXPECT_EQ(mode_of(dir / "closed.md"), 0600u);

    // Without replacing, whatever stands at the name stays, a link too
    // (and nothing is made where it points).
    testkit::write_file(dir / "taken", "theirs");
    // The target "pointed" is never made, so the link dangles. A check that followed it would find
    // nothing there and go on to write.
    ASSERT_EQ(::symlink((dir / "pointed").c_str(), (dir / "link").c_str()), 0);
    for (const char* name : {"taken", "link"}) {
        const auto refused = write_file_atomically(dir / name, "ours", {.replace_existing = false});
        ASSERT_FALSE(refused) << name;
        // Both cases must report that the name is taken, not some other failure.
        EXPECT_EQ(refused.error().code, std::errc::file_exists) << name;
    }
    EXPECT_EQ(testkit::read_file(dir / "taken"), "theirs");
    EXPECT_TRUE(fs::is_symlink(dir / "link"));
    // With the name free the same option writes normally, and the mode is the private default.
    ASSERT_TRUE(write_file_atomically(dir / "new", "ours", {.replace_existing = false}));
    EXPECT_EQ(testkit::read_file(dir / "new"), "ours");
    EXPECT_EQ(mode_of(dir / "new"), 0600u);
    // "pointed" is not in the list, which proves that nothing was created through the link.
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"notes.md", "closed.md", "taken", "link", "new"}));
}

// A document saved over keeps the permission bits of the file it replaces,
// the file a link at its name points at included; a new one (a dangling
// link's name too) follows the umask. Support records stay private.
TEST(AtomicFile, ADocumentSavedOverKeepsItsPermissions) {
    testkit::TempDir dir;
    struct Case {
        std::string what;
        std::optional<mode_t> before;  // the file there, none for a new one
        bool through_link;
        FileAccess access;
        // Mode expected after the save, read through the link where there is one.
        mode_t after;
    };
    const Case cases[] = {
        {"private document", 0600, false, FileAccess::user_document, 0600},
        {"group-readable document", 0640, false, FileAccess::user_document, 0640},
        {"wider than the umask", 0666, false, FileAccess::user_document, 0666},
        {"read-only document", 0444, false, FileAccess::user_document, 0444},
        {"private document behind a link", 0600, true, FileAccess::user_document, 0600},
        {"new document", std::nullopt, false, FileAccess::user_document, 0644},
        {"dangling link", std::nullopt, true, FileAccess::user_document, 0644},
        {"support record", 0644, false, FileAccess::owner_only, 0600},
    };
    // With this mask a new document gets 0644, which differs from the 0600, 0640, 0666 and 0444
    // that the other documents must keep, so a kept mode cannot be mistaken for a fresh one.
    const mode_t old_mask = ::umask(022);
    int n = 0;
    for (const Case& c : cases) {
        // The running number gives each case names of its own, so no file or mode carries over.
        // With a link, the save goes to the link's name while `file` is what it points at.
        const fs::path file = dir / ("file" + std::to_string(n));
        const fs::path path = c.through_link ? dir / ("link" + std::to_string(n)) : file;
        ++n;
        if (c.before) {
            testkit::write_file(file, "old");
            // Set by chmod because the umask does not cut it; 0666 given at creation would end up
            // as 0644 here.
            ASSERT_EQ(::chmod(file.c_str(), *c.before), 0);
        }
        // Also made when there is no file yet, which gives the dangling link case.
        if (c.through_link) {
            ASSERT_EQ(::symlink(file.c_str(), path.c_str()), 0);
        }
        ASSERT_TRUE(write_file_atomically(path, "new", {.access = c.access})) << c.what;
        EXPECT_EQ(testkit::read_file(path), "new") << c.what;
        EXPECT_EQ(mode_of(path), c.after) << c.what;
    }
    ::umask(old_mask);
}

// A fixed temporary name that a killed writer (or anyone) left: refused by
// default; when reuse is asked, what stands there goes and the file is made
// anew, never written through a link, into another file's inode or into a
// pipe.
TEST(AtomicFile, AFixedTemporaryNameLeftBehind) {
    testkit::TempDir dir;
    const fs::path temp = dir / ".export.tmp";
    struct Case {
        std::string what;
        // Puts something at the temporary name just before the save. `reuse` is the option passed
        // on, and `written` says whether the save should succeed.
        std::function<void()> plant;
        bool reuse;
        bool written;
    };
    // The second text is longer than "new", so writing over it without making the file anew would
    // leave a tail. The folder has something inside and is refused even when reuse is asked.
    const Case cases[] = {
        {"a file, not reused", [&] { testkit::write_file(temp, "half"); }, false, false},
        {"a file, reused", [&] { testkit::write_file(temp, "half a longer text"); }, true, true},
        {"a symbolic link",
         [&] { ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), temp.c_str()), 0); }, true, true},
        {"a dangling symbolic link",
         [&] { ASSERT_EQ(::symlink((dir / "nowhere").c_str(), temp.c_str()), 0); }, true, true},
        {"a hard link", [&] { ASSERT_EQ(::link((dir / "elsewhere").c_str(), temp.c_str()), 0); }, true, true},
        {"a pipe", [&] { ASSERT_EQ(::mkfifo(temp.c_str(), 0600), 0); }, true, true},
        {"a folder", [&] { fs::create_directories(temp / "inside"); }, true, false},
    };
    for (const Case& c : cases) {
        // The target is cleared so that its existence tells about this case alone.
        fs::remove(dir / "out.md");
        // Written before planting, since the hard link needs an existing file, and set afresh so
        // that damage from one case does not show in the next.
        testkit::write_file(dir / "elsewhere", "keep");
        c.plant();
        const auto done = replace_file_via(dir / "out.md", temp, "new", {.reuse_temp = c.reuse});
        EXPECT_EQ(done.has_value(), c.written) << c.what;
        EXPECT_EQ(fs::exists(dir / "out.md"), c.written) << c.what;
        if (c.written) {
            EXPECT_EQ(testkit::read_file(dir / "out.md"), "new") << c.what;
            EXPECT_EQ(mode_of(dir / "out.md"), 0600u) << c.what;
            struct stat st {};
            ASSERT_EQ(::stat((dir / "out.md").c_str(), &st), 0);
            // A count of one shows that the result is a new inode. Had the hard link been written
            // into and renamed, the file would still share its inode with "elsewhere" and count
            // two.
            EXPECT_EQ(st.st_nlink, 1u) << c.what;
            // Looks at the name itself without following it; a plain exists would miss a dangling
            // link left there.
            EXPECT_FALSE(fs::exists(fs::symlink_status(temp))) << c.what;
        }
        // Would read "new" if the save had gone through either kind of link.
        EXPECT_EQ(testkit::read_file(dir / "elsewhere"), "keep") << c.what;
        EXPECT_FALSE(fs::exists(dir / "nowhere")) << c.what;
        // The refused cases leave their file or folder in place, and the next plant needs the name
        // free. A link is removed without touching its target.
        fs::remove_all(temp);
    }
}

TEST(AtomicFile, EnsurePrivateDir) {
    testkit::TempDir dir;
    ASSERT_TRUE(ensure_private_dir(dir / "a" / "b" / "c"));
    // Each level made on the way is private, not just the last one.
    for (const char* p : {"a", "a/b", "a/b/c"}) EXPECT_EQ(mode_of(dir / p), 0700u) << p;
    fs::create_directory(dir / "open");
    ::chmod((dir / "open").c_str(), 0755);
    // A folder that is already there counts as success and keeps its wider mode.
    ASSERT_TRUE(ensure_private_dir(dir / "open"));
    EXPECT_EQ(mode_of(dir / "open"), 0755u);
    testkit::write_file(dir / "file", "");
    // A regular file in the middle of the path cannot be turned into a folder, so this must fail.
    EXPECT_FALSE(ensure_private_dir(dir / "file" / "sub"));
}

TEST(AtomicFile, PrivateFileCreatedOnceWith0600) {
    testkit::TempDir dir;
    const mode_t old_mask = ::umask(0);  // a permissive umask must not widen the mode
    ASSERT_TRUE(create_private_file(dir / "store"));
    ::umask(old_mask);
    EXPECT_EQ(mode_of(dir / "store"), 0600u);
    EXPECT_EQ(testkit::read_file(dir / "store"), "");
    // An existing file keeps its content and its mode.
    testkit::write_file(dir / "kept", "data");
    ::chmod((dir / "kept").c_str(), 0644);
    ASSERT_TRUE(create_private_file(dir / "kept"));
    EXPECT_EQ(testkit::read_file(dir / "kept"), "data");
    EXPECT_EQ(mode_of(dir / "kept"), 0644u);
    // Unlike ensure_private_dir, this does not make missing parents.
    EXPECT_FALSE(create_private_file(dir / "missing" / "store"));
}

TEST(AtomicFile, MtimeSeconds) {
    testkit::TempDir dir;
    // A missing file gives 0.0, the same value as a file dated exactly at the epoch.
    EXPECT_EQ(file_mtime_seconds(dir / "missing"), 0.0);
    testkit::write_file(dir / "f", "");
    // The nanoseconds count forward even before the epoch: 1 + 0.5 = 1.5, and -2 + 0.75 = -1.25.
    // These fractions are exact in binary, so plain equality works.
    for (const auto& [sec, nsec, want] : {std::tuple{1L, 500000000L, 1.5}, std::tuple{-2L, 750000000L, -1.25}}) {
        // The first entry is the access time, the second the modification time. Keeping the first
        // at zero shows that the second is the one read.
        const timespec times[2] = {{0, 0}, {sec, nsec}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "f").c_str(), times, 0), 0);
        EXPECT_EQ(file_mtime_seconds(dir / "f"), want) << sec;
    }
}

TEST(AtomicFile, ListingReplacesBadUtf8) {
    testkit::TempDir dir;
    testkit::write_file(dir / "ok", "");
    testkit::write_file(dir / std::string("bad\xff"), "");
    auto listing = DirListing::open(dir.path());
    ASSERT_TRUE(listing);
    std::set<std::string> names;
    while (auto n = listing->next_dir_entry_name()) names.insert(*n);
    // The lone byte 0xFF is not valid UTF-8 and comes back as U+FFFD, the three bytes EF BF BD.
    // The entries "." and ".." are not listed.
    EXPECT_EQ(names, (std::set<std::string>{"ok", "bad\xEF\xBF\xBD"}));
    // Asking again after the end still gives nothing.
    EXPECT_FALSE(listing->next_dir_entry_name());
    EXPECT_FALSE(DirListing::open(dir / "missing"));
}

TEST(Folders, XdgRules) {
    testkit::TempDir dir;
    // Each case runs in a child so that the environment of this process stays as it was.
    struct Case {
        // A name without a value means the variable is unset, which is a different case from an
        // empty text.
        std::map<std::string, std::optional<std::string>> env;
        std::string want;
    };
    const Case cases[] = {
        {{{"HOME", "/home/user"}, {"XDG_DATA_HOME", std::nullopt}}, "/home/user/.local/share/Vobi"},
        {{{"HOME", "/home/user"}, {"XDG_DATA_HOME", "/data"}}, "/data/Vobi"},
        {{{"HOME", ""}, {"USERPROFILE", "/u"}, {"XDG_DATA_HOME", std::nullopt}}, "/u/.local/share/Vobi"},
        {{{"HOME", "/h"}, {"XDG_DATA_HOME", "data"}}, "data/Vobi"},
        {{{"HOME", "/h"}, {"XDG_DATA_HOME", "\xff"}}, "/h/.local/share/Vobi"},
        {{{"HOME", std::nullopt}, {"USERPROFILE", std::nullopt}, {"XDG_DATA_HOME", std::nullopt}},
         "./.local/share/Vobi"},
        {{{"VOBI_HOME", "/v"}, {"XDG_DATA_HOME", "/data"}}, "/v"},
        {{{"VOBI_HOME", "/v\xff"}, {"XDG_DATA_HOME", "/data"}}, "/v\xff"},  // bytes kept, not replaced
        {{{"VOBI_HOME", "rel"}, {"XDG_DATA_HOME", "/data"}}, "rel"},
        {{{"VOBI_HOME", ""}, {"XDG_DATA_HOME", "/data"}}, "/data/Vobi"},
    };
    // Path of the running test program, so that it can be started again as the child; this needs
    // Linux's /proc.
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    for (const Case& c : cases) {
        auto env = c.env;
        env["VOBI_TEST_PRINT_FOLDER"] = "1";
        // A VOBI_HOME inherited from the outside wins over the other variables and would spoil the
        // cases that do not set it.
        if (!env.contains("VOBI_HOME")) env["VOBI_HOME"] = std::nullopt;
        testkit::RunOptions options;
        options.env = env;
        auto r = testkit::run({self, "--gtest_filter=Folders.PrintForParent"}, options);
        // The child's output also holds the test runner's own lines, hence a search. The brackets
        // mark both ends of the path, so "/data/Vobi" cannot match inside a longer one.
        EXPECT_NE(r.out.find("folder=[" + c.want + "]"), std::string::npos) << c.want << "\n" << r.out;
    }
}

TEST(Folders, PrintForParent) {
    // In an ordinary run the variable is missing and the test skips itself; only the child started
    // above gets as far as printing.
    if (std::getenv("VOBI_TEST_PRINT_FOLDER") == nullptr) GTEST_SKIP() << "helper of Folders.XdgRules";
    std::printf("folder=[%s]\n", support_folder().c_str());
}

}  // namespace
