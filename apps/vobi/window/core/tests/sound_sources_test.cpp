// The microphones the GUI-thread commands show: answered from the last list
// while the sound server's tools (stand-ins first on PATH) are asked again in
// the background, so a tool that hangs never holds a command.
#include <gtest/gtest.h>
#include <testkit/testkit.hpp>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <condition_variable>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "stand_ins.hpp"
#include "vobi-window/sound_sources.hpp"
#include "vobi-window/state.hpp"
#include "vobi-window/views.hpp"

using namespace vobi::window;
using namespace std::chrono_literals;

namespace {

using Mics = std::vector<Microphone>;

// A sound server whose tools never answer: each notes its process id in
// "<tool>.ran" beside itself and sleeps half a minute.
constexpr const char* hanging_tool = "#!/bin/sh\necho $$ >> \"$0.ran\"\nexec /bin/sleep 30\n";

struct SoundTools {
    stand_in::Tools tools;
    testkit::ScopedEnv env;
    SoundTools() {
        env.set("PATH", tools.path());
        for (const char* tool : {"pactl", "wpctl"}) tools.answer(tool, "", 1);
    }
    void hang(const std::string& name) const {
        testkit::write_file(tools.bin() / name, hanging_tool);
        ::chmod((tools.bin() / name).c_str(), 0755);
    }
    // The process ids of the hanging tools started so far.
    std::vector<pid_t> ran() const {
        std::vector<pid_t> pids;
        for (const char* tool : {"pactl", "wpctl"}) {
            const auto log = tools.bin() / (std::string(tool) + ".ran");
            if (!std::filesystem::exists(log)) continue;
            std::istringstream lines(testkit::read_file(log));
            for (pid_t pid = 0; lines >> pid;) pids.push_back(pid);
        }
        return pids;
    }
};

// Counts the background askings and lets a test wait for them.
struct Askings {
    std::mutex mutex;
    std::condition_variable changed;
    int started = 0;
    int finished = 0;
    SoundSources::Lister lister() {
        return [this](std::stop_token stop) {
            note(started);
            auto list = mic_names(std::move(stop));
            note(finished);
            return list;
        };
    }
    void note(int& count) {
        const std::lock_guard lock(mutex);
        ++count;
        changed.notify_all();
    }
    int begun() {
        const std::lock_guard lock(mutex);
        return started;
    }
    int done() {
        const std::lock_guard lock(mutex);
        return finished;
    }
    bool wait_until(const int& count, int n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 20s, [&] { return count >= n; });
    }
    // What `sources` answers once asking number `k` has been stored. The
    // cache stores a list after the lister returns, so the sign that it is
    // stored is the next asking beginning.
    std::optional<Mics> once_stored(SoundSources& sources, int k) {
        sources.microphones();  // asks again unless an asking is wanted already
        if (!wait_until(finished, k)) return std::nullopt;
        sources.microphones();
        if (!wait_until(started, k + 1)) return std::nullopt;
        return sources.microphones();
    }
};

TEST(SoundSources, HangingToolsHoldNoCommand) {
    SoundTools sound;
    sound.hang("pactl");
    sound.hang("wpctl");
    testkit::TempDir support;
    auto state = std::make_unique<Vobi>();
    state->support = support.path();
    state->words = kit::words::load_words(kit::words::kProductSet, "en");
    // The state's own sources, with the askings counted.
    Askings askings;
    state->sound_sources = std::make_shared<SoundSources>(SoundSources::Options{.lister = askings.lister()});

    const auto begun = std::chrono::steady_clock::now();
    const auto welcome = build_welcome_status(*state);
    const auto pane = build_calls_pane(*state);
    const auto again = build_welcome_status(*state);
    // Every command answered while the asking it began was still held by the
    // tools, which give up only after their time limits, one after another.
    EXPECT_EQ(askings.done(), 0);
    EXPECT_GE(askings.begun(), 1);
    // A hung tool used to hold each command for its whole time limit, per
    // tool; the bound only tells such a hang.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 30s);
    EXPECT_EQ(welcome["mic_name"], nullptr);
    EXPECT_EQ(welcome["labels"]["mic_badge"], "NO MICROPHONE");
    EXPECT_EQ(again["mic_name"], nullptr);
    EXPECT_EQ(pane["microphones"], nlohmann::ordered_json::parse(R"([{"key":null,"title":"System default"}])"));

    // Closing ends the tool still running instead of waiting it out: waiting
    // would start each tool left in the asking. One begun just as closing
    // began may note itself late.
    const auto before = sound.ran().size();
    state.reset();
    const auto ran = sound.ran();
    EXPECT_LE(ran.size(), before + 1);
    for (const pid_t pid : ran) EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH) << pid << " is still running";
}

TEST(SoundSources, AnswersTheLastListAndAsksAgainBehind) {
    SoundTools sound;
    sound.tools.answer("pactl", "0\talsa_input.usb-Mic\tmodule\n", 0, "", "list_short_sources");
    Askings askings;
    SoundSources sources({.lister = askings.lister(), .first_wait = 20s});

    // The first list is waited for.
    EXPECT_EQ(sources.microphones(), (Mics{{"alsa_input.usb-Mic", "usb Mic"}}));

    // The sound server changes: the next answer is still the list last seen,
    // and the asking it started brings the new one.
    sound.tools.answer("pactl", "0\talsa_input.pci.Built-in\tmodule\n", 0, "", "list_short_sources");
    EXPECT_EQ(sources.microphones(), (Mics{{"alsa_input.usb-Mic", "usb Mic"}}));
    EXPECT_EQ(askings.once_stored(sources, 2), (Mics{{"alsa_input.pci.Built-in", "Built in"}}));

    // A server that goes away leaves an empty list, not the old one.
    sound.tools.answer("pactl", "", 1, "", "list_short_sources");
    EXPECT_EQ(askings.once_stored(sources, askings.begun() + 1), Mics{});
}

TEST(SoundSources, TheFirstWaitIsBoundedAndALaterListStillArrives) {
    SoundTools sound;
    sound.hang("pactl");
    Askings askings;
    SoundSources sources({.lister = askings.lister(), .first_wait = first_list_wait});
    EXPECT_EQ(sources.microphones(), Mics{}) << "nothing yet";
    // The tools recover: an asking begun after that finds the microphone.
    sound.tools.answer("pactl", "0\talsa_input.usb-Mic\tmodule\n", 0, "", "list_short_sources");
    EXPECT_EQ(askings.once_stored(sources, askings.begun() + 1), (Mics{{"alsa_input.usb-Mic", "usb Mic"}}));
}

}  // namespace
