#pragma once
// An unbounded channel: many senders, one receiver. The receiver sees the
// channel closed once every sender is gone and the queue is drained; a send
// fails once the receiver is gone. A wait may also end on a stop token, so
// a thread blocked on its channel can be stopped and joined while other
// threads still hold senders.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace kit::audio {

namespace detail {
template <typename T>
struct ChannelState {
    std::mutex lock;
    std::condition_variable_any ready;
    std::deque<T> queue;
    std::size_t senders = 0;
    bool receiver = true;
};
}  // namespace detail

template <typename T>
class Sender {
public:
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {
        const std::lock_guard guard(state_->lock);
        ++state_->senders;
    }
    Sender(const Sender& other) : Sender(other.state_) {}
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() {
        if (!state_) return;
        const std::lock_guard guard(state_->lock);
        if (--state_->senders == 0) state_->ready.notify_all();
    }

    // False when the receiver is gone. Never waits.
    bool send(T value) const {
        const std::lock_guard guard(state_->lock);
        if (!state_->receiver) return false;
        state_->queue.push_back(std::move(value));
        state_->ready.notify_one();
        return true;
    }

private:
    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
class Receiver {
public:
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() {
        if (!state_) return;
        const std::lock_guard guard(state_->lock);
        state_->receiver = false;
        state_->queue.clear();
    }

    // The next value; nullopt once the channel is closed and empty.
    std::optional<T> recv() {
        std::unique_lock guard(state_->lock);
        state_->ready.wait(guard, [&] { return !state_->queue.empty() || state_->senders == 0; });
        return pop_locked();
    }

    // Like recv, but gives up after `timeout` (nullopt then too; `closed`
    // tells the two apart).
    std::optional<T> recv_for(std::chrono::milliseconds timeout) {
        std::unique_lock guard(state_->lock);
        state_->ready.wait_for(guard, timeout, [&] { return !state_->queue.empty() || state_->senders == 0; });
        return pop_locked();
    }

    // Like recv and recv_for, but the wait also ends once `stop` is
    // requested (nullopt then, unless something is queued).
    std::optional<T> recv(std::stop_token stop) {
        std::unique_lock guard(state_->lock);
        state_->ready.wait(guard, stop, [&] { return !state_->queue.empty() || state_->senders == 0; });
        return pop_locked();
    }
    std::optional<T> recv_for(std::chrono::milliseconds timeout, std::stop_token stop) {
        std::unique_lock guard(state_->lock);
        state_->ready.wait_for(guard, stop, timeout, [&] { return !state_->queue.empty() || state_->senders == 0; });
        return pop_locked();
    }

    std::optional<T> try_recv() {
        const std::lock_guard guard(state_->lock);
        return pop_locked();
    }

    // Every sender is gone and nothing is queued.
    bool closed() const {
        const std::lock_guard guard(state_->lock);
        return state_->senders == 0 && state_->queue.empty();
    }

private:
    std::optional<T> pop_locked() {
        if (state_->queue.empty()) return std::nullopt;
        T value = std::move(state_->queue.front());
        state_->queue.pop_front();
        return value;
    }
    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
    auto state = std::make_shared<detail::ChannelState<T>>();
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace kit::audio
