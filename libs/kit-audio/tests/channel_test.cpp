/*
 * Pins down how the channel ends a wait. A receiver sees the end once the senders are gone, a
 * sender learns from send() that the receiver is gone, and a stop token releases a waiting
 * receiver while senders remain. An empty result has several causes, so the tests pair it with
 * closed().
 */
#include "kit-audio/channel.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

namespace ka = kit::audio;
using namespace std::chrono_literals;

TEST(Channel, ClosesWhenTheLastSenderGoes) {
    auto [sender, receiver] = ka::make_channel<int>();
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([copy = sender, t] {
            // The value carries thread and position: 2042 is message 42 of thread 2.
            for (int i = 0; i < 100; ++i) EXPECT_TRUE(copy.send(t * 1000 + i));
        });
    { auto gone = std::move(sender); }
    // The original sender was dropped above; while it lived, the loop below could not end.
    int count = 0;
    std::vector<int> last(4, -1);
    while (auto value = receiver.recv()) {
        const int t = *value / 1000;
        EXPECT_GT(*value % 1000, last[static_cast<std::size_t>(t)]);  // each sender's order is kept
        last[static_cast<std::size_t>(t)] = *value % 1000;
        ++count;
    }
    EXPECT_EQ(count, 400);
    EXPECT_TRUE(receiver.closed());
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
    auto [sender, receiver] = ka::make_channel<int>();
    EXPECT_EQ(receiver.try_recv(), std::nullopt);
    EXPECT_EQ(receiver.recv_for(10ms), std::nullopt);
    EXPECT_FALSE(receiver.closed());
    EXPECT_TRUE(sender.send(1));
    EXPECT_EQ(receiver.try_recv(), 1);
    { auto gone = std::move(receiver); }
    EXPECT_FALSE(sender.send(2));
}

// A receiver blocked while senders remain is released by its stop token
// alone, with or without a time limit; what was queued before still comes.
TEST(Channel, AStopRequestEndsAWaitThatSendersWouldNot) {
    for (const bool timed : {false, true}) {
        auto [sender, receiver] = ka::make_channel<int>();
        std::stop_source stop;
        // Starts with a value, so the empty result must come from the wait.
        std::optional<int> got = 7;
        std::jthread waiter([&, timed] {
            // An hour is far too long for the time limit to be what ends the wait.
            got = timed ? receiver.recv_for(std::chrono::hours(1), stop.get_token()) : receiver.recv(stop.get_token());
        });
        stop.request_stop();
        waiter.join();
        EXPECT_EQ(got, std::nullopt) << timed;
        EXPECT_FALSE(receiver.closed()) << timed;  // the sender is still there

        EXPECT_TRUE(sender.send(3));
        // The stop is already requested, yet a queued value takes precedence over it.
        EXPECT_EQ(timed ? receiver.recv_for(std::chrono::hours(1), stop.get_token()) : receiver.recv(stop.get_token()),
                  3)
            << timed;
    }
}
