/*
 * Lists microphones on a worker thread, so a caller waits for the lister only while no list is
 * known yet, and then for `first_wait` at most. microphones() sets `wanted_` and wakes
 * refresh_loop(), which stores the new list in `known_`; both sides share these fields under
 * `mutex_`.
 */
#include "vobi-window/sound_sources.hpp"

#include <kit-process/process.hpp>

namespace vobi::window {

SoundSources::SoundSources() : SoundSources(Options{}) {}

SoundSources::SoundSources(Options options) : options_(std::move(options)) {}

SoundSources::~SoundSources() {
    // Stops a tool that is still running, then joins.
    if (refresher_.joinable()) {
        refresher_.request_stop();
        refresher_.join();
    }
}

std::vector<Microphone> SoundSources::microphones() {
    std::unique_lock lock(mutex_);
    wanted_ = true;
    if (!refresher_.joinable()) {
        refresher_ = std::jthread([this](std::stop_token stop) { refresh_loop(std::move(stop)); });
    }
    changed_.notify_all();
    if (!known_) changed_.wait_for(lock, options_.first_wait, [&] { return known_.has_value(); });
    // After a timeout this is an empty list, which looks the same as a machine with no
    // microphones.
    return known_.value_or(std::vector<Microphone>{});
}

void SoundSources::refresh_loop(std::stop_token stop) {
    kit::process::set_thread_name("sound-sources");
    std::unique_lock lock(mutex_);
    while (changed_.wait(lock, stop, [&] { return wanted_; })) {
        wanted_ = false;
        lock.unlock();
        // The mutex is free while the lister runs, so callers get the previous list meanwhile
        // instead of blocking.
        auto list = options_.lister(stop);
        lock.lock();
        // A list cut short by the stop is not a list.
        if (stop.stop_requested()) return;
        known_ = std::move(list);
        changed_.notify_all();
    }
}

}  // namespace vobi::window
