#pragma once
// Opening a database file takes locks (the switch to WAL among them) for which
// SQLite does not always wait by itself, so a second process opening the same
// file at that moment fails at once with SQLITE_BUSY. Callers run such steps
// through this loop.

#include <chrono>
#include <thread>

namespace kit::sql {

// Between two tries of a step that met a lock: short beside the time a
// writer holds the lock, long enough not to spin.
inline constexpr std::chrono::milliseconds busy_retry_pause{5};

// Runs `step` again while it fails because another connection holds a lock
// (`r.error().busy()`), for up to `limit`; the last result otherwise.
template <class F>
auto retry_while_busy(F&& step, std::chrono::milliseconds limit) -> decltype(step()) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        auto r = step();
        if (r || !r.error().busy() || std::chrono::steady_clock::now() >= deadline) return r;
        std::this_thread::sleep_for(busy_retry_pause);
    }
}

}  // namespace kit::sql
