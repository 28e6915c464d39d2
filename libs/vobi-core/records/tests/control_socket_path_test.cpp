// Where the control socket is, and when its folder and file count as ours.
#include "vobi-core/records/control_socket_path.hpp"
#include "vobi-core/records/control_socket_send.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>

namespace fs = std::filesystem;

namespace {

using Env = testkit::ScopedEnv;

std::string own_folder_name() { return "vobi-" + std::to_string(geteuid()); }

}  // namespace

TEST(ControlSocketPath, RuntimeFolderElseAPerUserFolderInTheTemporaryFolder) {
    struct Case {
        std::optional<std::string> runtime;
        std::optional<std::string> tmpdir;
        std::string want;
    };
    const std::string own = own_folder_name();
    const Case cases[] = {
        {"/run/user/1000", "/var/tmp", "/run/user/1000/vobi.sock"},
        {"", std::nullopt, "/tmp/" + own + "/vobi.sock"},
        {std::nullopt, std::nullopt, "/tmp/" + own + "/vobi.sock"},
        {std::nullopt, "", "/tmp/" + own + "/vobi.sock"},
        {std::nullopt, "/var/tmp", "/var/tmp/" + own + "/vobi.sock"},
        // A runtime folder that is not text is not used.
        {"/run/\xff", "/var/tmp", "/var/tmp/" + own + "/vobi.sock"},
    };
    for (const Case& c : cases) {
        Env env;
        env.set("XDG_RUNTIME_DIR", c.runtime);
        env.set("TMPDIR", c.tmpdir);
        EXPECT_EQ(vobi::control_socket_path(), fs::path(c.want)) << c.want;
    }
}

TEST(ControlSocketPath, TheFallbackFolderIsMadePrivateAndRefusedWhenItIsNot) {
    testkit::TempDir tmp;
    Env env;
    env.set("XDG_RUNTIME_DIR", std::nullopt);
    env.set("TMPDIR", tmp.path().string());
    const fs::path socket = vobi::control_socket_path();
    const fs::path folder = socket.parent_path();

    ASSERT_TRUE(vobi::prepare_control_socket_folder(socket).has_value());
    struct stat info {};
    ASSERT_EQ(lstat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_TRUE(vobi::prepare_control_socket_folder(socket).has_value());  // again: already there

    // Opened up to others, swapped for a link or for a file: never used.
    fs::permissions(folder, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    EXPECT_FALSE(vobi::prepare_control_socket_folder(socket).has_value());
    EXPECT_FALSE(vobi::private_folder_is_ours(folder));
    fs::remove(folder);
    fs::create_directory(tmp / "elsewhere");
    fs::permissions(tmp / "elsewhere", fs::perms::owner_all);
    fs::create_directory_symlink(tmp / "elsewhere", folder);
    EXPECT_FALSE(vobi::prepare_control_socket_folder(socket).has_value());
    fs::remove(folder);
    testkit::write_file(folder, "");
    EXPECT_FALSE(vobi::prepare_control_socket_folder(socket).has_value());

    // A folder of another user, when this test may make one.
    if (geteuid() == 0) {
        fs::remove(folder);
        fs::create_directory(folder);
        fs::permissions(folder, fs::perms::owner_all);
        ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
        EXPECT_FALSE(vobi::prepare_control_socket_folder(socket).has_value());
    }

    // A runtime folder is the user's own and taken as it is.
    EXPECT_TRUE(vobi::prepare_control_socket_folder(tmp / "runtime" / "vobi.sock").has_value());
}

TEST(ControlSocketPath, OnlyASocketFileOfThisUserIsOurs) {
    testkit::TempDir dir;
    Env env;
    env.set("XDG_RUNTIME_DIR", dir.path().string());
    const fs::path path = vobi::control_socket_path();
    EXPECT_FALSE(vobi::socket_is_ours(path));  // nothing there
    testkit::write_file(path, "");
    EXPECT_FALSE(vobi::socket_is_ours(path));  // a plain file
    fs::remove(path);

    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    close(fd);
    EXPECT_TRUE(vobi::socket_is_ours(path));
    if (geteuid() == 0) {
        ASSERT_EQ(lchown(path.c_str(), 65534, 65534), 0);
        EXPECT_FALSE(vobi::socket_is_ours(path));
    }
}

// A listener whose queue is full and that takes no connection (a hung
// engine): a word to it is given up on, so that a start holding the start
// lock never waits for ever.
TEST(ControlWord, AListenerThatTakesNoConnectionIsGivenUpOn) {
    testkit::TempDir dir;
    Env env;
    env.set("XDG_RUNTIME_DIR", dir.path().string());
    const fs::path path = vobi::control_socket_path();
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    // The shortest queue: one connection waits in it, the next finds it full.
    ASSERT_EQ(listen(fd, 0), 0);
    EXPECT_TRUE(vobi::send_control_word(path, "open"));
    EXPECT_FALSE(vobi::send_control_word(path, "open"));
    close(fd);
}
