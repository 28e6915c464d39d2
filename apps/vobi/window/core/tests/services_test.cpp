// The engine bridge, the desktop services and the meeting lookups, on real
// sockets, real child processes and real folders.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <kit-process/unique_fd.hpp>
#include <testkit/testkit.hpp>
#include <vobi-core/records/control_socket_path.hpp>
#include <vobi-core/records/text_helpers.hpp>

#include <thread>

#include "vobi-window/desktop.hpp"
#include "vobi-window/engine_bridge.hpp"
#include "vobi-window/meeting_lookups.hpp"

namespace fs = std::filesystem;
using namespace vobi::window;

namespace {

using Env = testkit::ScopedEnv;

// A listening socket at `path` (its descriptor is closed by the caller's guard).
int listen_at(const fs::path& path) {
    // Close-on-exec keeps the descriptor out of any child process. The checks below are EXPECT
    // because gtest's ASSERT needs a function that returns nothing.
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most one byte less than the field holds; the address was zeroed, so the path stays
    // terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(listen(fd, 4), 0);
    return fd;
}

TEST(EngineBridge, TheWordAndOneNewlineReachTheListener) {
    testkit::TempDir runtime;
    Env env;
    env.set("XDG_RUNTIME_DIR", runtime.path().string());
    EXPECT_EQ(vobi::control_socket_path(), runtime / "vobi.sock");
    // Listening starts before anything is sent, so the connection can queue even if the reader
    // thread has not reached accept yet.
    const kit::process::UniqueFd server(listen_at(runtime / "vobi.sock"));
    std::string got;
    // Reads until the other side closes, since one message may arrive in several pieces. The join
    // below therefore also shows that the sender closes its connection, and it makes the text
    // ready to read on this thread.
    std::thread reader([&] {
        kit::process::UniqueFd client(accept(server.get(), nullptr, nullptr));
        char buffer[64];
        ssize_t n;
        while ((n = read(client.get(), buffer, sizeof buffer)) > 0) got.append(buffer, std::size_t(n));
    });
    send_control_command("pending");
    reader.join();
    EXPECT_EQ(got, "pending\n");
}

TEST(EngineBridge, NoEngineOrAPathThatCannotBeASocketEndsSilently) {
    testkit::TempDir dir;
    Env env;
    // An empty XDG_RUNTIME_DIR counts as unset, so the path moves to a folder under TMPDIR named
    // with the user's id.
    env.set("XDG_RUNTIME_DIR", "");
    env.set("TMPDIR", dir.path().string());
    const fs::path folder = dir / ("vobi-" + std::to_string(geteuid()));
    EXPECT_EQ(vobi::control_socket_path(), folder / "vobi.sock");
    send_control_command("agents");                             // nothing listens
    // The 120 characters alone exceed the 108 bytes that Linux gives a socket path.
    send_control_command_to(dir / std::string(120, 'x'), "x");  // too long for a socket address
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms::owner_all);
    testkit::write_file(folder / "vobi.sock", "a plain file");
    send_control_command("agents");
    // The file at the socket's place must come through unchanged: the command is not written into
    // whatever happens to be there.
    EXPECT_EQ(testkit::read_file(folder / "vobi.sock"), "a plain file");
}

TEST(EngineBridge, EngineBesideTheProgramElseOnPath) {
    // The test binary has no vobi-app beside it.
    EXPECT_EQ(engine_exe_path(), fs::path("vobi-app"));
}

TEST(Desktop, HostNameFromVariablesThenTheFile) {
    testkit::TempDir dir;
    testkit::write_file(dir / "hostname", "  filebox \n");
    struct Case {
        std::optional<std::string> computer;
        std::optional<std::string> host;
        bool file;
        std::string want;
    };
    // COMPUTERNAME comes first and HOSTNAME is asked only if it is unset. A COMPUTERNAME of blanks
    // goes straight to the file, so "box" is passed over in the second row and the last. Names are
    // trimmed from each source, and "Linux PC" remains when none gives one.
    const Case cases[] = {
        {" pc ", "box", true, "pc"},
        {"   ", "box", true, "filebox"},
        {std::nullopt, " box ", true, "box"},
        {std::nullopt, "", true, "filebox"},
        {std::nullopt, std::nullopt, false, "Linux PC"},
        {"   ", "box", false, "Linux PC"},
    };
    for (const Case& c : cases) {
        Env env;
        env.set("COMPUTERNAME", c.computer);
        env.set("HOSTNAME", c.host);
        EXPECT_EQ(host_name_from(c.file ? dir / "hostname" : dir / "missing"), c.want);
    }
}

TEST(Desktop, AutostartPathUnderTheConfigFolder) {
    Env env;
    env.set("XDG_CONFIG_HOME", "/cfg");
    EXPECT_EQ(autostart_path(), fs::path("/cfg/autostart/app.vobi.Vobi.desktop"));
    // An empty variable is treated like a missing one and leads to .config under HOME. Without
    // HOME there is no path at all, rather than a relative one.
    env.set("XDG_CONFIG_HOME", "");
    env.set("HOME", "/home/u");
    EXPECT_EQ(autostart_path(), fs::path("/home/u/.config/autostart/app.vobi.Vobi.desktop"));
    env.set("HOME", std::nullopt);
    EXPECT_EQ(autostart_path(), std::nullopt);
}

TEST(Desktop, ClipboardFallsThroughToTheFirstToolThatTakesTheText) {
    testkit::TempDir bin;
    // Makes a script that saves its input beside itself and ends with the given code. It calls
    // /bin/cat by full path because PATH will hold only this folder.
    const auto tool = [&](const std::string& name, int code) {
        testkit::write_file(bin / name, "#!/bin/sh\n/bin/cat > \"" + (bin / (name + ".got")).string() + "\"\nexit " +
                                            std::to_string(code) + "\n");
        chmod((bin / name).c_str(), 0755);
    };
    Env env;
    env.set("PATH", bin.path().string());
    EXPECT_FALSE(copy_to_clipboard("nothing installed"));
    // This tool reads the whole text and then reports failure, so the exit code decides and not
    // the fact that it ran. The next tool must get the full text again from the start.
    tool("xclip", 1);
    tool("xsel", 0);
    EXPECT_TRUE(copy_to_clipboard("Ünïcode\nno newline added"));
    EXPECT_EQ(testkit::read_file(bin / "xclip.got"), "Ünïcode\nno newline added");
    EXPECT_EQ(testkit::read_file(bin / "xsel.got"), "Ünïcode\nno newline added");
    EXPECT_FALSE(fs::exists(bin / "wl-copy.got"));
}

// The copy commands wait for the tools on the GUI thread: a clipboard tool
// that hangs is killed and the page is told false (it then copies itself).
TEST(Desktop, AHangingClipboardToolIsGivenUpOn) {
    testkit::TempDir bin;
    const char* const names[] = {"wl-copy", "xclip", "xsel"};
    for (const char* name : names) {
        // Each tool leaves its process id beside itself, then hangs.
        testkit::write_file(bin / name, "#!/bin/sh\necho $$ > \"$0.pid\"\nexec /bin/sleep 600\n");
        chmod((bin / name).c_str(), 0755);
    }
    Env env;
    env.set("PATH", bin.path().string());
    const auto begun = std::chrono::steady_clock::now();
    EXPECT_FALSE(copy_to_clipboard("text"));
    // Only a hang fails this bound; the tools themselves would take ten minutes.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(60));
    // Every tool that got to run was ended, none is left hanging.
    for (const char* name : names) {
        const auto pid_file = bin / (std::string(name) + ".pid");
        // A tool that was not started, or was ended before its script ran, leaves no id to check.
        if (!fs::exists(pid_file)) continue;
        const std::string text = testkit::read_file(pid_file);
        if (text.empty()) continue;  // ended before it had written
        const pid_t pid = std::stoi(text);
        // Signal 0 only asks whether the process exists. A killed child that nobody has waited for
        // still counts as existing, so ESRCH shows that the tool was both ended and collected.
        EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH) << name << " is still running";
    }
}

TEST(Desktop, MemoryFromTheMemTotalLine) {
    // The kB figure is multiplied by 1024 with a cap: 18014398509481984 is 2^54, which would give
    // 2^64 and so yields the largest value, while one less still fits. The label must match whole,
    // so "MemTotals:" is passed over, and a missing or unreadable number gives 0.
    const std::pair<std::string, std::uint64_t> cases[] = {
        {"MemFree: 1 kB\nMemTotal:       16318480 kB\n", 16318480ull * 1024},
        {"MemTotal: +8 kB\n", 8192},
        {"MemTotals: 8 kB\nMemTotal: 2 kB\n", 2048},
        {"MemTotal: 18014398509481984 kB\n", UINT64_MAX},
        {"MemTotal: 18014398509481983 kB\n", 18014398509481983ull * 1024},
        {"MemTotal: lots\n", 0},
        {"MemTotal:\n", 0},
        {"", 0},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(total_ram_from(text), want) << text;
    EXPECT_GT(total_ram(), 0u);
}

TEST(Desktop, ExtensionAppendedUnlessTheNameHasIt) {
    // The extension is compared without regard to case and is added, not swapped in. A name that
    // is only ".md" counts as having no extension, and "notes." ends in an empty one, so its own
    // dot stays and the result has two.
    const std::tuple<std::string, std::string, std::string> cases[] = {
        {"/x/notes.txt", "md", "/x/notes.txt.md"},
        {"/x/Notes.MD", "md", "/x/Notes.MD"},
        {"/x/.md", "md", "/x/.md.md"},
        {"/x/notes", "pdf", "/x/notes.pdf"},
        {"/x/a.b.pdf", "pdf", "/x/a.b.pdf"},
        {"/x/notes.", "md", "/x/notes..md"},
    };
    for (const auto& [path, extension, want] : cases) {
        EXPECT_EQ(with_extension_if_missing(path, extension), fs::path(want)) << path;
    }
}

TEST(MeetingLookups, OthersAudioAnyEntryLinksFollowedBadIdsRefused) {
    testkit::TempDir support;
    // Creates the meeting's folder but not the audio entry, and returns the path where that entry
    // would be. Calling it alone for "none" thus gives a meeting without audio.
    const auto folder = [&](const std::string& id) {
        fs::create_directories(meeting_folder_path(support.path(), id));
        return meeting_folder_path(support.path(), id) / "others.pcm";
    };
    testkit::write_file(folder("empty"), "");
    fs::create_directories(folder("dir"));
    testkit::write_file(support / "target.pcm", "x");
    fs::create_symlink(support / "target.pcm", folder("link"));
    fs::create_symlink(support / "gone.pcm", folder("dangling"));
    folder("none");
    // The entry's kind and size do not matter: an empty file and a directory both count. A link
    // counts only if its target exists. Ids with path parts are refused, so "../empty" does not
    // reach outside the meetings folder.
    const std::pair<std::string, bool> cases[] = {
        {"empty", true}, {"dir", true},       {"link", true}, {"dangling", false},
        {"none", false}, {"../empty", false}, {"a/b", false}, {"missing", false},
    };
    for (const auto& [id, want] : cases) EXPECT_EQ(meeting_others_audio_exists(support.path(), id), want) << id;
}

TEST(MeetingLookups, OtherFormsOfANameInKeyOrder) {
    // The JSON object keeps its keys in byte order, so capitals come before small letters and "ana
    // lopez" is last. "Bob" folds to another name, and the exact spelling passed as the last
    // argument is left out.
    const auto object = nlohmann::json::parse(R"({"Ana Lopez":1,"Ana López":2,"Bob":3,"ana lopez":4})");
    OtherFormsOfName forms(object, vobi::fold_name("Ana Lopez"), "Ana Lopez");
    std::vector<std::string> got;
    while (auto key = forms.next()) got.push_back(*key);
    EXPECT_EQ(got, (std::vector<std::string>{"Ana López", "ana lopez"}));
    // An array has no keys, so the first call already reports the end.
    OtherFormsOfName none(nlohmann::json::array(), "x", "x");
    EXPECT_EQ(none.next(), std::nullopt);
}

}  // namespace
