/*
 * Runs `pactl subscribe` as a child process and turns its output into microphone events. A thread
 * of its own reads the pipe, cuts the bytes into lines and passes the events it recognises to the
 * sender. The watcher's State holds the child, the wakeup and the thread, and destroying it ends
 * them in that order.
 */
#include "kit-audio/call_watcher.hpp"

#include <signal.h>

#include <array>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "kit-process/process.hpp"
#include <kit-text/text.hpp>

namespace kit::audio {
namespace {

namespace kp = kit::process;

// Lines longer than this are skipped rather than held in memory.
constexpr std::size_t longest_line = 64 * 1024;

// Returns false when the watcher must end.
bool handle_line(std::string_view line, const Sender<MicEvent>& sender) {
    // False comes from text that is not valid UTF-8 or from a send that reports failure. A line
    // that names no event is passed over and reading goes on.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!kit::text::valid_utf8(line)) return false;
    if (auto event = mic_event_of_line(line)) return sender.send(*event);
    return true;
}

// A read may end in the middle of a line, so `line` carries the unfinished part into the next
// chunk.
void watch_pactl_events(kp::Pipe output, Sender<MicEvent> sender, const kp::Wakeup& wake) {
    std::array<std::byte, 8192> buffer{};
    std::string line;
    bool skipping = false;  // inside a line that grew too long
    while (true) {
        auto n = output.read_until_woken(buffer, wake);
        if (!n || *n == 0) break;
        const std::string_view chunk(reinterpret_cast<const char*>(buffer.data()), *n);
        std::size_t begin = 0;
        bool go_on = true;
        while (go_on && begin < chunk.size()) {
            const std::size_t newline = chunk.find('\n', begin);
            const std::size_t end = newline == std::string_view::npos ? chunk.size() : newline;
            if (!skipping) line.append(chunk.substr(begin, end - begin));
            // The length is checked after appending, so `line` can briefly exceed the limit by up
            // to one 8192-byte chunk. From here on the rest of that line is ignored until its
            // newline clears `skipping`.
            if (line.size() > longest_line) {
                line.clear();
                skipping = true;
            }
            if (newline == std::string_view::npos) break;
            if (!skipping) go_on = handle_line(line, sender);
            line.clear();
            skipping = false;
            begin = newline + 1;
        }
        if (!go_on) return;
    }
    // A last line without its newline still counts.
    if (!line.empty() && !skipping && !wake.signalled()) (void)handle_line(line, sender);
}

}  // namespace

// "Event 'new' on source-output #42" gives source_output, "Event 'change' on source #3" gives
// source, and a line about a sink gives nothing. The space after "on source " keeps the second
// test from matching source outputs.
std::optional<MicEvent> mic_event_of_line(std::string_view line) {
    if (line.find("on source-output") != std::string_view::npos) return MicEvent::source_output;
    if (line.find("on source ") != std::string_view::npos || line.ends_with("on source")) return MicEvent::source;
    return std::nullopt;
}

struct CallWatcher::State {
    std::optional<kp::Child> child;
    std::optional<kp::Wakeup> wake;
    std::jthread thread;

    // The wakeup comes first, so that a half-read last line is not reported once the kill closes
    // the pipe. The join comes last because the reader has to be released before it can be waited
    // for.
    ~State() {
        if (wake) wake->signal();
        if (child) {
            (void)child->kill(SIGKILL);
            (void)child->wait();
        }
        if (thread.joinable()) thread.join();
    }
};

CallWatcher::CallWatcher(std::unique_ptr<State> state) : state_(std::move(state)) {}
CallWatcher::CallWatcher(CallWatcher&&) noexcept = default;
// Replacing a running watcher destroys its old State, which stops the old child and joins its
// thread.
CallWatcher& CallWatcher::operator=(CallWatcher&&) noexcept = default;
CallWatcher::~CallWatcher() = default;

std::expected<CallWatcher, std::string> start_call_watcher(Sender<MicEvent> sender) {
    // Never one left behind per crash: it dies with the thread that
    // watches calls.
    auto child = kp::spawn(kp::Command{
        .program = "pactl", .args = {"subscribe"}, .stdout_mode = kp::Stdio::pipe, .parent_death_signal = SIGKILL});
    if (!child) {
        std::string_view text = child.error().message;
        if (text.starts_with("kit-process: ")) text.remove_prefix(13);
        return std::unexpected(fmt::format("pactl subscribe: {}", text));
    }
    auto output = child->take_stdout();
    if (!output) return std::unexpected(std::string("pactl subscribe stdout unavailable"));
    auto wake = kp::Wakeup::create();
    if (!wake) return std::unexpected(fmt::format("spawn kit-calls-linux: {}", wake.error().message));
    auto state = std::make_unique<CallWatcher::State>();
    try {
        // The thread takes the pipe and the sender with it and keeps its own copy of the wakeup,
        // so the original can move into State below.
        state->thread = std::jthread([out = std::move(*output), sender = std::move(sender), wake = *wake]() mutable {
            kp::set_thread_name("kit-calls-linux");
            watch_pactl_events(std::move(out), std::move(sender), wake);
        });
    } catch (const std::system_error& e) {
        // The child (and its pipe) go away here: killed and reaped.
        return std::unexpected(fmt::format("spawn kit-calls-linux: {}", e.what()));
    }
    state->child = std::move(*child);
    state->wake = std::move(*wake);
    return CallWatcher(std::move(state));
}

}  // namespace kit::audio
