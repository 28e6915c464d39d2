/*
 * Lists the microphones a user can choose from, trying three sources in turn and taking the first
 * that gives something. The audio library comes first, then the source list of pactl with the
 * default moved to the front, and last the single default source that wpctl describes. The tools'
 * text output is read by two parsers that do no input or output of their own. A tool that fails
 * counts as having said nothing, so the worst outcome is an empty list.
 */
#include "vobi-window/microphones.hpp"

#include <algorithm>

#include <kit-audio/input_sources.hpp>
#include <kit-process/process.hpp>
#include <kit-text/text.hpp>

namespace vobi::window {
namespace {

// The output of a tool that ended with status 0; the tools answer at once,
// so a tool hanging longer than this is taken as giving nothing.
constexpr std::chrono::milliseconds tool_time_limit{3000};

std::optional<std::string> tool_output(std::string program, std::vector<std::string> args, std::stop_token stop) {
    kit::process::Command command{.program = std::move(program), .args = std::move(args)};
    command.stdout_mode = kit::process::Stdio::pipe;
    auto output = kit::process::run(command, {.timeout = tool_time_limit, .stop = std::move(stop)});
    if (!output || !output->status.success()) return std::nullopt;
    return kit::text::lossy_utf8(output->out);
}

// The lines are views into the text. A final newline adds no empty line, and a last line without
// one is still taken.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = std::min(text.find('\n', start), text.size());
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

bool contains_monitor(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; });
    return lower.find("monitor") != std::string::npos;
}

std::string_view trimmed(std::string_view text) { return kit::text::trim_white_space(text); }

}  // namespace

std::vector<Microphone> parse_pactl_source_list(std::string_view text,
                                                const std::optional<std::string>& default_source) {
    struct Entry {
        std::optional<std::string> name;
        std::optional<std::string> description;
    };
    std::vector<Microphone> list;
    std::optional<Entry> entry;
    // Adds the source read so far, unless it has no name or is a monitor, which records what a
    // device plays. A missing description is replaced by the name, but one that is present and
    // empty drops the source.
    const auto finish = [&] {
        if (!entry || !entry->name || entry->name->ends_with(".monitor")) return;
        if (!entry->description) {
            if (!entry->name->empty()) list.push_back({*entry->name, *entry->name});
        } else if (!entry->description->empty()) {
            list.push_back({*entry->name, *entry->description});
        }
    };
    for (const std::string_view raw : lines_of(text)) {
        const std::string_view line = trimmed(raw);
        if (line.starts_with("Source #")) {
            finish();
            entry = Entry{};
        } else if (entry && line.starts_with("Name:")) {
            entry->name = std::string(trimmed(line.substr(5)));
        } else if (entry && line.starts_with("Description:")) {
            entry->description = std::string(trimmed(line.substr(12)));
        }
    }
    // A source is added when the next header appears; the last one has none after it and needs
    // this call.
    finish();
    if (default_source) {
        const auto found =
            std::find_if(list.begin(), list.end(), [&](const Microphone& m) { return m.name == *default_source; });
        // Moves the default to the front and keeps the order of the rest: A, B, C with C as
        // default becomes C, A, B.
        if (found != list.end()) std::rotate(list.begin(), found, found + 1);
    }
    return list;
}

std::optional<std::string> parse_wpctl_description(std::string_view text) {
    const auto lines = lines_of(text);
    // The keys are tried in order of preference over the whole text, so a node.description near
    // the end still wins over a node.nick above it. A line such as * node.nick = "Desk Mic" gives
    // Desk Mic.
    for (const std::string_view key : {"node.description", "node.nick", "media.name"}) {
        for (const std::string_view raw : lines) {
            std::string_view line = trimmed(raw);
            while (!line.empty() && line.front() == '*') line = trimmed(line.substr(1));
            if (!line.starts_with(key)) continue;
            const auto equals = line.find('=', key.size());
            if (equals == std::string_view::npos) continue;
            std::string_view value = trimmed(line.substr(equals + 1));
            while (value.starts_with('"')) value.remove_prefix(1);
            while (value.ends_with('"')) value.remove_suffix(1);
            value = trimmed(value);
            // An empty value or one naming a monitor does not end the search; later lines and then
            // the next key are still tried.
            if (!value.empty() && !contains_monitor(value)) return std::string(value);
        }
    }
    return std::nullopt;
}

std::vector<Microphone> mic_names(std::stop_token stop) {
    std::vector<Microphone> list;
    for (auto& source : kit::audio::list_input_sources(stop)) {
        list.push_back({std::move(source.name), std::move(source.label)});
    }
    if (!list.empty()) return list;

    std::optional<std::string> default_source;
    // The default's name affects the order alone, so the list is still read when this call gives
    // nothing.
    if (auto text = tool_output("pactl", {"get-default-source"}, stop)) {
        const std::string_view name = trimmed(*text);
        if (!name.empty() && !name.ends_with(".monitor")) default_source = std::string(name);
    }
    if (auto text = tool_output("pactl", {"list", "sources"}, stop)) {
        list = parse_pactl_source_list(*text, default_source);
        if (!list.empty()) return list;
    }
    if (auto text = tool_output("wpctl", {"inspect", "@DEFAULT_AUDIO_SOURCE@"}, stop)) {
        // wpctl tells of one source here, so the list has a single entry under the fixed name
        // "default", with the description as its label.
        if (auto description = parse_wpctl_description(*text)) return {{"default", std::move(*description)}};
    }
    return {};
}

}  // namespace vobi::window
