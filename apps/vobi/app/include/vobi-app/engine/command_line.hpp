#pragma once
// The command line of vobi-app: one command per run, chosen by the first
// argument, its result on standard output and each failure as one line
// "vobi: <message>" on standard error.

#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vobi::app {

inline constexpr std::string_view usage_text =
    "usage: vobi-app [--background] | --process <id> | --models | --status | --notes [<id>] | "
    "--agent <name> | --quit";

struct CommandStreams {
    std::ostream& out;
    std::ostream& err;
};

// Runs the command the arguments select (program name already dropped) and
// returns the process's exit status. `update_public_key` is the program's
// build-time key for updates (64 hexadecimal digits; empty: none verifies).
int run_command_line(std::span<const std::string> args, CommandStreams streams,
                     std::string_view update_public_key = {});

// The line a failure shows on standard error: "vobi: ", the message and a
// line feed.
std::string error_text(std::string_view message);

// A text as a JSON string; no text as null.
nlohmann::json json_optional_text(const std::optional<std::string>& text);

// The built-in feed of the self-test: version 9.9.9 for linux-x86_64 and
// windows-x86_64.
std::string_view self_test_feed();

}  // namespace vobi::app
