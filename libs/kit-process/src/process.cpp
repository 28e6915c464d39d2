/*
 * Starts child processes on Linux, exchanges data with them over pipes and reaps them. spawn turns
 * a Command into an environment, a program path and stream set-up, starts the program through
 * posix_spawn or, when a death signal is asked for, through fork_and_exec, and hands the parent's
 * pipe ends to a Child. run builds on it: it spawns, moves the streams through one poll loop, then
 * waits for the exit under the same deadline and stop token. Child::State is the shared part: its
 * lock keeps signalling and reaping apart, so that a signal cannot reach a reused process id.
 */
#include "kit-process/process.hpp"
#include "kit-process/unique_fd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

extern char** environ;

namespace kit::process {
namespace {

// Takes the error number as an argument because the posix_spawn family returns its error instead
// of setting errno.
Error os_error(int code, std::string_view what) {
    return Error{code, fmt::format("kit-process: {}: {}", what, std::strerror(code))};
}

// A normal exit with 3 gives {3, 0}; an end by SIGKILL gives {-1, 9}, so -1 as the code means
// there was no exit code.
ExitStatus decode_status(int raw) {
    if (WIFEXITED(raw)) return ExitStatus{WEXITSTATUS(raw), 0};
    if (WIFSIGNALED(raw)) return ExitStatus{-1, WTERMSIG(raw)};
    return ExitStatus{};
}

// Writing into a pipe whose reader is gone raises SIGPIPE, which would end
// the whole process. While this guard lives the calling thread has SIGPIPE
// blocked; a SIGPIPE raised meanwhile is consumed before it is unblocked.
class SigpipeGuard {
public:
    SigpipeGuard() {
        sigset_t pipe_only;
        sigemptyset(&pipe_only);
        sigaddset(&pipe_only, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        // A SIGPIPE that was pending before the guard belongs to someone else. It is remembered
        // here so that the destructor leaves it pending.
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe_only, &old_);
    }
    ~SigpipeGuard() {
        if (!was_pending_) {
            sigset_t pipe_only;
            sigemptyset(&pipe_only);
            sigaddset(&pipe_only, SIGPIPE);
            const timespec zero{0, 0};
            // The zero timeout makes this a poll: it takes what is pending and stops as soon as
            // there is nothing left, without waiting.
            while (sigtimedwait(&pipe_only, nullptr, &zero) == SIGPIPE) {
            }
        }
        // Puts the whole earlier mask back, so a thread that had SIGPIPE blocked before the guard
        // keeps it blocked.
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;

private:
    sigset_t old_{};
    bool was_pending_ = false;
};

// A pipe whose two ends are close-on-exec and above the standard streams, so
// that the child's dup2 onto 0, 1 or 2 always makes a fresh descriptor.
std::expected<std::pair<int, int>, Error> make_pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(os_error(errno, "pipe"));
    // A low number turns up when this process runs with a standard stream closed. With fds {0, 5},
    // the 0 is duplicated to the lowest free number from 3 up and then closed.
    for (int& fd : fds) {
        if (fd > 2) continue;
        const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        // Saved before close, which may change errno.
        const int saved = errno;
        ::close(fd);
        if (moved < 0) {
            // The descriptor at hand is already closed, so only the other end remains to be given
            // up; it may be one that was moved in the previous round.
            for (int& other : fds)
                if (&other != &fd && other >= 0) ::close(other);
            return std::unexpected(os_error(saved, "pipe"));
        }
        fd = moved;
    }
    return std::pair{fds[0], fds[1]};
}

struct Environment {
    std::vector<std::string> entries;
    std::optional<std::string> path;
};

// Merges the inherited variables with the command's changes. The map holds the values and `order`
// the sequence of first appearance, so a changed variable keeps its place in the list. The child's
// PATH is picked out for resolve_program.
Environment build_environment(const Command& command) {
    std::map<std::string, std::string> vars;
    std::vector<std::string> order;
    if (!command.clear_env && environ != nullptr) {
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string_view entry(*e);
            const auto eq = entry.find('=');
            // Entries with no name before the equals sign, or with no equals sign, are not passed
            // on.
            if (eq == std::string_view::npos || eq == 0) continue;
            std::string key(entry.substr(0, eq));
            // When a name occurs twice in environ the first one wins: emplace refuses the second
            // and `order` does not get the key again.
            if (vars.emplace(key, std::string(entry.substr(eq + 1))).second) order.push_back(key);
        }
    }
    for (const auto& [key, value] : command.env) {
        if (value) {
            if (vars.insert_or_assign(key, *value).second) order.push_back(key);
        } else {
            // The key may still be in `order`; the loop below skips keys the map no longer has.
            vars.erase(key);
        }
    }
    Environment result;
    for (const auto& key : order) {
        const auto it = vars.find(key);
        if (it == vars.end()) continue;
        result.entries.push_back(key + "=" + it->second);
        if (key == "PATH") result.path = it->second;
    }
    return result;
}

bool is_executable_file(const std::string& path) {
    struct stat st {};
    // The regular-file test matters because directories usually carry the execute bit too and
    // would pass access alone.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The file to start for a program name, searching PATH as the child will
// see it; ENOENT (or EACCES when only unusable candidates exist) otherwise.
std::expected<std::string, int> resolve_program(const std::string& program, const std::optional<std::string>& path) {
    if (program.empty()) return std::unexpected(ENOENT);
    // A name with a slash is not checked here; a bad one fails when it is executed. A relative one
    // is looked up from the command's cwd, because the child changes folder first.
    if (program.find('/') != std::string::npos) return program;
    const std::string search = path.value_or("/usr/local/bin:/usr/bin:/bin");
    int failure = ENOENT;
    std::size_t begin = 0;
    while (begin <= search.size()) {
        std::size_t end = search.find(':', begin);
        if (end == std::string::npos) end = search.size();
        // An empty element means the current folder. "/a::/b" tries /a, then ., then /b, and the
        // <= in the loop condition lets a trailing colon count as an empty element too.
        const std::string dir = end > begin ? search.substr(begin, end - begin) : std::string(1, '.');
        const std::string candidate = fmt::format("{}/{}", dir, program);
        if (is_executable_file(candidate)) return candidate;
        // Remembered while the search goes on: a usable file in a later folder still wins, and
        // EACCES is reported only if none is found.
        if (::access(candidate.c_str(), F_OK) == 0) failure = EACCES;
        begin = end + 1;
    }
    return std::unexpected(failure);
}

}  // namespace

// ---------------------------------------------------------------- Wakeup

struct Wakeup::State {
    // Copies of a Wakeup share this State, so the descriptor stays open until the last copy is
    // gone, such as the one held by the stop callback in run.
    int fd = -1;
    ~State() {
        if (fd >= 0) ::close(fd);
    }
};

Wakeup::Wakeup(std::shared_ptr<State> state) : state_(std::move(state)) {}

std::expected<Wakeup, Error> Wakeup::create() {
    auto state = std::make_shared<State>();
    state->fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (state->fd < 0) return std::unexpected(os_error(errno, "eventfd"));
    return Wakeup(std::move(state));
}

// The wakeup works once: after the first signal it stays signalled for every copy. An eventfd
// takes writes of exactly eight bytes, hence the 64-bit value.
void Wakeup::signal() const {
    const std::uint64_t one = 1;
    // The counter only grows and is never read, so it stays readable.
    [[maybe_unused]] const auto written = ::write(state_->fd, &one, sizeof one);
}

bool Wakeup::signalled() const {
    pollfd p{state_->fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

int Wakeup::fd() const { return state_->fd; }

// ---------------------------------------------------------------- Pipe

Pipe::~Pipe() { close(); }

// The source is left with -1, so its destructor closes nothing and its reads and writes fail with
// EBADF.
Pipe::Pipe(Pipe&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Pipe& Pipe::operator=(Pipe&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

void Pipe::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// Blocks until there is something to read. A result of 0 means the end of the stream, or that the
// buffer was empty.
std::expected<std::size_t, Error> Pipe::read(std::span<std::byte> buffer) {
    if (fd_ < 0) return std::unexpected(os_error(EBADF, "read"));
    while (true) {
        const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        return std::unexpected(os_error(errno, "read"));
    }
}

// Waits on the pipe and the wakeup together. A result of 0 means either the end of the stream or a
// wake with nothing to read; the caller can ask wakeup.signalled() which it was.
std::expected<std::size_t, Error> Pipe::read_until_woken(std::span<std::byte> buffer, const Wakeup& wakeup) {
    if (fd_ < 0) return std::unexpected(os_error(EBADF, "read"));
    while (true) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeup.fd(), POLLIN, 0}};
        const int ready = ::poll(fds, 2, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error(errno, "poll"));
        }
        // The pipe is looked at first, so a wakeup that is already signalled does not hide waiting
        // data. Any event counts: a hang-up arrives as POLLHUP and read then reports the end.
        if (fds[0].revents != 0) return read(buffer);
        if (fds[1].revents != 0) {
            // Woken: hand over what is already there, else report the end.
            pollfd now{fd_, POLLIN, 0};
            if (::poll(&now, 1, 0) == 1) return read(buffer);
            return 0;
        }
    }
}

// Returns only once every write end is closed, including copies inherited by programs the child
// started. On an error the text read so far is dropped.
std::expected<std::string, Error> Pipe::read_to_end() {
    std::string all;
    std::byte chunk[8192];
    while (true) {
        auto n = read(chunk);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) return all;
        all.append(reinterpret_cast<const char*>(chunk), *n);
    }
}

std::expected<void, Error> Pipe::write_all(std::string_view bytes) {
    if (fd_ < 0) return std::unexpected(os_error(EBADF, "write"));
    // Turns a vanished reader into an EPIPE error from write. It covers the whole loop because any
    // of the writes may be the one that hits it.
    const SigpipeGuard guard;
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error(errno, "write"));
        }
        // A write can be cut short, for instance by a signal: if 60 of 100 bytes went out, the
        // next round sends the remaining 40.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// ---------------------------------------------------------------- Child

struct Child::State {
    // pid and on_drop are set by spawn before the State is in use and do not change afterwards, so
    // they are read without the lock.
    pid_t pid = -1;
    OnDrop on_drop = OnDrop::kill;
    // Guards `reaped` and `status`, and is held across both the signalling and the reaping calls.
    // Once `reaped` is true the pid may belong to another process and must not be signalled.
    std::mutex lock;
    bool reaped = false;
    ExitStatus status;

    // Reaps the child when it has exited; with `block`, waits for that.
    // Returns whether it is reaped.
    std::expected<bool, Error> reap(bool block) {
        {
            // This scope ends before the blocking wait below. Holding the lock there would make a
            // kill from another thread wait for the very child it is meant to end.
            const std::lock_guard guard(lock);
            if (reaped) return true;
            if (!block) return reap_locked(WNOHANG);
        }
        // Wait for the exit without reaping, so that a concurrent `kill`
        // (which holds the lock) never signals a recycled process id.
        siginfo_t info{};
        while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
            if (errno == EINTR) continue;
            if (errno == ECHILD) break;  // reaped by another thread meanwhile
            return std::unexpected(os_error(errno, "waitid"));
        }
        const std::lock_guard guard(lock);
        // Several waiters can wake for the same exit, since WNOWAIT leaves the child in place. The
        // first to get the lock reaps it and the others find it done here.
        if (reaped) return true;
        // Does not block for long, because the child has already ended. If something outside this
        // State collected it, waitpid fails with ECHILD and that becomes the result.
        return reap_locked(0);
    }

    // The caller must hold `lock`. A result of false is possible only with WNOHANG, when the child
    // is still running.
    std::expected<bool, Error> reap_locked(int flags) {
        int raw = 0;
        while (true) {
            const pid_t r = waitpid(pid, &raw, flags);
            if (r == pid) {
                reaped = true;
                status = decode_status(raw);
                return true;
            }
            if (r == 0) return false;
            if (errno == EINTR) continue;
            return std::unexpected(os_error(errno, "waitpid"));
        }
    }
};

Child::Child(std::unique_ptr<State> state, std::optional<Pipe> in, std::optional<Pipe> out, std::optional<Pipe> err)
    : state_(std::move(state)), stdin_(std::move(in)), stdout_(std::move(out)), stderr_(std::move(err)) {}

// The source's state_ becomes null, which turns its drop into a no-op: exactly one handle has the
// duty to reap.
Child::Child(Child&& other) noexcept = default;

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        // The child held so far is dealt with first, by its own on_drop rule, so an assignment can
        // block until that child has ended.
        drop();
        state_ = std::move(other.state_);
        stdin_ = std::move(other.stdin_);
        stdout_ = std::move(other.stdout_);
        stderr_ = std::move(other.stderr_);
    }
    return *this;
}

Child::~Child() { drop(); }

// The streams are closed before any wait: a child reading stdin then sees its end, and one blocked
// on a full output pipe is released instead of keeping OnDrop::wait here forever.
void Child::drop() {
    stdin_.reset();
    stdout_.reset();
    stderr_.reset();
    if (!state_) return;
    // A child that has already exited is collected here, with no need for a signal or a thread. If
    // this check fails, the on_drop rule is still applied.
    auto reaped = state_->reap(false);
    if (reaped && *reaped) {
        state_.reset();
        return;
    }
    switch (state_->on_drop) {
        case OnDrop::kill:
            (void)kill(SIGKILL);
            (void)state_->reap(true);
            break;
        case OnDrop::wait:
            (void)state_->reap(true);
            break;
        case OnDrop::reap_in_background: {
            // Shared ownership keeps the State alive for the detached thread, which can outlast
            // this Child. It also empties state_, so the reset at the end has nothing left to do.
            const std::shared_ptr<State> shared(std::move(state_));
            try {
                std::thread([shared] { (void)shared->reap(true); }).detach();
            } catch (const std::system_error&) {
                // No thread: waiting here is the only way not to leave a zombie.
                (void)shared->reap(true);
            }
            break;
        }
    }
    state_.reset();
}

// Gives -1 for a moved-from handle. After the reap the old number is still returned, though the
// system may have reused it.
pid_t Child::pid() const { return state_ ? state_->pid : -1; }

// Taking a stream moves its ownership to the caller, and a second take gives nothing. Whoever
// takes stdin must close it before the child can see the end of its input.
std::optional<Pipe> Child::take_stdin() { return std::exchange(stdin_, std::nullopt); }
std::optional<Pipe> Child::take_stdout() { return std::exchange(stdout_, std::nullopt); }
std::optional<Pipe> Child::take_stderr() { return std::exchange(stderr_, std::nullopt); }

// Success means there was nothing left to do or the signal was sent, not that the child has ended;
// wait tells that. The lock keeps the pid from being reaped between the check and the call.
std::expected<void, Error> Child::kill(int signal) {
    if (!state_) return std::unexpected(os_error(ECHILD, "kill"));
    const std::lock_guard guard(state_->lock);
    if (state_->reaped) return {};
    if (::kill(state_->pid, signal) != 0 && errno != ESRCH) return std::unexpected(os_error(errno, "kill"));
    return {};
}

// The negative pid addresses the group led by the child, so this needs new_process_group; without
// such a group the call fails with ESRCH, which counts as success. Once the child is reaped
// nothing is sent, even if other members still run, so it has to come before wait.
std::expected<void, Error> Child::kill_group(int signal) {
    if (!state_) return std::unexpected(os_error(ECHILD, "kill"));
    const std::lock_guard guard(state_->lock);
    if (state_->reaped) return {};
    if (::kill(-state_->pid, signal) != 0 && errno != ESRCH) return std::unexpected(os_error(errno, "kill"));
    return {};
}

// Can be called again and gives the same status. It neither reads nor closes the streams: a child
// stuck on an unread full pipe, or waiting for the end of a piped stdin, keeps this blocked.
std::expected<ExitStatus, Error> Child::wait() {
    if (!state_) return std::unexpected(os_error(ECHILD, "wait"));
    auto reaped = state_->reap(true);
    if (!reaped) return std::unexpected(reaped.error());
    const std::lock_guard guard(state_->lock);
    return state_->status;
}

// Two layers: the outer one carries an error, while an empty inner one means the child is still
// running.
std::expected<std::optional<ExitStatus>, Error> Child::try_wait() {
    if (!state_) return std::unexpected(os_error(ECHILD, "wait"));
    auto reaped = state_->reap(false);
    if (!reaped) return std::unexpected(reaped.error());
    if (!*reaped) return std::optional<ExitStatus>{};
    const std::lock_guard guard(state_->lock);
    return std::optional<ExitStatus>{state_->status};
}

// Polls try_wait with growing pauses: 200, 400, 800 microseconds and so on up to 10 ms, so
// short-lived children are noticed quickly and long waits cost little. The status is checked
// before the clock, so even a zero timeout gets one look.
std::expected<std::optional<ExitStatus>, Error> Child::wait_for(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto pause = std::chrono::microseconds(200);
    while (true) {
        auto status = try_wait();
        if (!status || *status) return status;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return std::optional<ExitStatus>{};
        // The last pause is cut to the time left, and one more look at the child follows it before
        // giving up.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::microseconds(10'000));
    }
}

// ---------------------------------------------------------------- spawn

namespace {

// Frees both objects on every early return of spawn. Copying is disabled because two copies would
// destroy the same data.
struct SpawnActions {
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attr{};
    SpawnActions() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnActions() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
};

using Fd = UniqueFd;

// Everything the child of fork_and_exec needs, made before the fork: the
// child may only make system calls, never allocate or lock.
struct StartPlan {
    // The pointers borrow from spawn's local strings and vectors, which must stay alive and
    // unchanged until fork_and_exec returns.
    const char* path = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    std::array<int, 3> streams{};  // the child's pipe end per stream, or -1
    std::array<Stdio, 3> modes{};
    const char* cwd = nullptr;
    bool new_process_group = false;
    int death_signal = 0;
};

// The forked child's side: set up as posix_spawn would, ask for the death
// signal, and run the program; on any failure its errno goes back through
// `report` and the child ends.
[[noreturn]] void report_and_end(int report) {
    // errno is read before anything else can change it. Ending with _exit then skips the exit
    // handlers and buffered output the child inherited from its parent.
    const int code = errno;
    [[maybe_unused]] const ssize_t n = ::write(report, &code, sizeof code);
    ::_exit(127);
}

[[noreturn]] void become_program(const StartPlan& plan, pid_t parent, int report) {
    const auto fail = [report] { report_and_end(report); };
    // Linux ties this signal to the thread that forked, not to the whole process. The child is
    // signalled when that thread ends, so it must live as long as the child should.
    if (::prctl(PR_SET_PDEATHSIG, plan.death_signal) != 0) fail();
    // The parent died before the signal was asked for: nothing sends it now.
    if (::getppid() != parent) ::_exit(127);
    // Done before exec, and the parent waits for exec, so the group already exists when spawn
    // returns and kill_group can address it.
    if (plan.new_process_group && ::setpgid(0, 0) != 0) fail();
    for (int stream = 0; stream < 3; ++stream) {
        if (plan.modes[static_cast<std::size_t>(stream)] == Stdio::null) {
            // Opened without close-on-exec, because if this stream was closed the open may return
            // its very number, and then the descriptor is used as it is. Streams set to inherit
            // match neither branch and stay untouched.
            const int fd = ::open("/dev/null", stream == 0 ? O_RDONLY : O_WRONLY);
            if (fd < 0) fail();
            if (fd != stream) {
                if (::dup2(fd, stream) < 0) fail();
                ::close(fd);
            }
        } else if (plan.modes[static_cast<std::size_t>(stream)] == Stdio::pipe) {
            // Above the standard streams (make_pipe), so dup2 always copies
            // and the copy is not close-on-exec.
            if (::dup2(plan.streams[static_cast<std::size_t>(stream)], stream) < 0) fail();
        }
    }
    if (plan.cwd != nullptr && ::chdir(plan.cwd) != 0) fail();
    // Default dispositions and no blocked signal, whatever the parent has.
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    sigemptyset(&defaults.sa_mask);
    // exec resets handlers by itself but keeps ignored signals ignored, so each one is set
    // explicitly. SIGKILL and SIGSTOP refuse the change, hence the unused result.
    for (int number = 1; number < NSIG; ++number) (void)::sigaction(number, &defaults, nullptr);
    // Signals are unblocked only after the dispositions are reset; one that arrived since the fork
    // would otherwise run a handler of the parent here.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(plan.path, plan.argv, plan.envp);
    report_and_end(report);
}

// Starts the plan's program in a forked child; its pid, or the errno of
// the fork or of what kept the child from running the program.
std::expected<pid_t, int> fork_and_exec(const StartPlan& plan) {
    // Both ends are close-on-exec: a successful exec closes the child's write end and the parent
    // reads the end of the stream, while a failure delivers an errno first.
    auto report = make_pipe();
    if (!report) return std::unexpected(report.error().code);
    Fd report_read(report->first);
    Fd report_write(report->second);
    // Taken before the fork. If the child asked for it afterwards, the parent could already be
    // gone and the check would compare against the wrong process.
    const pid_t parent = ::getpid();
    // No handler of ours may run in the child before it has reset them all.
    sigset_t all;
    sigfillset(&all);
    sigset_t old;
    pthread_sigmask(SIG_SETMASK, &all, &old);
    const pid_t pid = ::fork();
    if (pid == 0) become_program(plan, parent, report_write.get());
    // Saved before pthread_sigmask. Only the parent gets this far, since become_program does not
    // return.
    const int fork_error = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (pid < 0) return std::unexpected(fork_error);
    // The parent's own write end has to go, or the read below would never see the end of the
    // stream after a successful exec.
    report_write.reset();
    int code = 0;
    ssize_t n = 0;
    do {
        n = ::read(report_read.get(), &code, sizeof code);
    } while (n < 0 && errno == EINTR);
    if (n == 0) return pid;  // the program runs: the report pipe closed on exec
    // The child never ran the program: reap it here.
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    // ECHILD stands in when no complete, non-zero errno came through the pipe.
    return std::unexpected(n == static_cast<ssize_t>(sizeof code) && code != 0 ? code : ECHILD);
}

}  // namespace

// The environment comes first because the program is looked up on the PATH the child will have.
// Every early return releases the descriptors and spawn attributes through their owners.
std::expected<Child, Error> spawn(const Command& command) {
    const Environment env = build_environment(command);
    const auto path = resolve_program(command.program, env.path);
    if (!path) return std::unexpected(os_error(path.error(), fmt::format("cannot start {}", command.program)));

    SpawnActions sa;
    // Parent ends (kept) and child ends (closed here once spawned).
    Fd parent[3];
    Fd child[3];
    const Stdio modes[3] = {command.stdin_mode, command.stdout_mode, command.stderr_mode};
    for (int stream = 0; stream < 3; ++stream) {
        switch (modes[stream]) {
            case Stdio::inherit:
                break;
            case Stdio::null: {
                const int flags = stream == 0 ? O_RDONLY : O_WRONLY;
                if (int rc = posix_spawn_file_actions_addopen(&sa.actions, stream, "/dev/null", flags, 0); rc != 0)
                    return std::unexpected(os_error(rc, "posix_spawn"));
                break;
            }
            case Stdio::pipe: {
                auto ends = make_pipe();
                if (!ends) return std::unexpected(ends.error());
                const bool child_reads = stream == 0;
                // make_pipe gives the read end first. For stdin the child gets that one and the
                // parent writes; for stdout and stderr it is the other way round.
                child[stream].reset(child_reads ? ends->first : ends->second);
                parent[stream].reset(child_reads ? ends->second : ends->first);
                // The copy made in the child survives exec, while the original is close-on-exec,
                // so the program sees only the standard number.
                if (int rc = posix_spawn_file_actions_adddup2(&sa.actions, child[stream].get(), stream); rc != 0)
                    return std::unexpected(os_error(rc, "posix_spawn"));
                break;
            }
        }
    }
    if (command.cwd) {
        if (int rc = posix_spawn_file_actions_addchdir_np(&sa.actions, command.cwd->c_str()); rc != 0)
            return std::unexpected(os_error(rc, "posix_spawn"));
    }

    // The child starts with no blocked signals and default dispositions,
    // whatever this process does with them.
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigmask(&sa.attr, &none);
    posix_spawnattr_setsigdefault(&sa.attr, &all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (command.new_process_group) {
        flags |= POSIX_SPAWN_SETPGROUP;
        // Group 0 means a new group numbered after the child's own pid, which is what kill_group
        // relies on.
        posix_spawnattr_setpgroup(&sa.attr, 0);
    }
    posix_spawnattr_setflags(&sa.attr, flags);

    std::vector<std::string> args_storage;
    args_storage.reserve(command.args.size() + 1);
    args_storage.push_back(command.program);
    args_storage.insert(args_storage.end(), command.args.begin(), command.args.end());
    std::vector<char*> argv;
    // Pointers are taken only once args_storage is complete, since growing the vector could move
    // the strings. argv[0] is the name as the caller gave it, not the resolved path.
    for (auto& a : args_storage) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_storage = env.entries;
    std::vector<char*> envp;
    for (auto& e : env_storage) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    // Both ways use the same path, argv and envp. The file actions and attributes in `sa` serve
    // posix_spawn only; the plan repeats the same choices for become_program.
    if (command.parent_death_signal != 0) {
        const StartPlan plan{.path = path->c_str(),
                             .argv = argv.data(),
                             .envp = envp.data(),
                             .streams = {child[0].get(), child[1].get(), child[2].get()},
                             .modes = {modes[0], modes[1], modes[2]},
                             .cwd = command.cwd ? command.cwd->c_str() : nullptr,
                             .new_process_group = command.new_process_group,
                             .death_signal = command.parent_death_signal};
        auto started = fork_and_exec(plan);
        if (!started)
            return std::unexpected(os_error(started.error(), fmt::format("cannot start {}", command.program)));
        pid = *started;
    } else {
        const int rc = posix_spawn(&pid, path->c_str(), &sa.actions, &sa.attr, argv.data(), envp.data());
        if (rc != 0) return std::unexpected(os_error(rc, fmt::format("cannot start {}", command.program)));
    }

    auto state = std::make_unique<Child::State>();
    state->pid = pid;
    state->on_drop = command.on_drop;
    auto take = [&](int stream) -> std::optional<Pipe> {
        if (parent[stream].get() < 0) return std::nullopt;
        // release hands the descriptor over, so the Fd does not close what the Pipe now owns.
        return Pipe(parent[stream].release());
    };
    auto in = take(0);
    auto out = take(1);
    auto err = take(2);
    // The child's pipe ends close in this process as the function returns. If they stayed open,
    // readers of stdout and stderr would never see the end of the stream.
    return Child(std::move(state), std::move(in), std::move(out), std::move(err));
}

// ---------------------------------------------------------------- run

std::expected<Output, Error> run(const Command& command, const RunOptions& options) {
    const auto stopped_text = [&] { return fmt::format("kit-process: {} was stopped", command.program); };
    if (options.stop.stop_requested()) return std::unexpected(Error{ECANCELED, stopped_text()});
    // A stop wakes the wait for the child's streams at once.
    std::optional<Wakeup> stop_wakeup;
    // A token that can never be stopped costs no eventfd, and leaves the final wait free to block.
    if (options.stop.stop_possible()) {
        auto wakeup = Wakeup::create();
        if (!wakeup) return std::unexpected(wakeup.error());
        stop_wakeup = std::move(*wakeup);
    }
    std::optional<std::stop_callback<std::function<void()>>> on_stop;
    // The callback holds its own copy of the wakeup. If the stop came after the check above,
    // emplace runs the callback at once, so the request is not lost.
    if (stop_wakeup) on_stop.emplace(options.stop, [wakeup = *stop_wakeup] { wakeup.signal(); });

    Command cmd = command;
    if (options.stdin_text) cmd.stdin_mode = Stdio::pipe;
    // Any early return below, such as a failed poll, then ends and reaps the child through its
    // destructor.
    cmd.on_drop = OnDrop::kill;
    // Waited for on this thread: it has no reason to outlive us.
    if (cmd.parent_death_signal == 0) cmd.parent_death_signal = SIGKILL;
    // The death signal is non-zero by now, so this start goes through fork_and_exec.
    auto child = spawn(cmd);
    if (!child) return std::unexpected(child.error());
    // Kills before waiting, so the wait is short, and reaps before run returns its error.
    const auto end_child = [&](Error error) {
        (void)child->kill(SIGKILL);
        (void)child->wait();
        return std::unexpected(std::move(error));
    };
    const auto timed_out = [&] {
        return end_child(Error{ETIMEDOUT, fmt::format("kit-process: {} did not finish in {} ms", command.program,
                                                      options.timeout->count())});
    };
    const auto stopped = [&] { return end_child(Error{ECANCELED, stopped_text()}); };
    const auto too_much = [&] {
        return end_child(Error{EFBIG, fmt::format("kit-process: {} wrote more than {} bytes", command.program,
                                                  *options.max_output)});
    };

    auto in = child->take_stdin();
    auto out = child->take_stdout();
    auto err = child->take_stderr();
    std::string_view to_write = options.stdin_text ? std::string_view(*options.stdin_text) : std::string_view{};
    // With nothing to send, stdin is closed at once. Otherwise a child reading to the end of its
    // input would never finish.
    if (in && to_write.empty()) in.reset();
    // POLLOUT promises only some room. A blocking write of a large text could stall here while the
    // child is itself stuck on a full stdout that only this loop drains.
    if (in) fcntl(in->fd(), F_SETFL, fcntl(in->fd(), F_GETFL) | O_NONBLOCK);

    Output result;
    const bool bounded = options.timeout.has_value();
    const auto deadline = std::chrono::steady_clock::now() + options.timeout.value_or(std::chrono::milliseconds(0));
    const auto time_left = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    };
    const SigpipeGuard guard;
    // Runs until every piped stream is closed. The poll set is rebuilt each round, so closed
    // streams drop out, and owners[i] names the pipe behind fds[i], with null standing for the
    // stop wakeup.
    while (in || out || err) {
        pollfd fds[4];
        Pipe* owners[4];
        nfds_t count = 0;
        if (in) {
            fds[count] = {in->fd(), POLLOUT, 0};
            owners[count++] = &*in;
        }
        if (out) {
            fds[count] = {out->fd(), POLLIN, 0};
            owners[count++] = &*out;
        }
        if (err) {
            fds[count] = {err->fd(), POLLIN, 0};
            owners[count++] = &*err;
        }
        if (stop_wakeup) {
            fds[count] = {stop_wakeup->fd(), POLLIN, 0};
            owners[count++] = nullptr;
        }
        int wait_ms = -1;
        if (bounded) {
            const auto left = time_left();
            if (left.count() <= 0) return timed_out();
            // The time left is cut to whole milliseconds, so one is added: with 4.7 ms left the
            // count is 4 and poll waits 5, instead of returning early and spinning.
            wait_ms = static_cast<int>(left.count()) + 1;
        }
        const int ready = ::poll(fds, count, wait_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error(errno, "poll"));
        }
        for (nfds_t i = 0; i < count; ++i) {
            if (fds[i].revents == 0) continue;
            Pipe* pipe = owners[i];
            if (pipe == nullptr) return stopped();
            if (in && pipe == &*in) {
                const ssize_t n = ::write(in->fd(), to_write.data(), to_write.size());
                if (n > 0) to_write.remove_prefix(static_cast<std::size_t>(n));
                // A child that closes its stdin early is no failure of the run: the rest of the
                // text is dropped and its output is still collected. EINTR and EAGAIN keep the
                // pipe for the next round.
                if ((n < 0 && errno != EINTR && errno != EAGAIN) || to_write.empty()) in.reset();
                continue;
            }
            char chunk[8192];
            const ssize_t n = ::read(pipe->fd(), chunk, sizeof chunk);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            std::optional<Pipe>& slot = (out && pipe == &*out) ? out : err;
            std::string& sink = (&slot == &out) ? result.out : result.err;
            if (n <= 0) {
                slot.reset();
            } else {
                sink.append(chunk, static_cast<std::size_t>(n));
                // The limit applies to each stream by itself and may be reached exactly: with
                // 4096, an output of 4096 bytes passes and 4097 ends the child.
                if (options.max_output && sink.size() > *options.max_output) return too_much();
            }
        }
    }
    // With neither a deadline nor a possible stop, one blocking wait is enough.
    if (!bounded && !stop_wakeup) {
        auto status = child->wait();
        if (!status) return std::unexpected(status.error());
        result.status = *status;
        return result;
    }
    // The streams are closed but the child may run on: wait for it within
    // the deadline, looking for a stop between short waits.
    constexpr std::chrono::milliseconds stop_check{10};
    while (true) {
        if (options.stop.stop_requested()) return stopped();
        // The max() value does not reach wait_for, where adding it to the clock would overflow:
        // without a stop wakeup the run is bounded here, so the slice is cut to the time left.
        std::chrono::milliseconds slice = stop_wakeup ? stop_check : std::chrono::milliseconds::max();
        if (bounded) {
            const auto left = time_left();
            if (left.count() <= 0) return timed_out();
            slice = std::min(slice, left);
        }
        auto status = child->wait_for(slice);
        if (!status) return std::unexpected(status.error());
        if (*status) {
            result.status = **status;
            return result;
        }
    }
}

// ---------------------------------------------------------------- threads

void set_thread_name(std::string_view name) {
    // Linux allows 15 bytes plus the terminating null and rejects longer names outright, so
    // "kit-audio-linux-others" is cut to "kit-audio-linux". The copy also supplies the null that a
    // string_view may lack.
    const std::string cut(name.substr(0, 15));
    pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace kit::process
