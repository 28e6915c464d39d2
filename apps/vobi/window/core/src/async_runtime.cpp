/*
 * Runs each task on a thread of its own and keeps the threads in a list guarded by one mutex.
 * Finished threads are joined at the next spawn, the rest by wait_all, which also closes the
 * runtime to further tasks.
 */
#include "vobi-window/async_runtime.hpp"

#include <pthread.h>

#include <system_error>

namespace vobi::window {

AsyncRuntime::~AsyncRuntime() { wait_all(); }

// The caller holds the mutex. A thread sets its flag under that same mutex, so once the flag reads
// true here the thread no longer needs the lock and the join cannot deadlock.
void AsyncRuntime::join_finished_locked() {
    for (auto it = tasks_.begin(); it != tasks_.end();) {
        if (*it->done) {
            it->thread.join();
            it = tasks_.erase(it);
        } else {
            ++it;
        }
    }
}

bool AsyncRuntime::spawn(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    join_finished_locked();
    auto done = std::make_shared<bool>(false);
    try {
        std::jthread thread([this, done, task = std::move(task)] {
            pthread_setname_np(pthread_self(), "vobi-async");
            task();
            std::lock_guard finished(mutex_);
            *done = true;
        });
        tasks_.push_back(Task{std::move(thread), std::move(done)});
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void AsyncRuntime::wait_all() {
    std::list<Task> running;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        // The threads are joined from a local list after the lock is released, because a finishing
        // task needs the mutex to set its flag.
        running.swap(tasks_);
    }
    for (Task& task : running) task.thread.join();
}

std::size_t AsyncRuntime::size() const {
    std::lock_guard lock(mutex_);
    return tasks_.size();
}

}  // namespace vobi::window
