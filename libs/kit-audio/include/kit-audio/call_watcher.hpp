#pragma once
// Noticing that some application starts or stops recording a microphone:
// `pactl subscribe` is read on a thread named "kit-calls-linux", and every
// event line about a recording stream or a capture device becomes a message.
// The watcher only says that something changed; `list_recording_clients`
// tells what is recording now.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "kit-audio/channel.hpp"

namespace kit::audio {

enum class MicEvent {
    source_output,  // a line about a source output (a recording stream)
    source,         // a line about a source (a capture device)
};

// The event one line of `pactl subscribe` stands for, if any.
std::optional<MicEvent> mic_event_of_line(std::string_view line);

// Keeps the watcher running. Going away kills and reaps `pactl subscribe`,
// closes its pipe and ends the thread.
class CallWatcher {
public:
    CallWatcher(CallWatcher&&) noexcept;
    CallWatcher& operator=(CallWatcher&&) noexcept;
    ~CallWatcher();

private:
    struct State;
    friend std::expected<CallWatcher, std::string> start_call_watcher(Sender<MicEvent>);
    explicit CallWatcher(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// Starts `pactl subscribe` and the watcher thread, which sends one message per
// matching line. The receiver sees the channel closed once the stream ends
// (the tool exited, a read failed, a line was not UTF-8) and no other sender
// is left. Errors begin with "pactl subscribe: ", or are
// "pactl subscribe stdout unavailable", or begin with "spawn kit-calls-linux: ".
std::expected<CallWatcher, std::string> start_call_watcher(Sender<MicEvent> sender);

}  // namespace kit::audio
