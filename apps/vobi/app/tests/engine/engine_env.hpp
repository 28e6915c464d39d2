#pragma once
// Shared by the engine tests: environment variables set for one test, and a
// control-socket server on its own thread whose requests a test waits for.

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "vobi-app/engine/control_socket.hpp"

#include <testkit/testkit.hpp>

namespace engine_test {

using Env = testkit::ScopedEnv;

// Runs serve_control_socket on a thread; "quit" ends it, as the run loop
// ends on a quit, and so does a stop of `stop`, as at the engine's
// shutdown. Every request is kept in arrival order.
class Server {
public:
    explicit Server(vobi::app::ControlListener listener, std::stop_source stop = {})
        : path_(listener.path()), thread_([this, l = std::move(listener), token = stop.get_token()]() mutable {
              vobi::app::serve_control_socket(
                  std::move(l),
                  [this](vobi::app::ControlRequest r) {
                      std::lock_guard lock(mutex_);
                      got_.push_back(r);
                      changed_.notify_all();
                      return r != vobi::app::ControlRequest::quit;
                  },
                  std::move(token));
              std::lock_guard lock(mutex_);
              ended_ = true;
              changed_.notify_all();
          }) {}
    ~Server() {
        if (!ended()) vobi::app::send_control_command_to(path_, "quit");
        thread_.join();
    }

    // The next request, or none when none came within the time-out (a
    // bound that only a broken server reaches).
    std::optional<vobi::app::ControlRequest> next(std::chrono::seconds timeout = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, timeout, [&] { return !got_.empty(); })) return std::nullopt;
        const auto r = got_.front();
        got_.pop_front();
        return r;
    }
    bool wait_ended(std::chrono::seconds timeout = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return ended_; });
    }
    bool ended() {
        std::lock_guard lock(mutex_);
        return ended_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<vobi::app::ControlRequest> got_;
    bool ended_ = false;
    std::filesystem::path path_;
    std::thread thread_;
};

}  // namespace engine_test
