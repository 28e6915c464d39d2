#pragma once
// The command line of vobi-app: one command per run, chosen by the first
// argument, its result on standard output and each failure as one line
// "vobi: <message>" on standard error.

#include <ostream>
#include <span>
#include <string>
#include <string_view>

namespace vobi::app {

inline constexpr std::string_view usage_text =
    "usage: vobi-app [--background] | --process <id> | --models | --status | --notes [<id>] | "
    "--agent <name> | --quit";

struct CommandStreams {
    std::ostream& out;
    std::ostream& err;
};

// Runs the command the arguments select (program name already dropped) and
// returns the process's exit status.
int run_command_line(std::span<const std::string> args, CommandStreams streams);

// Prints one failure line: "vobi: " and the message.
void print_error(std::ostream& err, std::string_view message);

}  // namespace vobi::app
