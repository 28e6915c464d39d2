#pragma once
// A worker's pause that a stop ends at once, for threads that wait long
// between rounds (hours between update checks) yet must be joined promptly.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace kit::process {

// Sleeps for `length`; false when `stop` was requested (before or during).
inline bool sleep_unless_stopped(const std::stop_token& stop, std::chrono::nanoseconds length) {
    std::mutex lock;
    std::condition_variable_any woken;
    std::unique_lock guard(lock);
    (void)woken.wait_for(guard, stop, length, [] { return false; });
    return !stop.stop_requested();
}

}  // namespace kit::process
