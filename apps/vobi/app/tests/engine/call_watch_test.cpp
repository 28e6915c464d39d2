// Call detection: which recording clients are call apps, and the timing of
// starts and ends, through the detector's own thread on a clock the test
// moves (each scenario runs in milliseconds of real time).
#include "vobi-app/engine/call_watch.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "engine_fakes.hpp"

namespace {

using namespace engine_test;
using namespace vobi::app;
using kit::audio::RecordingClient;
using vobi::CallApp;

RecordingClient client(std::string name, std::string key, std::optional<std::string> exe = std::nullopt,
                       std::uint32_t pid = 1000) {
    return RecordingClient{.name = std::move(name), .key = std::move(key), .exe = std::move(exe), .pid = pid};
}

TEST(CallApps, OneEntryPerCallAppUnderItsKnownName) {
    constexpr std::uint32_t own = 4242;
    const std::vector<RecordingClient> clients = {
        client("Vobi", "zoom", std::nullopt, own),  // our own stream, whatever it claims
        client("OBS", "obs"),                       // never a call
        client("ZOOM", "us.zoom.Zoom", "/opt/zoom/zoom"),
        client("Zoom again", "US.ZOOM.ZOOM"),  // the same app, another stream
        client("OBS Studio", "OBS"),           // not the never-a-call key: exact comparison
        client("My Phone", "my-phone", "/usr/bin/my-phone"),
    };
    const std::vector<CallApp> want = {
        {.name = "Zoom", .key = "us.zoom.Zoom", .exe = "/opt/zoom/zoom"},
        {.name = "OBS Studio", .key = "OBS", .exe = std::nullopt},
        {.name = "My Phone", .key = "my-phone", .exe = "/usr/bin/my-phone"},
    };
    EXPECT_EQ(call_apps_of_clients(clients, own), want);
    EXPECT_TRUE(call_apps_of_clients({}, own).empty());
}

// A clock that also keeps the waits the detector asked for.
class WaitClock final : public vobi::Clock {
public:
    void set(double now) {
        const std::lock_guard lock(mutex_);
        now_ = now;
    }
    double clock_now() const override {
        const std::lock_guard lock(mutex_);
        return now_;
    }
    double clock_wall_now() const override { return 1'800'000'000.0; }
    std::optional<std::chrono::duration<double>> clock_until(double deadline) const override {
        const std::lock_guard lock(mutex_);
        waits_.push_back(deadline - now_);
        return std::chrono::duration<double>(deadline - now_);
    }
    std::vector<double> waits() const {
        const std::lock_guard lock(mutex_);
        return waits_;
    }

private:
    mutable std::mutex mutex_;
    double now_ = 0;
    mutable std::vector<double> waits_;
};

struct Scan {
    double at;
    std::vector<RecordingClient> clients;
};

// What a scenario saw: each event with the time of the scan that sent it.
struct Seen {
    bool ended;
    std::string name;
    double at;
    bool operator==(const Seen&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Seen& s) {
    return out << (s.ended ? "ended " : "started ") << s.name << " at " << s.at;
}

// Runs the detector's thread over the scans. The listing stands in for
// `pactl list source-outputs`: at each call it sets the clock to the next
// scan's time, notes the events the scan before sent, and queues one
// wake-up, so the next scan follows at once. After the last scan the event
// stream ends, and with it the thread.
struct Scenario {
    std::vector<Seen> seen;
    std::vector<double> waits;

    explicit Scenario(const std::vector<Scan>& scans) {
        auto clock = std::make_shared<WaitClock>();
        auto [events, receiver] = make_run_channel();
        std::optional<kit::audio::Sender<kit::audio::MicEvent>> wake;
        std::size_t next = 0;
        double last_at = 0;
        const auto collect = [&] {
            while (auto event = receiver.try_recv()) {
                const auto& change = std::get<CallChanged>(*event);
                seen.push_back({change.ended, change.app.name, last_at});
            }
        };
        CallWatchSources sources{
            .list_clients =
                [&] {
                    collect();
                    if (next == scans.size()) return std::vector<RecordingClient>{};
                    const Scan& scan = scans[next++];
                    clock->set(scan.at);
                    last_at = scan.at;
                    if (next == scans.size()) {
                        wake.reset();  // the stream ends after this scan
                    } else {
                        (void)wake->send(kit::audio::MicEvent::source_output);
                    }
                    return scan.clients;
                },
            .start_watcher = [&](kit::audio::Sender<kit::audio::MicEvent> sender)
                -> std::expected<std::shared_ptr<void>, std::string> {
                wake.emplace(std::move(sender));
                return std::make_shared<int>(0);
            },
            .own_pid = 1,
        };
        std::thread detector([&] {
            watch_for_calls(std::move(events), std::make_shared<SharedCallWatch>(), clock, std::move(sources));
        });
        detector.join();
        collect();
        waits = clock->waits();
    }
};

// Scans every `step` seconds from `from` to `to` (both included).
std::vector<Scan> every(double step, double from, double to, const std::vector<RecordingClient>& clients) {
    std::vector<Scan> scans;
    for (double t = from; t <= to + 1e-9; t += step) scans.push_back({t, clients});
    return scans;
}
std::vector<Scan> operator+(std::vector<Scan> a, const std::vector<Scan>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(CallWatch, StartsAfterThreeSecondsAndEndsTwelveSecondsAfterTheFirstMiss) {
    const RecordingClient zoom = client("zoom", "zoom", "/opt/zoom/zoom");
    const RecordingClient zoom_replaced = client("zoom", "zoom", "/opt/zoom-2/zoom");
    const RecordingClient slack = client("Slack", "slack");
    struct Case {
        const char* why;
        std::vector<Scan> scans;
        std::vector<Seen> want;
    };
    const Case cases[] = {
        {"a 2 s blip is never a call", every(1, 0, 2, {zoom}) + every(1, 3, 8, {}), {}},
        {"a steady call starts once, at the first scan 3 s after the first sighting",
         every(1, 0, 20, {zoom}),
         {{false, "Zoom", 3}}},
        {"scans closer together still wait for 3 s", every(0.5, 0, 4, {zoom}), {{false, "Zoom", 3}}},
        {"a 10 s gap stays one call",
         every(1, 0, 5, {zoom}) + every(1, 6, 15, {}) + every(1, 16, 40, {zoom}),
         {{false, "Zoom", 3}}},
        {"a 12 s gap ends it once, 12 s after the first missing scan",
         every(1, 0, 5, {zoom}) + every(1, 6, 30, {}),
         {{false, "Zoom", 3}, {true, "Zoom", 18}}},
        {"an end waits for a scan at least 12 s on",
         every(1, 0, 5, {zoom}) + std::vector<Scan>{{6, {}}, {17.9, {}}, {18.0, {}}},
         {{false, "Zoom", 3}, {true, "Zoom", 18}}},
        {"of two apps the first listed is the call; the other debounces afresh after it",
         every(1, 0, 9, {zoom, slack}) + every(1, 10, 30, {slack}),
         {{false, "Zoom", 3}, {true, "Zoom", 22}, {false, "Slack", 26}}},
        {"a changed executable is another app: the old call ends, the new one debounces",
         every(1, 0, 5, {zoom}) + every(1, 6, 25, {zoom_replaced}),
         {{false, "Zoom", 3}, {true, "Zoom", 18}, {false, "Zoom", 22}}},
        {"the ended app itself needs a fresh 3 s",
         every(1, 0, 5, {zoom}) + every(1, 6, 18, {}) + every(1, 19, 23, {zoom}),
         {{false, "Zoom", 3}, {true, "Zoom", 18}, {false, "Zoom", 22}}},
    };
    for (const Case& c : cases) {
        const Scenario run(c.scans);
        EXPECT_EQ(run.seen, c.want) << c.why;
        // One wait per scan, the last one's finding the stream gone.
        EXPECT_EQ(run.waits.size(), c.scans.size()) << c.why;
    }
}

TEST(CallWatch, WaitsAMinuteWhenIdleAndASecondWhileBusy) {
    const RecordingClient zoom = client("zoom", "zoom");
    const Scenario run(every(1, 0, 1, {}) + every(1, 2, 6, {zoom}) + every(1, 7, 7, {}) + every(1, 8, 21, {}));
    ASSERT_EQ(run.waits.size(), 22u);
    // Idle, then a candidate, then the call, missing, ended: busy as long
    // as the ended app stays the candidate; the first empty scan after
    // the end clears it.
    EXPECT_EQ(run.waits[0], 60.0);
    EXPECT_EQ(run.waits[1], 60.0);
    for (std::size_t i = 2; i <= 19; ++i) EXPECT_EQ(run.waits[i], 1.0) << "scan " << i;  // ends at 19
    EXPECT_EQ(run.waits[20], 60.0);
    EXPECT_EQ(run.waits[21], 60.0);
}

TEST(CallWatch, WithoutTheEventStreamNothingIsEverReported) {
    auto [events, receiver] = make_run_channel();
    bool listed = false;
    CallWatchSources sources{
        .list_clients =
            [&] {
                listed = true;
                return std::vector<RecordingClient>{};
            },
        .start_watcher = [](kit::audio::Sender<kit::audio::MicEvent>)
            -> std::expected<std::shared_ptr<void>, std::string> { return std::unexpected(std::string("no pactl")); },
        .own_pid = 1,
    };
    watch_for_calls(std::move(events), std::make_shared<SharedCallWatch>(), std::make_shared<WaitClock>(),
                    std::move(sources));
    EXPECT_FALSE(listed);
    EXPECT_FALSE(receiver.try_recv().has_value());
}

// A stop ends the detector's wait at once, though the event stream is
// still open and the next scan is a minute away, and lets go of the
// stream's handle (which ends `pactl subscribe`) before the thread ends.
TEST(CallWatch, AStopEndsTheWaitAndTheEventStream) {
    auto [events, receiver] = make_run_channel();
    std::optional<kit::audio::Sender<kit::audio::MicEvent>> wake;
    auto [listed_sender, listed] = kit::audio::make_channel<int>();
    auto stream_gone = std::make_shared<bool>(false);
    CallWatchSources sources{
        .list_clients =
            [&, listed_sender] {
                (void)listed_sender.send(1);
                return std::vector<RecordingClient>{};
            },
        .start_watcher = [&](kit::audio::Sender<kit::audio::MicEvent> sender)
            -> std::expected<std::shared_ptr<void>, std::string> {
            wake.emplace(std::move(sender));  // kept: the stream never ends by itself
            return std::shared_ptr<void>(new int(0), [stream_gone](void* p) {
                *stream_gone = true;
                delete static_cast<int*>(p);
            });
        },
        .own_pid = 1,
    };
    std::jthread detector([&, events = std::move(events)](std::stop_token stop) mutable {
        watch_for_calls(std::move(events), std::make_shared<SharedCallWatch>(), std::make_shared<WaitClock>(),
                        std::move(sources), std::move(stop));
    });
    ASSERT_EQ(listed.recv(), 1);  // the first scan is done; a minute's wait begins
    detector.request_stop();
    detector.join();
    EXPECT_TRUE(*stream_gone);
    EXPECT_FALSE(listed.try_recv().has_value());  // no scan after the stop
}

// The sound server's own tools: `pactl subscribe` wakes the scans and
// `pactl list source-outputs` is the listing, read in the C locale.
TEST_F(EngineState, TheDetectorListensToPactl) {
    ASSERT_EQ(mkfifo((tools.bin() / "subscribe.fifo").c_str(), 0600), 0);
    // Held open for writing so that the relay never sees the stream end.
    int events_in = ::open((tools.bin() / "subscribe.fifo").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(events_in, 0);
    tools.file("source-outputs.txt",
               "Source Output #7\n\tDriver: protocol-native.c\n\tCorked: no\n\tSource: 1\n\tProperties:\n"
               "\t\tapplication.name = \"ZOOM VoiceEngine\"\n\t\tapplication.id = \"us.zoom.Zoom\"\n"
               "\t\tapplication.process.id = \"999999\"\n");
    auto [events, receiver] = make_run_channel();
    auto shared = std::make_shared<SharedCallWatch>();
    std::jthread detector([&, events = std::move(events)]() mutable {
        watch_for_calls(std::move(events), shared, clock, CallWatchSources{});
    });
    // However the test ends, the stream ends and the detector with it.
    struct CloseStream {
        int& fd;
        ~CloseStream() {
            if (fd >= 0) ::close(fd);
        }
    } close_stream{events_in};
    // Each event line wakes one scan; the hand-moved clock makes the
    // second one 3 s after the first.
    const std::string line = "Event 'new' on source-output #7\n";
    // The first scan has made Zoom the candidate (at clock time 0).
    ASSERT_TRUE(eventually([&] {
        const std::lock_guard guard(shared->lock);
        return shared->state.slots.pending.has_value();
    }));
    clock->set(3.0, 1'800'000'003.0);
    ASSERT_EQ(::write(events_in, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    auto event = receiver.recv_for(std::chrono::seconds(15));
    ASSERT_TRUE(event.has_value());
    const auto& started = std::get<CallChanged>(*event);
    EXPECT_FALSE(started.ended);
    EXPECT_EQ(started.app, (CallApp{.name = "Zoom", .key = "us.zoom.Zoom", .exe = std::nullopt}));
    {
        const std::lock_guard guard(shared->lock);
        EXPECT_EQ(shared->state.slots.current, started.app);
    }
    const auto calls = tools.calls();
    EXPECT_EQ(calls.back(), "pactl [subscribe]");
    EXPECT_EQ(calls.front(), "pactl [list] [source-outputs]");
    // The event stream ends (the sound server went): the detector ends at
    // its next wait.
    ::close(std::exchange(events_in, -1));
    detector.join();
}

}  // namespace
