#pragma once
// The table of the window's commands: each name with the arguments it reads
// (key and kind, in reading order), whether it runs on a task thread and
// whether it receives the window state.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace vobi::window {

enum class ArgKind {
    text,            // a string
    boolean,         // true or false
    number,          // any number, read as a 64-bit float
    whole,           // an integer from 0 to 2^64 - 1
    optional_text,   // a string, null or absent
    optional_whole,  // as whole, null or absent
    change,          // a pane's change record (an object its pane reads)
};

struct ArgSpec {
    std::string_view key;
    ArgKind kind;
};

enum class Runs { sync, async };

struct CommandSpec {
    std::string_view name;
    std::span<const ArgSpec> args;
    Runs runs = Runs::sync;
    bool takes_state = true;
};

inline constexpr std::size_t command_count = 77;

// Every command, in ascending byte order of the names.
std::span<const CommandSpec> command_table();

// The command of exactly this name (length and bytes equal), or none.
// Allocates nothing.
const CommandSpec* find_command(std::string_view name);

// Position of a command in command_table().
std::size_t command_index(const CommandSpec& spec);

}  // namespace vobi::window
