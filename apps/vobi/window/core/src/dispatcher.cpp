/*
 * Runs a named command with JSON arguments and hands its answer, or an error text, to a reply
 * function. dispatch looks the command up and runs it in place or as a task of the runtime; run
 * parses the arguments, checks them against the command's declared list and calls the handler with
 * typed values. Those values borrow from the parsed JSON, which therefore lives for the whole of
 * run. An error from the handler becomes the reply, while a reason left through note_not_done goes
 * to the log beside a normal reply.
 */
#include "vobi-window/dispatcher.hpp"

#include <algorithm>
#include <set>
#include <stdexcept>

#include <fmt/format.h>

#include <vobi-core/records/json_write.hpp>
#include <vobi-core/records/log.hpp>

#include "vobi-window/handlers.hpp"
#include "vobi-window/json_describe.hpp"
#include "vobi-window/state.hpp"

namespace vobi::window {
namespace {

using nlohmann::json;

std::string_view expected_of(ArgKind kind) {
    switch (kind) {
        case ArgKind::text:
            return "a string";
        case ArgKind::boolean:
            return "a boolean";
        case ArgKind::number:
            return "a number";
        case ArgKind::whole:
            return "a whole number from 0";
        case ArgKind::optional_text:
            return "a string or null";
        case ArgKind::optional_whole:
            return "a whole number from 0 or null";
        case ArgKind::change:
            return "a change record";
    }
    return "";
}

std::string arg_failure(const CommandSpec& spec, const ArgSpec& arg, std::string_view what) {
    return argument_failure_text(spec.name, arg.key, what);
}

std::string invalid_type(const CommandSpec& spec, const ArgSpec& arg, const json& value) {
    return arg_failure(spec, arg,
                       fmt::format("invalid type: {}, expected {}", describe_json(value, JsonWording::argument),
                                   expected_of(arg.kind)));
}

// The parser stores 7 as unsigned, -3 as signed and 2.0 as a float: 7 passes, -3 is an invalid
// value, and 2.0 fails as an invalid type although it has no fraction.
std::expected<std::uint64_t, std::string> read_whole(const CommandSpec& spec, const ArgSpec& arg, const json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer()) {
        const auto n = value.get<std::int64_t>();
        if (n < 0) {
            return std::unexpected(arg_failure(
                spec, arg, fmt::format("invalid value: integer {}, expected {}", n, expected_of(arg.kind))));
        }
        return static_cast<std::uint64_t>(n);
    }
    return std::unexpected(invalid_type(spec, arg, value));
}

// For the two optional kinds a missing key and a null give the same empty ArgValue, so a handler
// cannot tell them apart. For the other kinds a missing key is an error.
std::expected<ArgValue, std::string> read_one(const CommandSpec& spec, const ArgSpec& arg, const json& args,
                                              const RepeatedKeys& repeated) {
    if (!args.is_object()) {
        return std::unexpected(
            arg_failure(spec, arg, "a value was expected for the key, the call carried no JSON object"));
    }
    const auto found = args.find(arg.key);
    const bool optional = arg.kind == ArgKind::optional_text || arg.kind == ArgKind::optional_whole;
    if (found == args.end()) {
        if (optional) return ArgValue{};
        return std::unexpected(arg_failure(spec, arg, "missing required key"));
    }
    const json& value = *found;
    switch (arg.kind) {
        case ArgKind::text:
        case ArgKind::optional_text:
            // The view points into the string held by args: args must outlive the ArgValue.
            if (value.is_string()) return ArgValue{std::string_view(value.get_ref<const std::string&>())};
            if (optional && value.is_null()) return ArgValue{};
            return std::unexpected(invalid_type(spec, arg, value));
        case ArgKind::boolean:
            if (value.is_boolean()) return ArgValue{value.get<bool>()};
            return std::unexpected(invalid_type(spec, arg, value));
        case ArgKind::number:
            if (value.is_number()) return ArgValue{value.get<double>()};
            return std::unexpected(invalid_type(spec, arg, value));
        case ArgKind::whole:
        case ArgKind::optional_whole: {
            if (optional && value.is_null()) return ArgValue{};
            auto n = read_whole(spec, arg, value);
            if (!n) return std::unexpected(std::move(n.error()));
            return ArgValue{*n};
        }
        case ArgKind::change: {
            // The pane's own reader checks the record when its handler runs;
            // here it only has to be there.
            ChangeRecord record{&value, {}};
            // The parsed value has already lost the repeats, so they are brought in from the
            // separate scan.
            if (const auto twice = repeated.find(arg.key); twice != repeated.end()) record.repeated = twice->second;
            return ArgValue{record};
        }
    }
    return std::unexpected(invalid_type(spec, arg, value));
}

}  // namespace

// Entry i of values_ belongs to entry i of specs_, the order read_args fills them in. Key and kind
// must both match: reading an optional_text argument with text() throws, and run turns the
// exception into an error reply.
const ArgValue& Args::at(ArgKey key, ArgKind kind) const {
    for (std::size_t i = 0; i < specs_.size(); ++i) {
        if (specs_[i].key == key.key && specs_[i].kind == kind) return values_.at(i);
    }
    throw std::logic_error(
        fmt::format("command \"{}\" reads \"{}\", which it does not declare of that kind", command_, key.key));
}

std::string_view Args::text(ArgKey key) const { return std::get<std::string_view>(at(key, ArgKind::text)); }
bool Args::boolean(ArgKey key) const { return std::get<bool>(at(key, ArgKind::boolean)); }
double Args::number(ArgKey key) const { return std::get<double>(at(key, ArgKind::number)); }
std::uint64_t Args::whole(ArgKey key) const { return std::get<std::uint64_t>(at(key, ArgKind::whole)); }
const ChangeRecord& Args::change(ArgKey key) const { return std::get<ChangeRecord>(at(key, ArgKind::change)); }

std::optional<std::string_view> Args::optional_text(ArgKey key) const {
    // An empty ArgValue holds no string_view, so get_if gives null and the result is nullopt.
    if (const auto* s = std::get_if<std::string_view>(&at(key, ArgKind::optional_text))) return *s;
    return std::nullopt;
}

std::optional<std::uint64_t> Args::optional_whole(ArgKey key) const {
    if (const auto* n = std::get_if<std::uint64_t>(&at(key, ArgKind::optional_whole))) return *n;
    return std::nullopt;
}

// Reports, by top-level member, the keys given more than once directly inside its object. For
// {"change":{"a":1,"a":2}} the second "a" arrives with two frames open and the outer one's member
// is "change", giving {"change": ["a"]}. Repeats deeper down, or in objects inside an array, are
// not reported.
RepeatedKeys repeated_member_keys(std::string_view args_json) {
    // A JSON value keeps the last of two equal keys: the parse is watched
    // to see them. One frame per open object or array; a key of an object
    // that is the value of a member of the top object is that member's.
    struct Frame {
        bool object = false;
        std::set<std::string, std::less<>> keys;
        std::string member;  // the key read last
    };
    std::vector<Frame> open;
    RepeatedKeys repeated;
    const json::parser_callback_t watch = [&](int, json::parse_event_t event, json& parsed) {
        switch (event) {
            case json::parse_event_t::object_start:
            case json::parse_event_t::array_start:
                open.push_back(Frame{event == json::parse_event_t::object_start, {}, {}});
                break;
            case json::parse_event_t::object_end:
            case json::parse_event_t::array_end:
                if (!open.empty()) open.pop_back();
                break;
            case json::parse_event_t::key: {
                if (open.empty() || !parsed.is_string()) break;
                Frame& frame = open.back();
                const auto& key = parsed.get_ref<const std::string&>();
                const bool again = !frame.keys.insert(key).second;
                // A member given again holds a new value: what the first one
                // repeated no longer counts.
                if (open.size() == 1) repeated.erase(key);
                if (again && open.size() == 2 && open.front().object) {
                    auto& keys = repeated[open.front().member];
                    // A third copy of the key must not list it twice.
                    if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
                }
                // Remembered for the object that may open next as this key's value.
                frame.member = key;
                break;
            }
            case json::parse_event_t::value:
                break;
        }
        return true;
    };
    if (json::parse(args_json, watch, false).is_discarded()) return {};
    return repeated;
}

// Stops at the first argument that fails, in declared order, so the caller gets one error text.
// Keys the command does not declare are ignored.
std::expected<Args, std::string> read_args(const CommandSpec& spec, const json& args, const RepeatedKeys& repeated) {
    std::vector<ArgValue> values;
    values.reserve(spec.args.size());
    for (const ArgSpec& arg : spec.args) {
        auto value = read_one(spec, arg, args, repeated);
        if (!value) return std::unexpected(std::move(value.error()));
        values.push_back(*value);
    }
    return Args(spec.name, spec.args, std::move(values));
}

std::string argument_failure_text(std::string_view command, std::string_view key, std::string_view what) {
    return fmt::format("vobi-window: invalid argument \"{}\" of command \"{}\": {}", key, command, what);
}

std::string unknown_command_text(std::string_view name) {
    // Control bytes are written as escapes: the text travels on as a C
    // string, which a NUL inside the name would cut short.
    std::string shown;
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            shown += fmt::format("\\u{:04x}", byte);
        } else {
            shown += c;
        }
    }
    return fmt::format("vobi-window: command \"{}\" not found", shown);
}

// The handler is not reached unless the state check and every declared argument pass. For a
// command that declares no arguments, even text that is not JSON goes through.
CommandReply Dispatcher::run(const CommandSpec& spec, std::string_view args_json, std::string_view label) {
    if (spec.takes_state && state_ == nullptr) {
        return std::unexpected(
            fmt::format("vobi-window: command \"{}\" needs the state `vobi`, which is not registered", spec.name));
    }
    // Text that is not JSON is treated as the raw bytes of a call without an
    // arguments object: every declared key then fails.
    json args = json::parse(args_json, nullptr, false);
    if (args.is_discarded()) args = json(json::value_t::binary);
    // The scan parses the text a second time, so it is done just for commands that take a change
    // record.
    const bool takes_change = std::ranges::any_of(spec.args, [](const ArgSpec& a) { return a.kind == ArgKind::change; });
    const RepeatedKeys repeated = takes_change ? repeated_member_keys(args_json) : RepeatedKeys{};
    auto read = read_args(spec, args, repeated);
    if (!read) return std::unexpected(std::move(read.error()));
    std::optional<std::string> not_done;
    // state_ is passed as it is: null can reach the handler of a command that does not declare
    // takes_state. not_done points at the local above, so a handler must not keep the context
    // beyond its return.
    const CallContext call{.command = spec.name,
                           .state = state_,
                           .label = label,
                           .host = host_,
                           .background = &runtime_,
                           .not_done = &not_done,
                           .closing = host_.window_closing(label)};
    HandlerResult result;
    try {
        result = spec.handler(call, *read);
    } catch (const std::exception& e) {
        // A handler bug must not take the window down with it.
        result = std::unexpected(fmt::format("vobi-window: command \"{}\" failed: {}", spec.name, e.what()));
    }
    // An error ends the call here, so a reason noted alongside it is not logged.
    if (!result) return std::unexpected(std::move(result.error()));
    // The answer tells the page; the reason goes to the log, once.
    if (not_done && state_ != nullptr) log_command_failure(state_->support, label, spec.name, *not_done);
    return vobi::json::write_compact_json(*result);
}

void note_not_done(const CallContext& call, std::string why) {
    if (call.not_done != nullptr) *call.not_done = std::move(why);
}

void log_command_failure(const std::filesystem::path& support, std::string_view label, std::string_view command,
                         std::string_view text) {
    // A log line ends at its line feed: the text's own breaks must not end it.
    std::string line(text);
    // "no\nfile" is logged as "no file"; bytes from 0x80 up stay, so UTF-8 text survives.
    for (char& c : line) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    }
    append_log_line(support, "window", {{"command", command}, {"failed", line}, {"page", label}});
}

// False means the name is unknown and reply has not been called. True means the command was found,
// also when it failed or its task could not start; the reply carries that outcome. A sync command
// has replied before this returns.
bool Dispatcher::dispatch(std::string_view name, std::string args_json, std::string label, ReplyFn reply) {
    const CommandSpec* spec = find_command(name);
    if (spec == nullptr) return false;
    if (spec->runs == Runs::sync) {
        reply(run(*spec, args_json, label));
        return true;
    }
    // Both the task and the failure branch below need the reply, so it is shared; moving it into
    // the task would leave nothing to answer with if spawn refuses.
    auto shared_reply = std::make_shared<ReplyFn>(std::move(reply));
    // The task owns its arguments and label, since run takes views of them. It also holds this and
    // spec, so the dispatcher and the command's entry must outlive the tasks.
    const bool started = runtime_.spawn([this, spec, args = std::move(args_json), label = std::move(label),
                                         shared_reply] { (*shared_reply)(run(*spec, args, label)); });
    if (!started) {
        (*shared_reply)(
            std::unexpected(fmt::format("vobi-window: command \"{}\" could not start its task", spec->name)));
    }
    return true;
}

}  // namespace vobi::window
