#pragma once
// The table of the window's commands, one line per command: its name, the
// arguments it reads (key and kind, in reading order), whether it runs on a
// task thread, whether it receives the window state, and its handler. The
// table is checked when it is compiled (commands.cpp): names in ascending
// byte order and none twice, as many as `command_count`, every key one of
// `argument_keys`; every line names its handler.
//
// What a handler receives is declared here too; the handlers themselves are
// in handlers.hpp.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "vobi-window/window_host.hpp"

namespace vobi::window {

struct Vobi;
class AsyncRuntime;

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

// Every key any command reads, in byte order. A handler names its arguments
// by these words; a word outside the list does not compile.
inline constexpr std::string_view argument_keys[] = {
    "app",    "change",   "chat",   "choice",   "date",  "device",   "folder", "from",     "height", "horizonMinutes",
    "id",     "index",    "key",    "label",    "lasts", "markdown", "name",   "on",       "out",    "pdf",
    "preset", "question", "recipe", "removing", "since", "source",   "tab",    "template", "text",   "transcript",
    "typed",  "url",
};

constexpr bool is_argument_key(std::string_view key) {
    for (const std::string_view known : argument_keys) {
        if (known == key) return true;
    }
    return false;
}

// An argument's key as a handler writes it: `args.text("id")`.
struct ArgKey {
    // Not a constant expression (so a compile error) for a word that is no key.
    consteval ArgKey(const char* word) : key(word) {
        if (!is_argument_key(key)) throw "not the key of any command's argument";
    }
    std::string_view key;
};

// A pane's change record as the call carried it: its JSON value, and the
// keys the record gave more than once (the value holds only the last of
// each; the panes' readers refuse a tag or a field given twice).
struct ChangeRecord {
    const nlohmann::json* value = nullptr;
    std::span<const std::string> repeated{};
};

// One argument as read by its kind; optional kinds that were absent or null
// hold std::monostate. Texts point into the call's arguments object.
using ArgValue = std::variant<std::monostate, std::string_view, bool, double, std::uint64_t, ChangeRecord>;

// The arguments of one call, read by key. Asking for a key the command does
// not declare, or with another kind than declared, throws std::logic_error
// (the dispatcher turns it into the command's failure).
class Args {
public:
    Args(std::string_view command, std::span<const ArgSpec> specs, std::vector<ArgValue> values)
        : command_(command), specs_(specs), values_(std::move(values)) {}

    std::string_view text(ArgKey key) const;
    bool boolean(ArgKey key) const;
    double number(ArgKey key) const;
    std::uint64_t whole(ArgKey key) const;
    std::optional<std::string_view> optional_text(ArgKey key) const;
    std::optional<std::uint64_t> optional_whole(ArgKey key) const;
    const ChangeRecord& change(ArgKey key) const;

private:
    const ArgValue& at(ArgKey key, ArgKind kind) const;

    std::string_view command_;
    std::span<const ArgSpec> specs_;
    std::vector<ArgValue> values_;
};

struct CallContext {
    std::string_view command;  // the command's name
    const Vobi* state;         // never null for a command that takes the state
    std::string_view label;    // the calling window
    WindowHost& host;
    // Work a command leaves running after its reply (an index refresh) goes
    // here, so that exit waits for it; none in a host without one.
    AsyncRuntime* background = nullptr;
    // Where a command whose answer tells the page that the user's action did
    // not happen (a null page, false) says why: the dispatcher logs it once,
    // as a failed reply is logged. None where nobody reads it.
    std::optional<std::string>* not_done = nullptr;
    // Requested once the calling window begins to close: a dialog the
    // command waits in ends then, as a cancel (WindowHost::window_closing).
    std::stop_token closing{};
};

// Notes why the user's action did not happen (see `CallContext::not_done`).
void note_not_done(const CallContext& call, std::string why);

// A handler's result value, or its failure text.
using HandlerResult = std::expected<nlohmann::ordered_json, std::string>;
using Handler = HandlerResult (*)(const CallContext&, const Args&);

enum class Runs { sync, async };

struct CommandSpec {
    std::string_view name;
    std::span<const ArgSpec> args;
    Runs runs = Runs::sync;
    bool takes_state = true;
    Handler handler = nullptr;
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
