#pragma once
// The single entry of every page call: finds the command by its exact name,
// reads its arguments by kind, runs its handler (at once, or on a task thread
// for the asynchronous commands) and replies with JSON text or one failure
// text. The pages never show failure texts.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vobi-window/async_runtime.hpp"
#include "vobi-window/commands.hpp"
#include "vobi-window/window_host.hpp"

namespace vobi::window {

struct Vobi;

// JSON text of the result, or the failure text.
using CommandReply = std::expected<std::string, std::string>;
using ReplyFn = std::function<void(CommandReply)>;

class Dispatcher {
public:
    // `state` may be null only in tests of the missing-state rule.
    Dispatcher(const Vobi* state, WindowHost& host, AsyncRuntime& runtime)
        : state_(state), host_(host), runtime_(runtime) {}

    // Handles the call when `name` is a command and returns true; `reply` is
    // then called once, on this thread for a synchronous command and on the
    // task's thread for an asynchronous one. Returns false for any other name
    // without calling `reply`. `args_json` is the arguments as JSON text;
    // `label` names the calling window.
    bool dispatch(std::string_view name, std::string args_json, std::string label, ReplyFn reply);

    // Runs one command to its end on the calling thread, whatever its kind.
    CommandReply run(const CommandSpec& spec, std::string_view args_json, std::string_view label);

private:
    const Vobi* state_;
    WindowHost& host_;
    AsyncRuntime& runtime_;
};

// The rejection of a name that is no command.
std::string unknown_command_text(std::string_view name);

// Writes a failed reply to vobi.log, once per failure: tag "window" with the
// command's name, the failure text on one line (line breaks and other
// control characters as spaces) and the calling window. The pages never show
// the text, so the log is where it is read.
void log_command_failure(const std::filesystem::path& support, std::string_view label, std::string_view command,
                         std::string_view text);

}  // namespace vobi::window
