/*
 * Starts the two sibling programs of the engine, the window and the agent server, each looked up
 * beside the engine's own executable first and then on PATH. A window is started and let go,
 * leaving only a log line. The agent server is held in the caller's optional, whose AgentServer
 * ends its child when destroyed. Launching the server again is therefore also how a changed grant
 * takes effect: it starts, keeps or ends the one server.
 */
#include "vobi-app/engine/launch.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <vector>

#include <vobi-core/agents/grants.hpp>
#include <vobi-core/records/log.hpp>

namespace vobi::app {

namespace fs = std::filesystem;

namespace {

// Follows symbolic links, so a link to a program counts and a dangling one does not.
bool file_at(const fs::path& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

bool executable_file_at(const fs::path& path) { return file_at(path) && access(path.c_str(), X_OK) == 0; }

std::optional<fs::path> find_on_path(std::string_view name) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return std::nullopt;
    const std::string_view folders(path);
    std::size_t start = 0;
    // The bound is inclusive so that a trailing colon still yields its empty entry: for "/a:" the
    // second round starts at 3, the size, and tries the current folder; start then becomes 4 and
    // the loop ends.
    while (start <= folders.size()) {
        const std::size_t end = std::min(folders.find(':', start), folders.size());
        const std::string_view folder = folders.substr(start, end - start);
        // An empty entry is the current folder, as the shell reads it.
        const fs::path candidate = (folder.empty() ? fs::path(".") : fs::path(folder)) / name;
        if (executable_file_at(candidate)) return candidate;
        start = end + 1;
    }
    return std::nullopt;
}

// A zero code carries no system error to put into words, so a general kind is logged instead.
std::string failure_detail(const kit::process::Error& error) {
    if (error.code != 0) return log_error_text(std::error_code(error.code, std::system_category()));
    return log_io_kind_text("Other");
}

}  // namespace

std::optional<fs::path> running_executable() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return std::nullopt;
    return exe;
}

std::string sibling_program(const std::optional<fs::path>& executable, std::string_view name) {
    if (executable) {
        const fs::path beside = executable->parent_path() / name;
        if (file_at(beside)) return beside.string();
    }
    if (auto found = find_on_path(name)) return found->string();
    // Found nowhere: the bare name goes to the spawn, whose failure the caller handles.
    return std::string(name);
}

void launch_window(const fs::path& support, std::optional<std::string_view> argument) {
    const auto executable = running_executable();
    if (!executable) return;
    launch_window_from(executable, support, argument);
}

void launch_window_from(const std::optional<fs::path>& executable, const fs::path& support,
                        std::optional<std::string_view> argument) {
    if (!executable) return;
    kit::process::Command command{.program = sibling_program(executable, window_program_name)};
    if (argument) command.args.emplace_back(*argument);
    // Nothing is kept of a window: a thread of its own reaps it when it ends.
    command.on_drop = kit::process::OnDrop::reap_in_background;
    auto child = kit::process::spawn(command);
    if (!child) {
        append_log_line(support, "window", {{"failed", failure_detail(child.error())}});
        return;
    }
    append_log_line(support, "window", {{"program", command.program}});
}

AgentServer::~AgentServer() {
    if (child_.pid() < 0) return;  // moved from
    // An ended child must not be signalled. If the query itself fails, the signals below are still
    // tried.
    if (auto ended = child_.try_wait(); ended && *ended) return;
    // Asked first, so its log ends on a whole line; then made to end.
    (void)child_.kill(SIGTERM);
    if (auto ended = child_.wait_for(grace_); ended && *ended) return;
    (void)child_.kill(SIGKILL);
    (void)child_.wait();
}

// A failed query counts as not running, so the launch below goes on to start a new server.
bool AgentServer::running() {
    const auto ended = child_.try_wait();
    return ended && !*ended;
}

void launch_agent_server(const fs::path& support, std::optional<AgentServer>& kept) {
    launch_agent_server_from(running_executable(), support, kept);
}

void launch_agent_server_from(const std::optional<fs::path>& executable, const fs::path& support,
                              std::optional<AgentServer>& kept) {
    if (!load_agent_grants(support).on) {
        // Destroying the kept server ends its process, which can block this thread for the grace
        // period.
        kept.reset();
        return;
    }
    if (kept && kept->running()) return;  // never two servers
    kit::process::Command command{
        .program = sibling_program(executable, agent_server_name),
        .args = {"serve", "--support-dir", support.string()},
    };
    // Ended at quit, and with the engine when it dies (started on the run
    // loop's thread, which lives as long as the engine).
    command.parent_death_signal = SIGKILL;
    auto child = kit::process::spawn(command);
    kept.reset();  // the one before has ended
    // The optional stays empty after a failed spawn, so the next call tries again.
    if (!child) return;
    append_log_line(support, "agents", {{"serve", command.program}});
    kept.emplace(std::move(*child));
}

}  // namespace vobi::app
