#pragma once
// Starting and supervising child processes: the one way this system runs
// another program.
//
//   Command cmd{.program = "pactl", .args = {"list", "source-outputs"}};
//   cmd.env["LC_ALL"] = "C";
//   auto out = kit::process::run(cmd);         // collect output, wait
//
//   cmd.stdout_mode = Stdio::pipe;
//   auto child = kit::process::spawn(cmd);     // keep it running
//   auto pipe = child->take_stdout();
//
// Programs are started with posix_spawn and an argument vector, never through
// a shell. Every pipe end this process keeps is close-on-exec. A `Child`
// that goes away reaps its process (killing it first unless asked not to),
// so no zombie is ever left behind.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace kit::process {

// A failure: the errno value behind it (0 when none) and a message that
// starts with "kit-process: ".
struct Error {
    int code = 0;
    std::string message{};
};

// Where a child's standard stream goes.
enum class Stdio {
    null,     // the null device
    inherit,  // this process's own stream
    pipe,     // a pipe whose other end the `Child` holds
};

// What happens to a still-running child when its `Child` goes away.
enum class OnDrop {
    kill,                // SIGKILL, then reap
    wait,                // wait for it to exit on its own (blocks)
    reap_in_background,  // leave it running; a detached thread reaps it
};

struct Command {
    std::string program{};            // a path, or a name looked up on PATH
    std::vector<std::string> args{};  // arguments after the program name
    // Changes to this process's environment: a value sets the variable,
    // nullopt removes it. PATH set here is the PATH used to find `program`.
    std::map<std::string, std::optional<std::string>> env{};
    bool clear_env = false;  // start from an empty environment
    std::optional<std::filesystem::path> cwd{};
    Stdio stdin_mode = Stdio::null;
    Stdio stdout_mode = Stdio::null;
    Stdio stderr_mode = Stdio::null;
    bool new_process_group = false;  // the child leads a group of its own
    OnDrop on_drop = OnDrop::kill;
    // The signal the child gets when this process dies (a crash, a kill -9)
    // or, strictly, when the thread that started it ends; 0 for none. For a
    // child that must never outlive us, started from a thread that lives as
    // long as the child should (the one that waits for it, or the main
    // thread). Such a child is started with fork and exec, which is slower.
    int parent_death_signal = 0;
};

// How a child ended.
struct ExitStatus {
    int code = -1;   // exit status, -1 when ended by a signal
    int signal = 0;  // the signal that ended it, else 0
    bool success() const { return code == 0; }
};

// Lets another thread interrupt `Pipe::read_until_woken`. Thread-safe.
class Wakeup {
public:
    static std::expected<Wakeup, Error> create();
    void signal() const;  // idempotent; stays signalled
    bool signalled() const;
    int fd() const;

private:
    struct State;
    explicit Wakeup(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

// One end of a pipe (owned file descriptor, close-on-exec).
class Pipe {
public:
    explicit Pipe(int fd) : fd_(fd) {}
    ~Pipe();
    Pipe(Pipe&& other) noexcept;
    Pipe& operator=(Pipe&& other) noexcept;
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    // Up to buffer.size() bytes; 0 at end of stream. Retries EINTR.
    std::expected<std::size_t, Error> read(std::span<std::byte> buffer);
    // Like read, but also returns 0 once `wakeup` is signalled and nothing is
    // left to read at once.
    std::expected<std::size_t, Error> read_until_woken(std::span<std::byte> buffer, const Wakeup& wakeup);
    // Everything until end of stream.
    std::expected<std::string, Error> read_to_end();
    // All of `bytes`, retrying short writes and EINTR.
    std::expected<void, Error> write_all(std::string_view bytes);

    int fd() const { return fd_; }
    void close();

private:
    int fd_ = -1;
};

// A started child process. Movable; `kill`, `wait` and `try_wait` may be
// called from several threads at once (a reaped process is never signalled,
// so a recycled process id is never hit).
class Child {
public:
    Child(Child&&) noexcept;
    Child& operator=(Child&&) noexcept;
    ~Child();

    pid_t pid() const;
    // The parent's ends of the pipes asked for; each can be taken once.
    std::optional<Pipe> take_stdin();
    std::optional<Pipe> take_stdout();
    std::optional<Pipe> take_stderr();

    // Sends a signal; a child already reaped is left alone (success).
    std::expected<void, Error> kill(int signal);
    // The same for the whole process group of a child started with
    // `new_process_group` (its own children included): while the leader
    // is not reaped its group id cannot name another group.
    std::expected<void, Error> kill_group(int signal);
    // Blocks until the child exits and reaps it; later calls return the
    // same status.
    std::expected<ExitStatus, Error> wait();
    // The status when the child has exited (reaping it), else nullopt.
    std::expected<std::optional<ExitStatus>, Error> try_wait();
    // Waits at most `timeout`; nullopt when still running.
    std::expected<std::optional<ExitStatus>, Error> wait_for(std::chrono::milliseconds timeout);

private:
    friend std::expected<Child, Error> spawn(const Command&);
    struct State;
    Child(std::unique_ptr<State> state, std::optional<Pipe> in, std::optional<Pipe> out, std::optional<Pipe> err);
    void drop();

    std::unique_ptr<State> state_;
    std::optional<Pipe> stdin_;
    std::optional<Pipe> stdout_;
    std::optional<Pipe> stderr_;
};

// Starts the program. A program that cannot be found or started gives an
// error naming it, with the errno of the failure (ENOENT when missing).
// A child with a `parent_death_signal` that finds its parent already gone
// ends before it runs the program.
std::expected<Child, Error> spawn(const Command& command);

struct RunOptions {
    std::optional<std::string> stdin_text{};  // else as the command says
    // Kill the child (SIGKILL) when it has not ended by then; the result
    // then is an error with code ETIMEDOUT.
    std::optional<std::chrono::milliseconds> timeout{};
    // Kill the child (SIGKILL) as soon as a stop is requested, and start
    // none when it already is; the result then is an error with code
    // ECANCELED. Lets a thread that runs tools end promptly when asked to.
    std::stop_token stop{};
    // Kill the child (SIGKILL) as soon as it has written more than this many
    // bytes to one captured stream; the result then is an error with code
    // EFBIG. Bounds what a tool fed outside input can make this process hold.
    std::optional<std::size_t> max_output{};
};

struct Output {
    ExitStatus status{};
    std::string out{};  // captured when stdout_mode is pipe
    std::string err{};  // captured when stderr_mode is pipe
};

// Starts the program, feeds and collects the piped streams, and waits for
// it to end. The child dies with this process (SIGKILL, unless the command
// names another `parent_death_signal`): the caller waits for it anyway.
std::expected<Output, Error> run(const Command& command, const RunOptions& options = {});

// Names the calling thread. Linux keeps at most 15 bytes of a thread name;
// longer names are cut to that (at a byte boundary).
void set_thread_name(std::string_view name);

}  // namespace kit::process
