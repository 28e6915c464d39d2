#pragma once
// The microphones as last seen, for commands that run on the GUI thread (the
// calls pane, the welcome status): asking the sound server's tools can take
// seconds, or hang, so a command answers from the last known list and a
// thread of its own asks the tools again in the background.
//
//   SoundSources sources;                    // no thread until first asked
//   auto mics = sources.microphones();       // never waits long
//
// Thread-safe; the refreshing thread is stopped and joined on destruction
// (a tool still running is killed at once).

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "vobi-window/microphones.hpp"

namespace vobi::window {

// How long a command waits for the very first list: the tools usually
// answer in tens of milliseconds, and a page that gets nothing yet asks
// again at its next poll.
inline constexpr std::chrono::milliseconds first_list_wait{300};

class SoundSources {
public:
    using Lister = std::function<std::vector<Microphone>(std::stop_token)>;
    struct Options {
        Lister lister = [](std::stop_token stop) { return mic_names(std::move(stop)); };
        std::chrono::milliseconds first_wait = first_list_wait;
    };

    SoundSources();
    explicit SoundSources(Options options);
    ~SoundSources();
    SoundSources(const SoundSources&) = delete;
    SoundSources& operator=(const SoundSources&) = delete;

    // The last list the tools gave, and a new asking started unless one
    // runs already. Before any list is known, waits for the first one at
    // most `first_wait` and gives an empty list when it is not there yet.
    std::vector<Microphone> microphones();

private:
    void refresh_loop(std::stop_token stop);

    Options options_;
    std::mutex mutex_;
    std::condition_variable_any changed_;
    std::optional<std::vector<Microphone>> known_;  // the last list, once one came
    bool wanted_ = false;                            // a new asking is due
    std::jthread refresher_;                         // "sound-sources", started at the first call
};

}  // namespace vobi::window
