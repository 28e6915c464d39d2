#pragma once
// The runtime of the asynchronous commands: one named thread per task, kept
// in a registry so that exit waits for every running task instead of tearing
// it down mid-write (an engine child rewriting notes, a share being written).

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace vobi::window {

class AsyncRuntime {
public:
    AsyncRuntime() = default;
    ~AsyncRuntime();  // waits for every task
    AsyncRuntime(const AsyncRuntime&) = delete;
    AsyncRuntime& operator=(const AsyncRuntime&) = delete;

    // Starts `task` on a thread of its own. Tasks that have ended are joined
    // here, so the registry holds only running ones. False when the thread
    // could not be started (the task then did not run) or after wait_all.
    bool spawn(std::function<void()> task);

    // Joins every task; later spawns are refused.
    void wait_all();

    // Tasks started and not yet joined.
    std::size_t size() const;

private:
    struct Task {
        std::jthread thread;
        std::shared_ptr<bool> done;  // written under mutex_
    };
    void join_finished_locked();

    mutable std::mutex mutex_;
    std::list<Task> tasks_;
    bool closed_ = false;
};

}  // namespace vobi::window
