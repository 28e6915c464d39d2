#pragma once
// The programs the tray application starts: the window program (every page
// is one of its windows) and, while agent access is on, the agent server.
//
//   running_executable     this program's path
//   sibling_program        a program beside it, else found on PATH
//   launch_window          "vobi-window" with "--welcome", "--notes" or nothing
//   AgentServer            the kept agent server; asked to stop, then killed
//   launch_agent_server    keeps one "vobi serve" running while access is on
//
// Siblings are taken from beside the running executable first, so the
// programs of one installation go together whatever PATH holds; the path
// actually run is written to the log. Every child is reaped.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <kit-process/process.hpp>

namespace vobi::app {

inline constexpr std::string_view window_program_name = "vobi-window";
inline constexpr std::string_view agent_server_name = "vobi";

// How long the agent server has to end after SIGTERM before SIGKILL: time
// to finish the line it is writing and close its files.
inline constexpr std::chrono::milliseconds agent_server_grace{3000};

// The target of /proc/self/exe, or none.
std::optional<std::filesystem::path> running_executable();

// `name` beside `executable` when a file is there; else the first
// executable file of that name in the folders of PATH; else the bare name
// (whose start then fails).
std::string sibling_program(const std::optional<std::filesystem::path>& executable, std::string_view name);

// Starts the window program with the page's argument (none: settings), its
// standard streams on the null device, and does not wait for it. Logs
// "window" with "program" = the path run, or "failed" = the failure.
// Without an executable path nothing happens.
void launch_window(const std::filesystem::path& support, std::optional<std::string_view> argument);
void launch_window_from(const std::optional<std::filesystem::path>& executable, const std::filesystem::path& support,
                        std::optional<std::string_view> argument);

// The running agent server. Dropping it stops the server: SIGTERM, at most
// `agent_server_grace` to end, then SIGKILL; it is always waited for.
class AgentServer {
public:
    explicit AgentServer(kit::process::Child child, std::chrono::milliseconds grace = agent_server_grace)
        : child_(std::move(child)), grace_(grace) {}
    AgentServer(AgentServer&&) noexcept = default;
    AgentServer& operator=(AgentServer&&) noexcept = default;
    ~AgentServer();

    pid_t pid() const { return child_.pid(); }
    // Asks without waiting; a question that fails counts as ended.
    bool running();

private:
    kit::process::Child child_;
    std::chrono::milliseconds grace_;
};

// With access off (agents/grants.json) the kept server is stopped and
// forgotten. With it on, a server still running is kept; otherwise "vobi"
// is started with "serve", "--support-dir" and the support folder (logged as
// "agents" with "serve" = the path run) and kept, the ended one released.
// A start failure keeps none.
void launch_agent_server(const std::filesystem::path& support, std::optional<AgentServer>& kept);
void launch_agent_server_from(const std::optional<std::filesystem::path>& executable,
                              const std::filesystem::path& support, std::optional<AgentServer>& kept);

}  // namespace vobi::app
