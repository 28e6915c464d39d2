/*
 * Asks `pactl` for the capture sources and the default one, then parses the text into named,
 * labelled entries. The parsing functions run no process, so they also work on a listing from
 * elsewhere. Failing to get the listing yields an empty result, while failing to get the default
 * only loses the reordering.
 */
#include "kit-audio/input_sources.hpp"

#include <algorithm>

#include <kit-process/process.hpp>
#include <kit-text/text.hpp>

namespace kit::audio {
namespace {

// The standard output of a pactl run that ended with status 0 in time.
std::optional<std::string> pactl_output(std::vector<std::string> args, std::stop_token stop) {
    kit::process::Command command{.program = "pactl", .args = std::move(args)};
    command.stdout_mode = kit::process::Stdio::pipe;
    auto output = kit::process::run(command, {.timeout = pactl_time_limit, .stop = std::move(stop)});
    if (!output || !output->status.success()) return std::nullopt;
    return kit::text::lossy_utf8(output->out);
}

// "alsa_input.usb-Mic.analog-stereo" becomes "analog stereo"; a name without a dot is used whole.
std::string label_of(std::string_view name) {
    const auto dot = name.rfind('.');
    std::string label(dot == std::string_view::npos ? name : name.substr(dot + 1));
    std::replace(label.begin(), label.end(), '-', ' ');
    std::replace(label.begin(), label.end(), '_', ' ');
    return label;
}

}  // namespace

std::optional<InputSource> parse_input_source_line(std::string_view line) {
    const auto tab = line.find('\t');
    if (tab == std::string_view::npos) return std::nullopt;
    std::string_view field = line.substr(tab + 1);
    // Without a second tab, `find` gives npos and the whole rest of the line is kept.
    field = field.substr(0, field.find('\t'));
    const std::string_view name = kit::text::trim_white_space(field);
    if (name.empty() || name.ends_with(".monitor")) return std::nullopt;
    return InputSource{std::string(name), label_of(name)};
}

std::vector<InputSource> parse_input_sources(std::string_view listing,
                                             const std::optional<std::string>& default_source) {
    std::vector<InputSource> sources;
    std::size_t start = 0;
    while (start < listing.size()) {
        // Clamping npos to the size lets a last line without a newline be parsed too; `start` then
        // passes the end and the loop stops.
        const auto end = std::min(listing.find('\n', start), listing.size());
        std::string_view line = listing.substr(start, end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (auto source = parse_input_source_line(line)) sources.push_back(std::move(*source));
        start = end + 1;
    }
    if (default_source) {
        const auto found = std::find_if(sources.begin(), sources.end(),
                                        [&](const InputSource& s) { return s.name == *default_source; });
        // Rotating just this range keeps the others in order: A, B, C with default C becomes C, A,
        // B. A default that was left out, such as a monitor, is not found and changes nothing.
        if (found != sources.end()) std::rotate(sources.begin(), found, found + 1);
    }
    return sources;
}

std::vector<InputSource> list_input_sources(std::stop_token stop) {
    const auto listing = pactl_output({"list", "short", "sources"}, stop);
    if (!listing) return {};
    std::optional<std::string> default_source;
    if (auto text = pactl_output({"get-default-source"}, stop)) {
        const std::string_view name = kit::text::trim_white_space(*text);
        // Blank output counts as no default.
        if (!name.empty()) default_source = std::string(name);
    }
    return parse_input_sources(*listing, default_source);
}

}  // namespace kit::audio
