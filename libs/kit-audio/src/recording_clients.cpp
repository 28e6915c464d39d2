/*
 * Asks pactl for the streams recording from the sound server and reduces its text to a list of
 * clients. The text is read line by line into one Block at a time. A block is judged when the next
 * header or the end of the text shows that it is complete, and becomes a client unless it is
 * paused, reads a monitor source, lacks a name or is a known recorder tool. Running the command
 * and parsing are separate, so the parser works on text from anywhere. A failed run gives an empty
 * list, just like a system where nothing records.
 */
#include "kit-audio/recording_clients.hpp"

#include <unistd.h>

#include <array>
#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "kit-process/process.hpp"
#include <kit-text/text.hpp>

namespace kit::audio {
namespace {

namespace kp = kit::process;


// Returns 0 for text that is not a decimal number fitting 32 bits, after one optional plus sign. 0
// stands for an unknown pid, which exe_of turns down.
std::uint32_t parse_pid(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return 0;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return 0;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked after each digit, so the 64-bit value cannot wrap: 4294967296 is refused at its
        // tenth digit.
        if (value > std::numeric_limits<std::uint32_t>::max()) return 0;
    }
    return static_cast<std::uint32_t>(value);
}

std::string_view strip_quotes(std::string_view text) {
    while (text.starts_with('"')) text.remove_prefix(1);
    while (text.ends_with('"')) text.remove_suffix(1);
    return text;
}

// The last path component of a key, or the whole key when that is not a
// plain name.
std::string_view last_component(std::string_view key) {
    std::string_view rest = key;
    while (rest.ends_with('/')) rest.remove_suffix(1);
    const auto slash = rest.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
    // "/usr/bin/rec/" gives "rec", while "/" and "a/.." come back whole, so a non-empty key does
    // not yield an empty name.
    if (last.empty() || last == "." || last == "..") return key;
    return last;
}

std::optional<std::string> exe_of(std::uint32_t pid) {
    if (pid == 0) return std::nullopt;
    const std::string link = fmt::format("/proc/{}/exe", pid);
    std::array<char, 4096> target{};
    const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
    // readlink adds no terminator and cuts long targets silently, so a completely filled buffer
    // counts as failure too.
    if (n < 0 || static_cast<std::size_t>(n) >= target.size()) return std::nullopt;
    return kit::text::lossy_utf8(std::string_view(target.data(), static_cast<std::size_t>(n)));
}

struct Block {
    bool inactive = false;
    bool monitor = false;
    std::uint32_t pid = 0;
    std::optional<std::string> app_name;
    std::optional<std::string> binary;
    std::optional<std::string> app_id;
};

// The key is the first non-empty one of application id, binary and application name. An empty
// string counts as missing, so it falls through to the next choice.
void finish_client_block(const std::optional<Block>& block, std::vector<RecordingClient>& out) {
    if (!block || block->inactive || block->monitor) return;
    const auto present = [](const std::optional<std::string>& s) { return s && !s->empty(); };
    std::string key;
    if (present(block->app_id))
        key = *block->app_id;
    else if (present(block->binary))
        key = *block->binary;
    else if (present(block->app_name))
        key = *block->app_name;
    else
        return;
    // The recorder tools, the system's own track recorders among them.
    if (key == "pacat" || key == "pactl" || key == "parecord" || key == "pw-record") return;
    RecordingClient client;
    // Must run before the key is moved away, because last_component returns a view into it.
    client.name = present(block->app_name) ? *block->app_name : short_app_name(last_component(key));
    client.key = std::move(key);
    client.exe = exe_of(block->pid);
    client.pid = block->pid;
    out.push_back(std::move(client));
}

}  // namespace

// The part before the first underscore loses an .exe ending, then its dotted prefix, the latter
// only if there was an underscore: "org.example.Rec_1" gives "Rec", "tool.exe" gives "tool", and
// "my.app" stays as it is.
std::string short_app_name(std::string_view key) {
    const auto underscore = key.find('_');
    std::string_view stem = key.substr(0, underscore);
    if (stem.size() >= 4 && (stem.ends_with(".exe") || stem.ends_with(".EXE"))) stem.remove_suffix(4);
    if (underscore == std::string_view::npos) return std::string(stem);
    const auto dot = stem.rfind('.');
    return std::string(dot == std::string_view::npos ? stem : stem.substr(dot + 1));
}

std::vector<RecordingClient> parse_recording_clients(std::string_view listing) {
    const std::string text = kit::text::lossy_utf8(listing);
    std::vector<RecordingClient> clients;
    std::optional<Block> block;
    std::size_t begin = 0;
    // The limit is inclusive so that begin may equal the size. Text ending in a newline then gives
    // one last empty line, which matches nothing.
    while (begin <= text.size()) {
        std::size_t end = text.find('\n', begin);
        if (end == std::string::npos) end = text.size();
        std::string_view raw = std::string_view(text).substr(begin, end - begin);
        begin = end + 1;
        if (raw.ends_with('\r')) raw.remove_suffix(1);
        const std::string_view line = kit::text::trim_white_space(raw);
        if (line.starts_with("Source Output #")) {
            finish_client_block(block, clients);
            block.emplace();
            continue;
        }
        // Lines ahead of the first header belong to no stream.
        if (!block) continue;
        if (line.starts_with("Corked:")) {
            block->inactive = kit::text::ascii_iequal(kit::text::trim_white_space(line.substr(7)), "yes");
        } else if (line.starts_with("Source:")) {
            if (line.substr(7).find(".monitor") != std::string_view::npos) block->monitor = true;
        } else if (const auto eq = line.find('='); eq != std::string_view::npos) {
            const std::string_view key = kit::text::trim_white_space(line.substr(0, eq));
            const std::string value(strip_quotes(kit::text::trim_white_space(line.substr(eq + 1))));
            if (key == "application.name") {
                block->app_name = value;
            } else if (key == "application.process.binary") {
                block->binary = value;
            } else if (key == "application.process.id") {
                block->pid = parse_pid(value);
            } else if (key == "application.id" || key == "pipewire.access.portal.app_id") {
                // The first non-empty id of either kind wins; later ones are ignored.
                if (!value.empty() && !block->app_id) block->app_id = value;
            } else if (key == "stream.is-live") {
                // This sets the flag but does not clear it, so a value of "true" cannot revive a
                // corked stream.
                if (value == "false") block->inactive = true;
            }
        }
    }
    // The last block has no header after it to close it.
    finish_client_block(block, clients);
    return clients;
}

std::vector<RecordingClient> list_recording_clients() {
    // The parser matches English labels such as "Corked:", so the locale is fixed to C. The time
    // limit keeps a hanging pactl from holding up the caller for good.
    auto out = kp::run(kp::Command{.program = "pactl",
                                   .args = {"list", "source-outputs"},
                                   .env = {{"LC_ALL", "C"}},
                                   .stdout_mode = kp::Stdio::pipe},
                       {.timeout = std::chrono::seconds(5)});
    if (!out || !out->status.success()) return {};
    return parse_recording_clients(out->out);
}

}  // namespace kit::audio
