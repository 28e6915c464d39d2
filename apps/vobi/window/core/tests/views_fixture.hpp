#pragma once
// What the window core's tests build their inputs from: the English words, a
// view's compact text to compare byte for byte, a transcript turn, a meeting,
// a clock that stands still, the host of the commands, a command run through
// the dispatcher, and a window state on a folder of its own read in UTC.

#include <time.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json_fwd.hpp>
#include <testkit/testkit.hpp>

#include <kit-words/words.hpp>
#include <vobi-core/records/json_write.hpp>
#include <vobi-core/records/meeting.hpp>
#include <vobi-core/records/small_utils.hpp>
#include <vobi-core/records/time_text.hpp>
#include <vobi-core/records/turns.hpp>

#include "people_fixture.hpp"
#include "vobi-window/async_runtime.hpp"
#include "vobi-window/dispatcher.hpp"
#include "vobi-window/state.hpp"
#include "vobi-window/window_host.hpp"

namespace views_fixture {

inline const kit::words::Words& english() {
    static const kit::words::Words words = kit::words::load_words(kit::words::kProductSet, "en");
    return words;
}

inline std::string text_of(const nlohmann::ordered_json& view) { return vobi::json::write_compact_json(view); }

// A turn of `length` seconds from `at`, without word times.
inline vobi::Turn turn(std::string speaker, double at, std::string text, double length = 2) {
    vobi::Turn t;
    t.speaker = std::move(speaker);
    t.start = at;
    t.end = at + length;
    t.text = std::move(text);
    return t;
}

// Tuesday 5 March 2024, 15:07 UTC.
inline constexpr double tuesday = 1709651220;

// The few fields every meeting record has; a test adds the rest.
struct MeetingShape {
    std::string id = "m1";
    vobi::MeetingStatus status = vobi::MeetingStatus::ready;
    double start = tuesday;
    std::optional<double> seconds = std::nullopt;  // how long it lasted; no end when none
    std::string app = "Zoom";
};

inline vobi::Meeting meeting(MeetingShape shape = {}) {
    vobi::Meeting m;
    m.id = std::move(shape.id);
    m.app = std::move(shape.app);
    m.status = shape.status;
    m.started_at = vobi::time_from_seconds(shape.start);
    if (shape.seconds) m.ended_at = vobi::time_from_seconds(shape.start + *shape.seconds);
    return m;
}

// Reads `now`, wall and monotonic alike, and never waits.
class FixedClock final : public vobi::Clock {
public:
    explicit FixedClock(double now) : now_(now) {}
    double clock_now() const override { return now_; }
    double clock_wall_now() const override { return now_; }
    std::optional<std::chrono::duration<double>> clock_until(double) const override { return std::nullopt; }

private:
    double now_;
};

// A host without windows that remembers what the commands asked of it; a
// print request is taken while `takes_print` holds.
class RecordingHost final : public vobi::window::WindowHost {
public:
    void fit(std::string_view label, double height) override { fits.emplace_back(label, height); }
    void open_window(const vobi::window::WindowPage& page) override { opened.push_back(page); }
    bool print_page(std::string_view label, std::string_view file_name = {}) override {
        printed.emplace_back(label);
        offered.emplace_back(file_name);
        return takes_print;
    }
    std::vector<std::pair<std::string, double>> fits;
    std::vector<vobi::window::WindowPage> opened;
    std::vector<std::string> printed;
    std::vector<std::string> offered;  // the file names offered for a PDF
    bool takes_print = true;
};

// A command as the page `label` sends it, through the dispatcher: its reply
// once every task it started has ended.
inline vobi::window::CommandReply dispatched(const vobi::window::Vobi& state, vobi::window::WindowHost& host,
                                             std::string_view name, std::string args, std::string label) {
    vobi::window::AsyncRuntime runtime;
    vobi::window::Dispatcher dispatcher(&state, host, runtime);
    std::optional<vobi::window::CommandReply> got;
    EXPECT_TRUE(dispatcher.dispatch(name, std::move(args), std::move(label), [&](vobi::window::CommandReply reply) {
        got = std::move(reply);
    })) << name;
    runtime.wait_all();
    EXPECT_TRUE(got.has_value()) << name << ": no reply";
    return got.value_or(std::unexpected("no reply"));
}

// A window state on a support folder of its own, with the English words and
// a 12-hour clock; dates are shown in local time, and the tests read them in
// UTC.
class StateInUtc : public testing::Test {
protected:
    testkit::ScopedEnv env;
    people_fixture::Folder folder;
    vobi::window::Vobi state;

    void SetUp() override {
        env.set("TZ", "UTC");
        ::tzset();
        state.support = folder.support();
        state.words = english();
        state.hour24 = false;
    }
    void TearDown() override { ::tzset(); }
};

}  // namespace views_fixture
