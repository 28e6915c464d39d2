#include "kit-audio/chime_player.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "fake_tools.hpp"
#include "testkit/testkit.hpp"

namespace ka = kit::audio;
namespace fs = std::filesystem;

namespace {

// A player that logs its command line and its pid, then plays for a while.
constexpr const char* player_script = R"SH(#!/bin/sh
PATH=/usr/bin:/bin
here=$(dirname "$0")
line=$(basename "$0"); for a in "$@"; do line="$line [$a]"; done
printf '%s\n' "$line" >> "$here/calls.log"
printf '%s\n' $$ >> "$here/players.pid"
exec sleep 30
)SH";

// A player that logs its pid and ends at once, as a short sound does.
constexpr const char* short_player_script = R"SH(#!/bin/sh
PATH=/usr/bin:/bin
here=$(dirname "$0")
printf '%s\n' $$ >> "$here/players.pid"
exit 0
)SH";

// Chime-relevant environment for one test: nothing silences the chimes and
// the runtime folder is the test's own.
class ChimeEnvironment {
public:
    explicit ChimeEnvironment(const fs::path& runtime) {
        for (const char* name : {"CI", "KIT_SILENT", "GITHUB_ACTIONS"}) ::unsetenv(name);
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    }
};

unsigned mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
}

std::vector<int> player_pids(const fake::Tools& tools) {
    std::vector<int> pids;
    if (!fs::exists(tools.bin() / "players.pid")) return pids;
    std::ifstream in(tools.bin() / "players.pid");
    for (int pid; in >> pid;) pids.push_back(pid);
    return pids;
}

}  // namespace

TEST(ChimeFolder, PrivatePerUserFolder) {
    testkit::TempDir dir;
    const ChimeEnvironment env(dir / "run" / "user");
    auto folder = ka::chime_folder();
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(*folder, dir / "run" / "user" / "kit-chimes");
    EXPECT_EQ(mode_of(*folder), 0700u);

    // Without a runtime folder: the temporary folder, under a per-user name.
    ::unsetenv("XDG_RUNTIME_DIR");
    ::setenv("TMPDIR", dir.path().c_str(), 1);
    const fs::path shared = dir / ("kit-chimes-" + std::to_string(::geteuid()));
    folder = ka::chime_folder();
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(*folder, shared);
    EXPECT_EQ(mode_of(shared), 0700u);

    // A folder left open to others is closed again.
    fs::permissions(shared, fs::perms::all);
    ASSERT_TRUE(ka::chime_folder());
    EXPECT_EQ(mode_of(shared), 0700u);

    // A link planted in its place is refused.
    fs::remove(shared);
    fs::create_directory(dir / "elsewhere");
    fs::create_directory_symlink(dir / "elsewhere", shared);
    folder = ka::chime_folder();
    ASSERT_FALSE(folder);
    EXPECT_NE(folder.error().find(shared.string()), std::string::npos);
    EXPECT_FALSE(ka::ensure_chime_file(ka::Chime::start));
    EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
    ::unsetenv("TMPDIR");
}

TEST(ChimeFolder, ChimeFilesAreWrittenOnceAndReplacedWhenWrong) {
    testkit::TempDir dir;
    const ChimeEnvironment env(dir.path());
    const std::string bytes = ka::encode_wav(ka::chime_samples(ka::Chime::hooray));
    auto file = ka::ensure_chime_file(ka::Chime::hooray);
    ASSERT_TRUE(file) << file.error();
    EXPECT_EQ(*file, dir / "kit-chimes" / "vobi-hooray.wav");
    EXPECT_EQ(testkit::read_file(*file), bytes);
    EXPECT_EQ(mode_of(*file), 0600u);

    // The right size: used as it is.
    const std::string same_size(bytes.size(), 'x');
    testkit::write_file(*file, same_size);
    ASSERT_TRUE(ka::ensure_chime_file(ka::Chime::hooray));
    EXPECT_EQ(testkit::read_file(*file), same_size);

    // Cut short: replaced.
    testkit::write_file(*file, bytes.substr(0, 100));
    ASSERT_TRUE(ka::ensure_chime_file(ka::Chime::hooray));
    EXPECT_EQ(testkit::read_file(*file), bytes);

    // A link in its place is replaced by the file; its target is untouched.
    testkit::write_file(dir / "target", "keep");
    fs::remove(*file);
    fs::create_symlink(dir / "target", *file);
    ASSERT_TRUE(ka::ensure_chime_file(ka::Chime::hooray));
    EXPECT_FALSE(fs::is_symlink(*file));
    EXPECT_EQ(testkit::read_file(*file), bytes);
    EXPECT_EQ(testkit::read_file(dir / "target"), "keep");

    for (const auto& entry : fs::directory_iterator(dir / "kit-chimes"))
        EXPECT_EQ(entry.path().extension(), ".wav") << "left behind: " << entry.path();
}

TEST(ChimePlayer, ANewChimeCutsThePreviousOneOff) {
    fake::Tools tools;
    tools.install("pw-play", player_script);
    tools.install("paplay", player_script);
    const ChimeEnvironment env(tools.root() / "run");
    const fs::path folder = tools.root() / "run" / "kit-chimes";
    std::vector<int> pids;
    {
        ka::ChimePlayer player;
        player.play(ka::Chime::start);
        ASSERT_TRUE(fake::eventually([&] { return player_pids(tools).size() == 1; }));
        player.play(ka::Chime::stop);
        ASSERT_TRUE(fake::eventually([&] { return player_pids(tools).size() == 2; }));
        pids = player_pids(tools);
        EXPECT_TRUE(fake::eventually([&] { return fake::process_gone(pids[0]); }));
        EXPECT_FALSE(fake::process_gone(pids[1]));
    }
    // The player going away stops the sound still playing.
    EXPECT_TRUE(fake::process_gone(pids[1]));
    EXPECT_EQ(tools.calls(), (std::vector<std::string>{
                                 "pw-play [--media-role=Notification] [" + (folder / "vobi-start.wav").string() + "]",
                                 "pw-play [--media-role=Notification] [" + (folder / "vobi-stop.wav").string() + "]",
                             }));
}

// A player that has played its sound is reaped as it ends, not kept a
// zombie until the next chime comes.
TEST(ChimePlayer, APlayerThatEndsIsReapedAtOnce) {
    fake::Tools tools;
    tools.install("pw-play", short_player_script);
    const ChimeEnvironment env(tools.root() / "run");
    ka::ChimePlayer player;
    player.play(ka::Chime::start);
    ASSERT_TRUE(fake::eventually([&] { return player_pids(tools).size() == 1; }));
    // A zombie keeps its /proc entry: gone means reaped.
    EXPECT_TRUE(fake::eventually([&] { return fake::process_gone(player_pids(tools)[0]); }));
}

TEST(ChimePlayer, FallsBackToPaplayThenAplayThenNothing) {
    struct Case {
        std::vector<std::string> installed;
        std::string expected;  // the command line, the path as {}
    };
    const Case cases[] = {{{"paplay", "aplay"}, "paplay [{}]"}, {{"aplay"}, "aplay [-q] [{}]"}, {{}, ""}};
    for (const auto& c : cases) {
        fake::Tools tools;
        for (const auto& name : c.installed) tools.install(name, player_script);
        const ChimeEnvironment env(tools.root());
        const fs::path wav = tools.root() / "kit-chimes" / "vobi-check.wav";
        {
            ka::ChimePlayer player;
            player.play(ka::Chime::check);
            ASSERT_TRUE(
                fake::eventually([&] { return fs::exists(wav) && (c.expected.empty() || !tools.calls().empty()); }));
        }
        if (c.expected.empty()) {
            EXPECT_TRUE(tools.calls().empty());
        } else {
            std::string expected = c.expected;
            expected.replace(expected.find("{}"), 2, wav.string());
            EXPECT_EQ(tools.calls(), std::vector<std::string>{expected});
        }
    }
}

TEST(PlayChime, SilencedByTheEnvironmentEvenWhenEmpty) {
    for (const char* name : {"CI", "KIT_SILENT", "GITHUB_ACTIONS"}) {
        testkit::TempDir dir;
        const ChimeEnvironment env(dir.path());
        ::setenv(name, "", 1);
        EXPECT_TRUE(ka::chimes_silenced()) << name;
        ka::play_chime(ka::Chime::start);
        EXPECT_FALSE(fs::exists(dir / "kit-chimes")) << name;
        ::unsetenv(name);
    }
    EXPECT_FALSE(ka::chimes_silenced());
    for (const auto& name : fake::thread_names()) EXPECT_NE(name, "kit-chime");
}

TEST(PlayChime, PlaysOnTheProcessChimeThread) {
    fake::Tools tools;
    tools.install("pw-play", player_script);
    const ChimeEnvironment env(tools.root());
    ka::play_chime(ka::Chime::refused);
    // The player has logged its pid: it runs, and the next chime can only
    // cut it off from here on.
    ASSERT_TRUE(fake::eventually([&] { return player_pids(tools).size() == 1; }));
    ASSERT_EQ(tools.calls().size(), 1u);
    EXPECT_EQ(tools.calls()[0], "pw-play [--media-role=Notification] [" +
                                    (tools.root() / "kit-chimes" / "vobi-refused.wav").string() + "]");
    const auto names = fake::thread_names();
    EXPECT_EQ(std::count(names.begin(), names.end(), "kit-chime"), 1);
    ka::play_chime(ka::Chime::hooray);
    ASSERT_TRUE(fake::eventually([&] { return player_pids(tools).size() == 2; }));
    // The thread lives on with the process; stop its last sound by hand.
    EXPECT_TRUE(fake::eventually([&] { return fake::process_gone(player_pids(tools)[0]); }));
    ::kill(player_pids(tools)[1], SIGKILL);
}
