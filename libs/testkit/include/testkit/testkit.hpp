#pragma once
// Helpers shared by the test binaries: scratch folders, real child processes
// and the locations of the models the build generates for tests.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testkit {

// A fresh folder under the system's temporary folder, removed with everything
// in it when the object goes away.
// Sets environment variables for one test and puts them back afterwards.
class ScopedEnv {
public:
    ScopedEnv() = default;
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv();
    // None unsets the variable.
    void set(const char* name, std::optional<std::string> value);

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

private:
    std::filesystem::path path_;
};

struct RunResult {
    int exit_code = -1;  // exit status, or -1 when ended by a signal
    int signal = 0;      // the signal that ended it, else 0
    std::string out;     // all of standard output
    std::string err;     // all of standard error
};

struct RunOptions {
    std::optional<std::string> stdin_text;                  // null device when absent
    std::map<std::string, std::optional<std::string>> env;  // set (value) or unset (nullopt)
    std::optional<std::filesystem::path> cwd;
};

// Runs a program (argv[0] is a path, or a name looked up on PATH) to its end
// and collects its output. Never goes through a shell.
RunResult run(const std::vector<std::string>& argv, const RunOptions& options = {});

// Runs a script of scripts/testmodels with Debian's python3 and the model
// helpers on its module path.
RunResult run_python(const std::vector<std::string>& args);

// Root of the source tree, the folder of generated test models, and the
// llama.cpp source tree (its vocabularies and gguf-py).
std::filesystem::path source_dir();
std::filesystem::path test_models_dir();
std::filesystem::path llama_source_dir();

// Sets a folder immutable (chattr +i) for as long as it lives: even root
// can neither create nor rename a file in it, as on a full disk. Not every
// file system has the flag; `set` tells.
class Immutable {
public:
    explicit Immutable(std::filesystem::path folder);
    ~Immutable();
    Immutable(const Immutable&) = delete;
    Immutable& operator=(const Immutable&) = delete;
    bool set() const { return set_; }

private:
    std::filesystem::path folder_;
    std::string tool_;
    bool set_ = false;
};

// Another process that holds an exclusive flock on `file` (made when
// missing), and no other lock, from construction until `let_go` or the
// end of the object: a lock holder as an earlier build of the program was.
class FlockHolder {
public:
    explicit FlockHolder(const std::filesystem::path& file);
    ~FlockHolder();
    FlockHolder(const FlockHolder&) = delete;
    FlockHolder& operator=(const FlockHolder&) = delete;
    bool held() const { return held_; }  // the process took the lock
    // Ends the process and waits for it: the kernel lets go of its lock.
    void let_go();

private:
    int pid_ = -1;
    int hold_ = -1;  // the process holds on until this end is closed
    bool held_ = false;
};

// Reads or writes a whole file as bytes; failures end the test.
std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace testkit
