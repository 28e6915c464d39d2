/*
 * Gives tests their surroundings: folders that remove themselves, child processes with captured
 * output, files held locked or immutable, and environment changes that are undone. Most types here
 * do their work in the constructor and undo it in the destructor, so scope decides how long an
 * effect lasts and the reverse order of declaration decides what is undone first. An Immutable on
 * a TempDir therefore belongs after it, or the folder could not be removed. Child programs go
 * through run, which builds their environment from the process's current one and so sees what
 * ScopedEnv has set.
 */
#include "testkit/testkit.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

extern char** environ;

namespace testkit {
namespace fs = std::filesystem;

TempDir::TempDir() {
    // mkdtemp writes the chosen name over the six X in place, so the same string is the folder's
    // path afterwards.
    std::string pattern = (fs::temp_directory_path() / "vobi-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    // With an error code a failed removal is ignored instead of throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

namespace {

// An end of -1 is closed. Close-on-exec keeps these descriptors out of spawned programs, which get
// only the copies dup2 makes; a stray write end there would keep the reader from seeing end of
// file.
struct Pipe {
    int fd[2] = {-1, -1};
    Pipe() {
        if (pipe2(fd, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    }
    ~Pipe() {
        for (int f : fd)
            if (f >= 0) close(f);
    }
    // Marking the end -1 stops the destructor from closing a number that may since belong to
    // another file.
    void close_end(int i) {
        if (fd[i] >= 0) close(fd[i]);
        fd[i] = -1;
    }
};

std::vector<std::string> build_env(const std::map<std::string, std::optional<std::string>>& changes) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        // Only the first "=" separates, so "A=b=c" gives the name "A" and the value "b=c".
        auto eq = entry.find('=');
        if (eq == std::string::npos) continue;
        vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    // A change without a value removes the variable; one with an empty string keeps it, set to
    // nothing.
    for (const auto& [key, value] : changes) {
        if (value)
            vars[key] = *value;
        else
            vars.erase(key);
    }
    std::vector<std::string> out;
    for (const auto& [key, value] : vars) out.push_back(key + "=" + value);
    return out;
}

}  // namespace

RunResult run(const std::vector<std::string>& argv, const RunOptions& options) {
    if (argv.empty()) throw std::invalid_argument("run: empty argv");
    Pipe in, out, err;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.stdin_text) {
        posix_spawn_file_actions_adddup2(&actions, in.fd[0], 0);
    } else {
        // Without a text the child reads end of file at once rather than the test's own standard
        // input.
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&actions, out.fd[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err.fd[1], 2);
    if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());

    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // envp points into these strings, so they must stay alive and unchanged until the spawn
    // returns.
    auto env_strings = build_env(options.env);
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("spawn " + argv[0] + ": " + std::strerror(rc));
    // The parent must drop its copies of the child's ends: while it held a write end itself,
    // reading the output would never reach end of file.
    in.close_end(0);
    out.close_end(1);
    err.close_end(1);

    RunResult result;
    std::string_view to_write = options.stdin_text ? std::string_view(*options.stdin_text) : std::string_view();
    // Non-blocking, because a long input could otherwise stall this write while the child waits
    // for its full output pipe to be emptied.
    if (!options.stdin_text)
        in.close_end(1);
    else
        fcntl(in.fd[1], F_SETFL, O_NONBLOCK);
    if (options.stdin_text && to_write.empty()) in.close_end(1);

    // All three pipes are served together until each is closed. Output ends only when the last
    // copy of its write end is gone, so a background process that inherited one keeps this loop
    // waiting.
    while (out.fd[0] >= 0 || err.fd[0] >= 0 || in.fd[1] >= 0) {
        pollfd fds[3];
        int n = 0;
        int idx_out = -1, idx_err = -1, idx_in = -1;
        if (out.fd[0] >= 0) {
            idx_out = n;
            fds[n++] = {out.fd[0], POLLIN, 0};
        }
        if (err.fd[0] >= 0) {
            idx_err = n;
            fds[n++] = {err.fd[0], POLLIN, 0};
        }
        if (in.fd[1] >= 0) {
            idx_in = n;
            fds[n++] = {in.fd[1], POLLOUT, 0};
        }
        if (poll(fds, n, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        char buf[65536];
        // Any event leads to a read, a hang-up too, since bytes may still be queued then. One call
        // takes at most 65536 bytes; 70000 need at least two passes, and a read of 0 closes the
        // end.
        auto drain = [&](int idx, Pipe& p, std::string& sink) {
            if (idx < 0 || fds[idx].revents == 0) return;
            ssize_t got = read(p.fd[0], buf, sizeof buf);
            if (got > 0)
                sink.append(buf, static_cast<size_t>(got));
            else if (got == 0 || errno != EINTR)
                p.close_end(0);
        };
        drain(idx_out, out, result.out);
        drain(idx_err, err, result.err);
        if (idx_in >= 0 && fds[idx_in].revents != 0) {
            ssize_t put = write(in.fd[1], to_write.data(), to_write.size());
            // A pipe may accept only part of the text; the rest waits for the next pass, and
            // closing after the last byte gives the child its end of file.
            if (put > 0) to_write.remove_prefix(static_cast<size_t>(put));
            if ((put < 0 && errno != EAGAIN && errno != EINTR) || to_write.empty()) in.close_end(1);
        }
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
}

RunResult run_python(const std::vector<std::string>& args) {
    std::vector<std::string> argv{VOBI_PYTHON};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions options;
    // Replaces an inherited PYTHONPATH; other inherited variables stay.
    options.env["PYTHONPATH"] =
        (source_dir() / "scripts/testmodels").string() + ":" + (llama_source_dir() / "gguf-py").string();
    options.env["PYTHONDONTWRITEBYTECODE"] = "1";
    return run(argv, options);
}

Immutable::Immutable(fs::path folder) : folder_(std::move(folder)) {
    for (const char* candidate : {"/usr/bin/chattr", "/bin/chattr", "/sbin/chattr"}) {
        if (fs::exists(candidate)) tool_ = candidate;
    }
    // Adding the flag needs privileges and a file system that supports it, so set_ records whether
    // it worked and the destructor clears only what was set here.
    set_ = !tool_.empty() && run({tool_, "+i", folder_.string()}).exit_code == 0;
}

Immutable::~Immutable() {
    if (set_) (void)run({tool_, "-i", folder_.string()});
}

// The lock is held by a forked child on its own open of the file, so it conflicts with locks the
// test takes. The child answers one byte through ready, then waits on hold.
FlockHolder::FlockHolder(const fs::path& file) {
    Pipe ready;
    Pipe hold;
    const std::string path = file.string();
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
        // Only calls that are safe after a fork of a process with threads.
        // Every other descriptor goes: a lock the test holds on a copy
        // would otherwise live on here until this process ends.
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        // Moving the three needed descriptors to 0, 1 and 2 lets everything from 3 up be closed,
        // including the child's copy of hold's write end, which would keep its final read from
        // ever ending.
        if (::dup2(hold.fd[0], 0) < 0 || ::dup2(ready.fd[1], 1) < 0 || (fd >= 0 && ::dup2(fd, 2) < 0)) ::_exit(1);
        ::close_range(3, ~0U, 0);
        const char said = fd >= 0 && ::flock(2, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
        (void)!::write(1, &said, 1);
        char none = 0;
        // Nothing is written to this pipe: the read returns when the parent closes its end or
        // dies, and the lock goes with the process.
        for (;;) {
            if (::read(0, &none, 1) < 0 && errno == EINTR) continue;
            break;
        }
        ::_exit(0);
    }
    pid_ = pid;
    // If the child exits before answering, the read below now gets 0 bytes and held_ becomes
    // false.
    ready.close_end(1);
    char said = 0;
    ssize_t n = 0;
    do {
        n = ::read(ready.fd[0], &said, 1);
    } while (n < 0 && errno == EINTR);
    held_ = n == 1 && said == 'y';
    // Taken out of the Pipe, whose destructor would otherwise close it here and release the lock
    // at once.
    hold_ = std::exchange(hold.fd[1], -1);
}

FlockHolder::~FlockHolder() { let_go(); }

// Closing hold_ ends the child's read, and waiting for its exit means the lock is free on return.
// A second call does nothing, as pid_ is then -1.
void FlockHolder::let_go() {
    if (pid_ < 0) return;
    ::close(std::exchange(hold_, -1));
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    held_ = false;
}

fs::path source_dir() { return VOBI_SOURCE_DIR; }
fs::path test_models_dir() { return VOBI_TEST_MODELS_DIR; }
fs::path llama_source_dir() { return VOBI_LLAMA_SOURCE_DIR; }

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream ss;
    // An empty file sets the fail bit of ss, but str() still gives the empty text.
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

ScopedEnv::~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
}

void ScopedEnv::set(const char* name, std::optional<std::string> value) {
    // Only the first change of a name saves its value: with X at "a", setting "b" and then "c"
    // still restores "a". A variable that was unset is saved as none and unset again.
    if (!saved_.contains(name)) {
        const char* old = std::getenv(name);
        saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
        ::setenv(name, value->c_str(), 1);
    else
        ::unsetenv(name);
}

}  // namespace testkit
