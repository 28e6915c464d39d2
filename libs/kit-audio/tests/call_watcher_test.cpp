/*
 * Exercises the call watcher against a fake pactl whose output is a file written by the test. The
 * watcher runs on a thread of its own and passes events through a channel, so the tests read the
 * receiver and then look at closed() to see whether the sender has gone. They cover which lines
 * count as events, how the stream may end, and what is left of thread and process afterwards. The
 * fake tools are set up before the watcher starts, because starting it launches pactl.
 */
#include "kit-audio/call_watcher.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "fake_tools.hpp"

namespace ka = kit::audio;
using namespace std::chrono_literals;

namespace {

// Stops when the channel closes or when five seconds pass without an event. The result alone does
// not tell these apart, so callers check closed() afterwards.
std::vector<ka::MicEvent> drain(ka::Receiver<ka::MicEvent>& receiver) {
    std::vector<ka::MicEvent> events;
    while (auto event = receiver.recv_for(5s)) events.push_back(*event);
    return events;
}

}  // namespace

TEST(CallWatcher, LineMatching) {
    using E = ka::MicEvent;
    struct Case {
        const char* line;
        std::optional<E> event;
    };
    // The index may be missing, but the word must be exactly "source" or "source-output" in lower
    // case: "sources" and "sink-input" give no event.
    const Case cases[] = {
        {"Event 'new' on source-output #42", E::source_output},
        {"Event 'remove' on source-output #7 on source #1", E::source_output},
        {"Event 'change' on source #3", E::source},
        {"Event 'change' on source", E::source},
        {"Event 'change' on sink #3", std::nullopt},
        {"Event 'change' on sink-input #3", std::nullopt},
        {"Event 'change' on sources", std::nullopt},
        {"Event 'change' ON SOURCE #1", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ka::mic_event_of_line(c.line), c.event) << c.line;
}

TEST(CallWatcher, SendsOneMessagePerMatchingLineUntilTheStreamEnds) {
    fake::Tools tools;
    tools.install("pactl", fake::pactl_script);
    // Six lines, five events: the sink line is dropped, the carriage return does no harm, and the
    // last line counts without its newline.
    tools.file("pactl-subscribe.out",
               "Event 'new' on source-output #42\r\n"
               "Event 'change' on sink #1\n"
               "Event 'change' on source #3\n"
               "Event 'new' on source-output #43\n"
               "Event 'remove' on source-output #43\n"
               "Event 'change' on source");  // the last line has no newline
    // Lets the fake pactl finish, so the end of its output is what closes the channel. The next
    // test leaves this file out and pactl keeps running.
    tools.file("pactl-subscribe.exit", "");
    auto [sender, receiver] = ka::make_channel<ka::MicEvent>();
    auto watcher = ka::start_call_watcher(std::move(sender));
    ASSERT_TRUE(watcher) << watcher.error();
    using E = ka::MicEvent;
    EXPECT_EQ(drain(receiver),
              (std::vector<E>{E::source_output, E::source, E::source_output, E::source_output, E::source}));
    EXPECT_TRUE(receiver.closed());
    // Exactly one call, with LC_ALL as the test process has it: the watcher does not set a locale.
    EXPECT_EQ(tools.calls(),
              std::vector<std::string>{"pactl [subscribe] LC_ALL=" +
                                       std::string(std::getenv("LC_ALL") ? std::getenv("LC_ALL") : "unset")});
}

TEST(CallWatcher, InvalidUtf8EndsTheWatcher) {
    fake::Tools tools;
    tools.install("pactl", fake::pactl_script);
    // The byte ff cannot occur in UTF-8. The event before it must arrive and the valid line after
    // it must not.
    tools.file("pactl-subscribe.out",
               "Event 'new' on source-output #1\n"
               "Event \xff on source #2\n"
               "Event 'new' on source-output #3\n");
    auto [sender, receiver] = ka::make_channel<ka::MicEvent>();
    auto watcher = ka::start_call_watcher(std::move(sender));
    ASSERT_TRUE(watcher);
    EXPECT_EQ(drain(receiver), std::vector<ka::MicEvent>{ka::MicEvent::source_output});
    EXPECT_TRUE(receiver.closed());  // ended although pactl still runs
}

TEST(CallWatcher, DroppingTheHandleKillsAndReapsPactl) {
    fake::Tools tools;
    tools.install("pactl", fake::pactl_script);
    tools.file("pactl-subscribe.out", "Event 'new' on source-output #1\n");
    auto [sender, receiver] = ka::make_channel<ka::MicEvent>();
    std::optional<ka::CallWatcher> watcher;
    {
        auto started = ka::start_call_watcher(std::move(sender));
        ASSERT_TRUE(started);
        // The handle is moved out and the emptied one destroyed at the end of this scope. The
        // checks below show that this leaves the thread and pactl running.
        watcher.emplace(std::move(*started));
    }
    // The event and the pid file prove that pactl is up, so finding it gone later means something.
    ASSERT_EQ(receiver.recv_for(5s), ka::MicEvent::source_output);
    ASSERT_TRUE(fake::eventually([&] { return tools.pid("pactl-subscribe").has_value(); }));
    const int pid = *tools.pid("pactl-subscribe");
    EXPECT_FALSE(fake::process_gone(pid));
    EXPECT_EQ(fake::count_threads("kit-calls-linux"), 1);
    // Destroying the handle must wait for both thread and process, so the checks after it do not
    // poll.
    watcher.reset();
    EXPECT_EQ(fake::count_threads("kit-calls-linux"), 0);
    EXPECT_TRUE(fake::process_gone(pid));
    EXPECT_EQ(receiver.recv_for(1s), std::nullopt);
    EXPECT_TRUE(receiver.closed());
}

TEST(CallWatcher, AGoneReceiverEndsTheThread) {
    fake::Tools tools;
    tools.install("pactl", fake::pactl_script);
    std::string many;
    // Enough lines that the watcher is likely to be still sending when the receiver goes.
    for (int i = 0; i < 2000; ++i) many += "Event 'change' on source #1\n";
    tools.file("pactl-subscribe.out", many);
    auto [sender, receiver] = ka::make_channel<ka::MicEvent>();
    auto watcher = ka::start_call_watcher(std::move(sender));
    ASSERT_TRUE(watcher);
    { auto gone = std::move(receiver); }
    // Nothing hangs or crashes; the handle still cleans up.
}

TEST(CallWatcher, MissingPactlIsAnError) {
    // No pactl is installed here, so the start itself must fail.
    fake::Tools tools;
    auto [sender, receiver] = ka::make_channel<ka::MicEvent>();
    auto watcher = ka::start_call_watcher(std::move(sender));
    ASSERT_FALSE(watcher);
    EXPECT_EQ(watcher.error(), "pactl subscribe: cannot start pactl: No such file or directory");
    // The sender was moved into the failed call, which must let go of it.
    EXPECT_TRUE(receiver.closed());
}
