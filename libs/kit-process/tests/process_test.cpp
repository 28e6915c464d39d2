#include "kit-process/process.hpp"
#include "kit-process/unique_fd.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "testkit/testkit.hpp"

namespace kp = kit::process;
using namespace std::chrono_literals;

namespace {

kp::Command sh(std::string script) {
    return kp::Command{.program = "/bin/sh",
                       .args = {"-c", std::move(script)},
                       .stdout_mode = kp::Stdio::pipe,
                       .stderr_mode = kp::Stdio::pipe};
}

bool process_gone(pid_t pid) {
    // A zombie still has a /proc entry; a reaped process has none.
    return !std::filesystem::exists(std::filesystem::path("/proc") / std::to_string(pid));
}

// Polls for what no event announces (a process reaped by another thread).
// The limit only ends a test that fails: on a loaded machine a shell can
// take seconds to start and end.
bool eventually(auto condition, std::chrono::milliseconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return condition();
}

}  // namespace

TEST(Process, ArgumentsReachTheProgramUnchanged) {
    // Spaces, quotes and shell characters are just bytes of one argument.
    const std::vector<std::string> args = {"a b", "$HOME", "; rm -rf /", "'\"", "", "*"};
    kp::Command cmd{.program = "printf", .args = {"[%s]\n"}, .stdout_mode = kp::Stdio::pipe};
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    auto out = kp::run(cmd);
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->out, "[a b]\n[$HOME]\n[; rm -rf /]\n['\"]\n[]\n[*]\n");
    EXPECT_TRUE(out->status.success());
}

TEST(Process, MissingProgramIsAClearError) {
    for (const std::string program : {"kit-no-such-program", "/nonexistent/kit-tool", ""}) {
        auto child = kp::spawn(kp::Command{.program = program});
        ASSERT_FALSE(child) << program;
        EXPECT_EQ(child.error().code, ENOENT) << program;
        EXPECT_EQ(child.error().message, "kit-process: cannot start " + program + ": No such file or directory");
        auto out = kp::run(kp::Command{.program = program});
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().code, ENOENT);
    }
}

TEST(Process, NonExecutableFileIsRefused) {
    testkit::TempDir dir;
    testkit::write_file(dir / "tool", "#!/bin/sh\necho hi\n");
    kp::Command cmd{.program = "tool", .env = {{"PATH", dir.path().string()}}};
    auto child = kp::spawn(cmd);
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().code, EACCES);
}

TEST(Process, EnvironmentChangesAndProgramLookupOnTheChildsPath) {
    testkit::TempDir dir;
    testkit::write_file(dir / "kit-fake", "#!/bin/sh\necho \"fake:$KIT_A:${KIT_B-unset}:$(pwd)\"\n");
    std::filesystem::permissions(dir / "kit-fake", std::filesystem::perms::owner_all);
    ::setenv("KIT_B", "inherited", 1);
    kp::Command cmd{
        .program = "kit-fake",
        .env = {{"PATH", dir.path().string() + ":/usr/bin:/bin"}, {"KIT_A", "x y"}, {"KIT_B", std::nullopt}},
        .cwd = dir.path(),
        .stdout_mode = kp::Stdio::pipe};
    auto out = kp::run(cmd);
    ::unsetenv("KIT_B");
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->out, "fake:x y:unset:" + std::filesystem::canonical(dir.path()).string() + "\n");

    auto cleared = kp::run(kp::Command{
        .program = "/usr/bin/env", .env = {{"ONLY", "1"}}, .clear_env = true, .stdout_mode = kp::Stdio::pipe});
    ASSERT_TRUE(cleared);
    EXPECT_EQ(cleared->out, "ONLY=1\n");
}

TEST(Process, ExitCodesAndSignals) {
    struct Case {
        std::string script;
        int code;
        int signal;
    };
    for (const auto& c : {Case{"exit 0", 0, 0}, Case{"exit 3", 3, 0}, Case{"kill -TERM $$", -1, SIGTERM},
                          Case{"kill -KILL $$", -1, SIGKILL}}) {
        auto out = kp::run(sh(c.script));
        ASSERT_TRUE(out) << c.script;
        EXPECT_EQ(out->status.code, c.code) << c.script;
        EXPECT_EQ(out->status.signal, c.signal) << c.script;
    }
}

TEST(Process, LargeOutputOnBothStreamsAndInputDoNotDeadlock) {
    // Each stream carries far more than a pipe buffer at the same time.
    std::string input(1 << 20, 'x');
    for (std::size_t i = 0; i < input.size(); i += 61) input[i] = '\n';
    auto out = kp::run(sh("tee /dev/stderr"), {.stdin_text = input});
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->out, input);
    EXPECT_EQ(out->err, input);
}

TEST(Process, StreamsCanBeNullPipedOrInherited) {
    auto out = kp::run(kp::Command{
        .program = "/bin/sh", .args = {"-c", "cat; echo done; echo e >&2"}, .stdout_mode = kp::Stdio::pipe});
    ASSERT_TRUE(out);
    EXPECT_EQ(out->out, "done\n");  // stdin was the null device
    EXPECT_EQ(out->err, "");        // stderr went to the null device
}

TEST(Process, TimeoutKillsTheChild) {
    const auto start = std::chrono::steady_clock::now();
    auto out = kp::run(kp::Command{.program = "sleep", .args = {"30"}}, {.timeout = 100ms});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().code, ETIMEDOUT);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// A child that writes past the limit is ended there, whichever stream it
// floods; one that stays within it runs to its end.
TEST(Process, OutputPastTheLimitEndsTheChild) {
    struct Case {
        const char* script;
        std::size_t limit;
        bool ends;
    };
    const Case cases[] = {
        {"head -c 4096 /dev/zero", 4096, false},
        {"head -c 4097 /dev/zero", 4096, true},
        {"exec cat /dev/zero", 1 << 16, true},
        {"exec cat /dev/zero >&2", 1 << 16, true},
    };
    for (const Case& c : cases) {
        auto out = kp::run(sh(c.script), {.max_output = c.limit});
        if (!c.ends) {
            ASSERT_TRUE(out) << c.script << ": " << out.error().message;
            EXPECT_EQ(out->out.size(), 4096u);
            continue;
        }
        ASSERT_FALSE(out) << c.script;
        EXPECT_EQ(out.error().code, EFBIG) << c.script;
        EXPECT_EQ(out.error().message, fmt::format("kit-process: /bin/sh wrote more than {} bytes", c.limit));
    }
}

// A stop ends a running child at once and reaps it, whether the run still
// waits for its streams or only for its exit; a stop asked before starts
// nothing.
TEST(Process, StopKillsAndReapsTheChild) {
    struct Case {
        const char* what;
        kp::Stdio output;
    };
    for (const Case c : {Case{"piped", kp::Stdio::pipe}, Case{"no streams", kp::Stdio::null}}) {
        testkit::TempDir dir;
        const auto fifo = dir / "started";
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        kp::Command command{.program = "/bin/sh", .args = {"-c", "echo $$ > \"$0\"; exec sleep 30", fifo.string()}};
        command.stdout_mode = c.output;
        std::stop_source stop;
        pid_t pid = 0;
        std::jthread stopper([&] {
            // Opening the fifo waits for the child to write its id.
            std::ifstream started(fifo);
            started >> pid;
            stop.request_stop();
        });
        const auto begun = std::chrono::steady_clock::now();
        auto out = kp::run(command, {.stop = stop.get_token()});
        stopper.join();
        ASSERT_FALSE(out) << c.what;
        EXPECT_EQ(out.error().code, ECANCELED) << c.what;
        EXPECT_EQ(out.error().message, "kit-process: /bin/sh was stopped");
        EXPECT_LT(std::chrono::steady_clock::now() - begun, 10s) << c.what;
        ASSERT_GT(pid, 0);
        EXPECT_TRUE(process_gone(pid)) << c.what;
    }

    testkit::TempDir dir;
    std::stop_source stop;
    stop.request_stop();
    auto out = kp::run(kp::Command{.program = "touch", .args = {(dir / "ran").string()}}, {.stop = stop.get_token()});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().code, ECANCELED);
    EXPECT_FALSE(std::filesystem::exists(dir / "ran"));
    // A stop that never comes changes nothing.
    std::stop_source idle;
    auto ran = kp::run(sh("echo hi"), {.stop = idle.get_token()});
    ASSERT_TRUE(ran);
    EXPECT_EQ(ran->out, "hi\n");
    EXPECT_TRUE(ran->status.success());
}

TEST(Process, KillWaitAndTryWait) {
    auto child = kp::spawn(kp::Command{.program = "sleep", .args = {"30"}});
    ASSERT_TRUE(child);
    auto early = child->try_wait();
    ASSERT_TRUE(early);
    EXPECT_FALSE(*early);
    auto timed = child->wait_for(20ms);
    ASSERT_TRUE(timed);
    EXPECT_FALSE(*timed);
    ASSERT_TRUE(child->kill(SIGKILL));
    auto status = child->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal, SIGKILL);
    EXPECT_TRUE(process_gone(child->pid()));
    // Reaped: the same status again, and signalling does nothing.
    EXPECT_EQ(child->wait()->signal, SIGKILL);
    EXPECT_TRUE(child->kill(SIGKILL));
    auto late = child->try_wait();
    ASSERT_TRUE(late && *late);
    EXPECT_EQ((*late)->signal, SIGKILL);
}

TEST(Process, ConcurrentKillAndWait) {
    auto child = kp::spawn(kp::Command{.program = "sleep", .args = {"30"}});
    ASSERT_TRUE(child);
    std::jthread waiter1([&] { EXPECT_EQ(child->wait()->signal, SIGTERM); });
    std::jthread waiter2([&] { EXPECT_EQ(child->wait()->signal, SIGTERM); });
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(child->kill(SIGTERM));
    waiter1.join();
    waiter2.join();
    EXPECT_TRUE(child->kill(SIGKILL));
}

TEST(Process, DropKillsAndReaps) {
    pid_t pid = -1;
    {
        auto child = kp::spawn(kp::Command{.program = "sleep", .args = {"30"}, .stdout_mode = kp::Stdio::pipe});
        ASSERT_TRUE(child);
        pid = child->pid();
    }
    EXPECT_TRUE(process_gone(pid));

    // Moving the handle hands the duty on; the moved-to handle still reaps.
    auto first = kp::spawn(kp::Command{.program = "sleep", .args = {"30"}});
    ASSERT_TRUE(first);
    pid = first->pid();
    {
        kp::Child moved = std::move(*first);
        auto other = kp::spawn(kp::Command{.program = "sleep", .args = {"30"}});
        ASSERT_TRUE(other);
        const pid_t other_pid = other->pid();
        moved = std::move(*other);  // the first child is dropped here
        EXPECT_TRUE(process_gone(pid));
        pid = other_pid;
    }
    EXPECT_TRUE(process_gone(pid));
}

TEST(Process, DropCanWaitOrReapInTheBackground) {
    // Waited for: the drop returns once the child has run to its end and is
    // reaped, not killed on the way.
    testkit::TempDir dir;
    auto waited = kp::spawn(kp::Command{.program = "/bin/sh",
                                        .args = {"-c", "sleep 0.1; echo waited > waited"},
                                        .cwd = dir.path(),
                                        .on_drop = kp::OnDrop::wait});
    ASSERT_TRUE(waited);
    const pid_t waited_pid = waited->pid();
    { auto gone = std::move(*waited); }
    EXPECT_TRUE(process_gone(waited_pid));
    EXPECT_EQ(testkit::read_file(dir / "waited"), "waited\n");

    // Left running: the child goes on until the test lets it (it waits for a
    // line on a pipe), then a thread of the dropped handle reaps it. The
    // test holds both ends of the pipe, so neither side waits to open it.
    const std::filesystem::path go = dir / "go";
    ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
    const kp::UniqueFd pipe(::open(go.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_GE(pipe.get(), 0);
    auto left = kp::spawn(kp::Command{.program = "/bin/sh",
                                      .args = {"-c", "read line < go; echo ran > done"},
                                      .cwd = dir.path(),
                                      .on_drop = kp::OnDrop::reap_in_background});
    ASSERT_TRUE(left);
    const pid_t pid = left->pid();
    { auto gone = std::move(*left); }
    EXPECT_FALSE(process_gone(pid));  // still running: not killed
    ASSERT_EQ(::write(pipe.get(), "go\n", 3), 3);
    EXPECT_TRUE(eventually([&] { return process_gone(pid); }));
    EXPECT_EQ(testkit::read_file(dir / "done"), "ran\n");
}

TEST(Process, PipesDoNotLeakIntoOtherChildren) {
    auto holder = kp::spawn(kp::Command{.program = "sleep",
                                        .args = {"30"},
                                        .stdin_mode = kp::Stdio::pipe,
                                        .stdout_mode = kp::Stdio::pipe,
                                        .stderr_mode = kp::Stdio::pipe});
    ASSERT_TRUE(holder);
    auto in = holder->take_stdin();
    auto out = holder->take_stdout();
    ASSERT_TRUE(in && out);
    auto listing = kp::run(kp::Command{.program = "ls", .args = {"/proc/self/fd"}, .stdout_mode = kp::Stdio::pipe});
    ASSERT_TRUE(listing);
    std::set<int> fds;
    std::istringstream lines(listing->out);
    for (int fd; lines >> fd;) fds.insert(fd);
    EXPECT_FALSE(fds.contains(in->fd()));
    EXPECT_FALSE(fds.contains(out->fd()));
    EXPECT_TRUE(fds.contains(0) && fds.contains(1) && fds.contains(2));
}

TEST(Process, ChildStartsWithDefaultSignals) {
    // A signal this process ignores or blocks must not stay so in the child.
    ::signal(SIGINT, SIG_IGN);
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    sigset_t old;
    pthread_sigmask(SIG_BLOCK, &block, &old);
    auto out = kp::run(kp::Command{
        .program = "grep", .args = {"-E", "^Sig(Blk|Ign)", "/proc/self/status"}, .stdout_mode = kp::Stdio::pipe});
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::signal(SIGINT, SIG_DFL);
    ASSERT_TRUE(out);
    std::istringstream lines(out->out);
    std::string label, blocked, ignored;
    lines >> label >> blocked >> label >> ignored;
    const auto bit = [](int signal) { return 1ull << (signal - 1); };
    EXPECT_EQ(std::stoull(blocked, nullptr, 16) & bit(SIGTERM), 0u);
    EXPECT_EQ(std::stoull(ignored, nullptr, 16) & bit(SIGINT), 0u);
}

TEST(Process, WritingToAGoneReaderIsAnErrorNotADeath) {
    auto child = kp::spawn(kp::Command{.program = "true", .stdin_mode = kp::Stdio::pipe});
    ASSERT_TRUE(child);
    auto in = child->take_stdin();
    ASSERT_TRUE(child->wait());
    auto written = in->write_all(std::string(1 << 20, 'x'));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().code, EPIPE);
}

TEST(Process, ReadUntilWokenReturnsOnWakeAndKeepsPendingData) {
    auto child = kp::spawn(sh("printf abc; exec sleep 30"));
    ASSERT_TRUE(child);
    auto out = child->take_stdout();
    auto wake = kp::Wakeup::create();
    ASSERT_TRUE(wake);
    EXPECT_FALSE(wake->signalled());
    std::byte buffer[16];
    std::size_t got = 0;
    while (got < 3) {
        auto n = out->read_until_woken(std::span(buffer).subspan(got), *wake);
        ASSERT_TRUE(n && *n > 0);
        got += *n;
    }
    std::jthread waker([&] {
        std::this_thread::sleep_for(30ms);
        wake->signal();
    });
    auto n = out->read_until_woken(buffer, *wake);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 0u);
    EXPECT_TRUE(wake->signalled());
}

TEST(Process, ThreadNamesAreCutToTheKernelLimit) {
    std::string seen;
    std::jthread t([&] {
        kp::set_thread_name("kit-audio-linux-others");
        std::ifstream comm("/proc/self/task/" + std::to_string(::syscall(SYS_gettid)) + "/comm");
        std::getline(comm, seen);
    });
    t.join();
    EXPECT_EQ(seen, "kit-audio-linux");
}

TEST(Process, ANewProcessGroupOnRequest) {
    for (const bool own_group : {false, true}) {
        auto out = kp::run(kp::Command{.program = "/bin/sh",
                                       .args = {"-c", "cut -d' ' -f5 /proc/$$/stat; echo $$"},
                                       .stdout_mode = kp::Stdio::pipe,
                                       .new_process_group = own_group});
        ASSERT_TRUE(out);
        std::istringstream in(out->out);
        long group = 0, pid = 0;
        in >> group >> pid;
        EXPECT_EQ(group == pid, own_group);
        EXPECT_EQ(group == ::getpgrp(), !own_group);
    }
}

// Signalling the group reaches what the child started, which a signal to
// the child alone would orphan; after the leader is reaped it does nothing.
TEST(Process, KillGroupEndsTheChildsOwnChildren) {
    auto child = kp::spawn(kp::Command{.program = "/bin/sh",
                                       .args = {"-c", "sleep 300 & echo $!; wait"},
                                       .stdout_mode = kp::Stdio::pipe,
                                       .new_process_group = true});
    ASSERT_TRUE(child);
    auto out = child->take_stdout();
    ASSERT_TRUE(out);
    std::string line;
    std::array<std::byte, 64> buffer{};
    while (line.find('\n') == std::string::npos) {
        const auto n = out->read(buffer);
        ASSERT_TRUE(n && *n > 0);
        line.append(reinterpret_cast<const char*>(buffer.data()), *n);
    }
    const pid_t grandchild = std::stoi(line);
    ASSERT_TRUE(child->kill_group(SIGKILL));
    const auto status = child->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal, SIGKILL);
    // The grandchild was ours to end, not ours to reap: its zombie goes to
    // whoever reaps orphans, so only its end is looked for.
    EXPECT_TRUE(eventually([&] {
        std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
        std::string text;
        std::getline(stat, text);
        const auto close = text.rfind(')');
        return text.empty() || (close != std::string::npos && text.substr(close + 2, 1) == "Z");
    }));
    EXPECT_TRUE(child->kill_group(SIGKILL));  // reaped: nothing is signalled
}

// A child started with a death signal runs as any other: its arguments,
// environment, folder, streams and group are set up alike, and a program
// that cannot run is refused with the same error.
TEST(Process, AChildWithADeathSignalStartsAsAnyOther) {
    const testkit::TempDir dir;
    testkit::write_file(dir / "not-a-program", "\x7f\x01garbage");
    std::filesystem::permissions(dir / "not-a-program", std::filesystem::perms::owner_all);
    struct Case {
        const char* what;
        kp::Command command;
    };
    kp::Command in_folder = sh("pwd; echo \"$ONE|$TWO|$#|$1\"; cut -d' ' -f5 /proc/$$/stat; echo $$; echo err >&2");
    in_folder.args.push_back("me");
    in_folder.args.push_back("a b");
    in_folder.env["ONE"] = "1";
    in_folder.env["TWO"] = std::nullopt;
    in_folder.cwd = dir.path();
    in_folder.new_process_group = true;
    kp::Command null_streams{.program = "/bin/sh", .args = {"-c", "readlink /proc/self/fd/0 /proc/self/fd/2"}};
    null_streams.stdout_mode = kp::Stdio::pipe;
    const Case cases[] = {
        {"folder, environment, arguments, group, two pipes", in_folder},
        {"the null device", null_streams},
        {"a file that is no program", kp::Command{.program = (dir / "not-a-program").string()}},
    };
    ::setenv("TWO", "2", 1);
    for (const Case& c : cases) {
        std::vector<std::string> seen;
        for (const int death_signal : {0, SIGKILL}) {
            kp::Command command = c.command;
            command.parent_death_signal = death_signal;
            auto child = kp::spawn(command);
            if (!child) {
                seen.push_back(child.error().message + " " + std::to_string(child.error().code));
                continue;
            }
            std::string text;
            if (auto out = child->take_stdout()) text += out->read_to_end().value_or("?");
            if (auto err = child->take_stderr()) text += err->read_to_end().value_or("?");
            const auto status = child->wait();
            ASSERT_TRUE(status) << c.what;
            // The child's own pid differs from run to run: only whether it
            // leads its group is compared.
            std::istringstream lines(text);
            std::string kept;
            std::vector<std::string> all;
            for (std::string line; std::getline(lines, line);) all.push_back(line);
            if (all.size() >= 5) {
                const bool leads = all[2] == all[3];
                all.erase(all.begin() + 2, all.begin() + 4);
                all.push_back(leads ? "leads its group" : "in our group");
            }
            for (const auto& line : all) kept += line + "\n";
            seen.push_back(kept + "status " + std::to_string(status->code));
        }
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[0], seen[1]) << c.what;
    }
    ::unsetenv("TWO");
}

// Run by ParentDeath.TheChildEndsWithItsParent in a process of its own:
// starts a child with a death signal and one without, tells their pids,
// and waits to be killed.
TEST(ParentDeath, Helper) {
    if (std::getenv("KIT_PROCESS_DEATH_HELPER") == nullptr) GTEST_SKIP() << "run by TheChildEndsWithItsParent";
    auto tied = kp::spawn(kp::Command{.program = "sleep", .args = {"300"}, .parent_death_signal = SIGKILL});
    auto free = kp::spawn(kp::Command{.program = "sleep", .args = {"300"}});
    ASSERT_TRUE(tied && free);
    std::printf("\ntied=%d free=%d\n", tied->pid(), free->pid());
    std::fflush(stdout);
    char byte = 0;
    while (::read(0, &byte, 1) != 0) {
    }
}

TEST(ParentDeath, TheChildEndsWithItsParent) {
    kp::Command helper{.program = "/proc/self/exe",
                       .args = {"--gtest_filter=ParentDeath.Helper"},
                       .stdin_mode = kp::Stdio::pipe,
                       .stdout_mode = kp::Stdio::pipe};
    helper.env["KIT_PROCESS_DEATH_HELPER"] = "1";
    auto parent = kp::spawn(helper);
    ASSERT_TRUE(parent) << parent.error().message;
    auto out = parent->take_stdout();
    std::string text;
    pid_t tied = 0;
    pid_t free = 0;
    while (tied == 0) {
        std::array<std::byte, 256> buffer{};
        const auto n = out->read(buffer);
        ASSERT_TRUE(n && *n > 0) << text;
        text.append(reinterpret_cast<const char*>(buffer.data()), *n);
        const auto at = text.find("\ntied=");
        if (at != std::string::npos && text.find('\n', at + 1) != std::string::npos) {
            ASSERT_EQ(std::sscanf(text.c_str() + at, "\ntied=%d free=%d", &tied, &free), 2) << text;
        }
    }
    const int tied_fd = static_cast<int>(::syscall(SYS_pidfd_open, tied, 0));
    const int free_fd = static_cast<int>(::syscall(SYS_pidfd_open, free, 0));
    ASSERT_GE(tied_fd, 0);
    ASSERT_GE(free_fd, 0);
    const kp::UniqueFd tied_owner(tied_fd);
    const kp::UniqueFd free_owner(free_fd);

    ASSERT_TRUE(parent->kill(SIGKILL));
    ASSERT_TRUE(parent->wait());
    // The tied child's end is the event; the limit only bounds a failure.
    pollfd ended{.fd = tied_fd, .events = POLLIN, .revents = 0};
    EXPECT_EQ(::poll(&ended, 1, 15000), 1) << "the child outlived its parent";
    pollfd running{.fd = free_fd, .events = POLLIN, .revents = 0};
    EXPECT_EQ(::poll(&running, 1, 0), 0) << "the child without a death signal ended too";
    (void)::syscall(SYS_pidfd_send_signal, free_fd, SIGKILL, nullptr, 0);
}

namespace {

bool open_fd(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// A descriptor is closed exactly once, by whoever holds it last.
TEST(UniqueFd, MovesReleasesAndResets) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    {
        kp::UniqueFd a(ends[0]);
        kp::UniqueFd b(std::move(a));
        EXPECT_EQ(a.get(), -1);
        EXPECT_EQ(b.get(), ends[0]);
        kp::UniqueFd c;
        c = std::move(b);
        EXPECT_TRUE(open_fd(ends[0]));
        c.reset(ends[1]);
        EXPECT_FALSE(open_fd(ends[0]));  // closed by the reset
        const int kept = c.release();
        EXPECT_EQ(c.get(), -1);
        EXPECT_EQ(kept, ends[1]);
    }
    EXPECT_TRUE(open_fd(ends[1]));  // released: not closed by the guard
    EXPECT_EQ(::close(ends[1]), 0);
}

}  // namespace
