// One meeting.json edited by several processes at once: every edit holds.
// The processes are this test program run again as a helper.
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <kit-process/process.hpp>

#include "people_fixture.hpp"
#include "vobi-window/meeting_edits.hpp"
#include "vobi-window/people_services.hpp"

namespace {

using namespace people_fixture;

// Runs copies of this program that edit the same meeting.json files at once, then checks from the
// files that no edit was lost. The two GuardedEdits tests build the calls in a temporary folder,
// start copies through helper() and steer them over pipes: ticking copies wait for "go", saving
// copies run until their input closes. A copy runs GuardedEditHelper.Child, which takes its job
// from the environment. The count here must stay even, because each tick flips a mark and the test
// expects the marks back at false.
constexpr int ticks_per_step = 30;
constexpr int forget_calls = 38;
constexpr int savers_at_once = 3;

std::string call_id(int k) { return "m" + std::to_string(100 + k); }

// Waits for "go" on the standard input, so that all helpers start at once.
void wait_for_go() {
    std::string line;
    char c = 0;
    while (::read(STDIN_FILENO, &c, 1) == 1 && c != '\n') line += c;
    ASSERT_EQ(line, "go");
}

// The zero timeout keeps the question from holding up the saving. poll reports a hang-up even
// though only POLLIN is asked for, and the parent writes nothing to a saver, so an event here
// means that the pipe was closed.
bool input_closed() {
    pollfd in{STDIN_FILENO, POLLIN, 0};
    return ::poll(&in, 1, 0) > 0;
}

// The helper: VOBI_TEST_GUARDED=<job>,<support>,<n>.
//   tick   ticks step <n> of m100 `ticks_per_step` times
//   save   rewrites every call's meeting.json as the processing child saves
//          it (read, merged, temporary file, rename), round after round,
//          until its input closes; says "ready" after the first round
TEST(GuardedEditHelper, Child) {
    const char* job = std::getenv("VOBI_TEST_GUARDED");
    if (job == nullptr) GTEST_SKIP() << "helper of the tests below";
    const std::string spec(job);
    // The first and the last comma, so that a folder with commas in its name still reads:
    // "tick,/tmp/a,b,2" gives tick, /tmp/a,b and 2.
    const auto c1 = spec.find(','), c2 = spec.rfind(',');
    const std::string what = spec.substr(0, c1);
    const fs::path support = spec.substr(c1 + 1, c2 - c1 - 1);
    const int n = std::stoi(spec.substr(c2 + 1));
    if (what == "tick") {
        wait_for_go();
        for (int k = 0; k < ticks_per_step; ++k)
            ASSERT_TRUE(vobi::window::meeting_toggle_step(support, call_id(0), static_cast<std::size_t>(n)))
                << "tick " << k;
        return;
    }
    ASSERT_EQ(what, "save");
    const std::string counter = "saves-" + std::to_string(n);
    for (int round = 1;; ++round) {
        for (int k = 0; k < forget_calls; ++k) {
            // The counter goes up from the value handed to the edit, so a save made from a stale
            // copy would leave it below the number of rounds.
            ASSERT_TRUE(vobi::edit_meeting(support, call_id(k), [&](vobi::Meeting& m) {
                if (!m.timings) m.timings.emplace();
                (*m.timings)[counter] += 1;
                return true;
            }));
        }
        if (round == 1) {
            ASSERT_EQ(::write(STDOUT_FILENO, "ready\n", 6), 6);
        }
        // Asked only after a whole round: each call has then been saved equally often, and one
        // number of rounds holds for every file.
        if (input_closed()) {
            const std::string said = "rounds " + std::to_string(round) + "\n";
            ASSERT_EQ(::write(STDOUT_FILENO, said.data(), said.size()), static_cast<ssize_t>(said.size()));
            return;
        }
    }
}

// The output of a helper up to `mark` and the rest of that line.
std::string read_until(kit::process::Pipe& from, std::string_view mark) {
    std::string out;
    for (;;) {
        // The mark alone is not enough; its line must be complete, or "rounds 12" could be cut to
        // "rounds 1". Bytes read past that line are returned too and are gone from the pipe. A
        // saver writes "rounds" only after its input closes, which comes after "ready" was read,
        // so the two do not run together.
        const auto at = out.find(mark);
        if (at != std::string::npos && out.find('\n', at) != std::string::npos) return out.substr(at);
        std::array<std::byte, 512> buffer{};
        auto got = from.read(buffer);
        // A read error or the end of the output gives an empty string, which the callers test for.
        if (!got || *got == 0) return {};
        out.append(reinterpret_cast<const char*>(buffer.data()), *got);
    }
}

kit::process::Child helper(const std::string& job, const fs::path& support, int n) {
    kit::process::Command command;
    command.program = fs::read_symlink("/proc/self/exe").string();
    command.args = {"--gtest_filter=GuardedEditHelper.Child"};
    command.env["VOBI_TEST_GUARDED"] = job + "," + support.string() + "," + std::to_string(n);
    command.stdin_mode = kit::process::Stdio::pipe;
    command.stdout_mode = kit::process::Stdio::pipe;
    command.stderr_mode = kit::process::Stdio::inherit;
    auto child = kit::process::spawn(command);
    if (!child) throw std::runtime_error(child.error().message);
    return std::move(*child);
}

json step(const char* task) { return {{"task", task}, {"owner", "Me"}, {"done", false}}; }

json notes_with_steps() {
    return {{"title", "T"},
            {"summary", json::array()},
            {"decisions", json::array()},
            {"actions", json::array({step("one"), step("two"), step("three")})},
            {"sections", json::array()}};
}

TEST(GuardedEdits, ThreeProcessesTickingStepsOfOneCallLoseNoTick) {
    Folder folder;
    folder.meeting(meeting_value(call_id(0), "2024-06-03T12:05:00Z", {{"notes", notes_with_steps()}}));
    std::vector<kit::process::Child> children;
    std::vector<kit::process::Pipe> inputs;
    // Helper s ticks step s only, so a mark that ends up wrong means that one process wrote over
    // another's tick.
    for (int s = 0; s < 3; ++s) {
        children.push_back(helper("tick", folder.support(), s));
        inputs.push_back(*children.back().take_stdin());
    }
    // Sent only once the three helpers exist, so that their edits overlap.
    for (auto& in : inputs) ASSERT_TRUE(in.write_all("go\n"));
    for (auto& child : children) {
        auto exit = child.wait();
        ASSERT_TRUE(exit);
        EXPECT_TRUE(exit->success());
    }
    // An even number of ticks of each step: every mark as it started.
    const json actions = folder.read_meeting(call_id(0))["notes"]["actions"];
    ASSERT_EQ(actions.size(), 3U);
    for (const json& action : actions) EXPECT_EQ(action["done"], false) << action.dump();
}

TEST(GuardedEdits, ForgettingWhileAnotherProcessSavesTheCallsLeavesNoTraceOfThePerson) {
    Folder folder;
    folder.people({person("P-ANA", "Ana López"), person("P-BO", "Bo")});
    for (int k = 0; k < forget_calls; ++k) {
        folder.meeting(meeting_value(
            call_id(k), "2024-06-03T12:05:00Z",
            {{"voices", json::array({{{"label", "Speaker 1"}, {"person", "P-ANA"}, {"name", "Ana López"}},
                                     {{"label", "Speaker 2"}, {"person", "P-BO"}, {"name", "Bo"}}})},
             {"invitees", {"Ana López", "Bo"}},
             {"emails", {{"Ana López", "ana@x.org"}, {"Bo", "bo@x.org"}}},
             {"event", "Ana López"}}));
    }
    std::vector<kit::process::Child> savers;
    std::vector<kit::process::Pipe> inputs;
    std::vector<kit::process::Pipe> outputs;  // open to the end: the helpers write there
    for (int s = 0; s < savers_at_once; ++s) {
        savers.push_back(helper("save", folder.support(), s));
        inputs.push_back(*savers.back().take_stdin());
        // The helper's output is the test framework's too: "ready" among it.
        ASSERT_NE(read_until(outputs.emplace_back(*savers.back().take_stdout()), "ready"), "");
    }

    ASSERT_TRUE(vobi::window::forget_person_everywhere(folder.support(), "P-ANA", nullptr, 2000.0));
    // Closing the inputs is the signal to stop. It comes after the forgetting, so the savers were
    // at work the whole time.
    inputs.clear();
    std::vector<double> rounds;
    for (std::size_t s = 0; s < savers.size(); ++s) {
        const std::string said = read_until(outputs[s], "rounds ");
        ASSERT_NE(said, "");
        // "rounds " is 7 characters long, and stod stops at the newline: "rounds 12\n" gives 12.
        rounds.push_back(std::stod(said.substr(7)));
        auto exit = savers[s].wait();
        ASSERT_TRUE(exit);
        EXPECT_TRUE(exit->success());
    }

    for (int k = 0; k < forget_calls; ++k) {
        const json m = folder.read_meeting(call_id(k));
        EXPECT_EQ(m["voices"][0], (json{{"label", "Speaker 1"}})) << call_id(k);
        EXPECT_EQ(m["invitees"], (json{"Bo"})) << call_id(k);
        EXPECT_EQ(m["emails"], (json{{"Bo", "bo@x.org"}})) << call_id(k);
        EXPECT_FALSE(m.contains("event")) << call_id(k);
        // Every save of the other writers held too.
        for (std::size_t s = 0; s < rounds.size(); ++s)
            EXPECT_EQ(m["timings"]["saves-" + std::to_string(s)], rounds[s]) << call_id(k);
    }
}

}  // namespace
