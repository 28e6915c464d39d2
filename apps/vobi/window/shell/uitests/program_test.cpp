// The built vobi-window program seen from outside: its windows on the
// display, its start-up clean-up, and the smoke check without a display.
#include <gtest/gtest.h>
#include <kit-process/process.hpp>
#include <kit-words/words.hpp>
#include <nlohmann/json.hpp>
#include <testkit/testkit.hpp>

#include <chrono>
#include <regex>
#include <thread>

namespace fs = std::filesystem;

namespace {

// The first mapped top-level window titled "Vobi" of the process `pid`, as
// "<width>x<height>". Windows of a program ended just before may linger.
std::optional<std::string> mapped_vobi_window(pid_t pid) {
    const auto tree = testkit::run({"xwininfo", "-root", "-children"});
    const std::regex line(R"re((0x[0-9a-f]+) "Vobi":)re");
    for (std::sregex_iterator it(tree.out.begin(), tree.out.end(), line), end; it != end; ++it) {
        const std::string id = (*it)[1].str();
        const auto owner = testkit::run({"xprop", "-id", id, "_NET_WM_PID"});
        if (owner.out != "_NET_WM_PID(CARDINAL) = " + std::to_string(pid) + "\n") continue;
        const auto info = testkit::run({"xwininfo", "-id", id});
        if (info.out.find("Map State: IsViewable") == std::string::npos) continue;
        std::smatch w, h;
        const std::regex width(R"(Width: (\d+))"), height(R"(Height: (\d+))");
        if (std::regex_search(info.out, w, width) && std::regex_search(info.out, h, height)) {
            return w[1].str() + "x" + h[1].str();
        }
    }
    return std::nullopt;
}

// Nothing on the display tells us of a new window, so the display is asked
// until the window is there or the deadline passes. The deadline only ends
// a test that fails: on a loaded machine a web view can take many seconds
// to come up.
std::optional<std::string> wait_for_vobi_window(pid_t pid) {
    std::optional<std::string> size;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (!(size = mapped_vobi_window(pid)) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return size;
}

TEST(WindowProgram, ShowsEachFirstPageAtItsWidthAndEmptiesTheShareFolder) {
    struct Case {
        std::vector<std::string> args;
        std::string width;
    };
    const Case cases[] = {{{"--welcome"}, "500"}, {{}, "560"}, {{"--notes", "--call", "x&y"}, "1100"}};
    for (const Case& c : cases) {
        testkit::TempDir tmp;
        fs::create_directories(tmp / "home");
        fs::create_directories(tmp / "keep");
        testkit::write_file(tmp / "keep" / "precious.txt", "keep");
        fs::create_directories(tmp / "Vobi Share" / "ns");
        testkit::write_file(tmp / "Vobi Share" / "ns" / "notes.md", "old");
        fs::create_directory_symlink(tmp / "keep", tmp / "Vobi Share" / "ns" / "link");

        kit::process::Command command{.program = VOBI_WINDOW_PATH, .args = c.args};
        command.env["TMPDIR"] = tmp.path().string();
        command.env["VOBI_HOME"] = (tmp / "home").string();
        auto child = kit::process::spawn(command);
        ASSERT_TRUE(child.has_value());

        const auto size = wait_for_vobi_window(child->pid());
        ASSERT_TRUE(size.has_value()) << c.width;
        EXPECT_TRUE(size->starts_with(c.width + "x")) << *size;
        EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "Vobi Share")));
        EXPECT_EQ(testkit::read_file(tmp / "keep" / "precious.txt"), "keep");
        child->kill(SIGTERM);
        child->wait();
    }
}

// A support folder outside test mode (no VOBI_HOME: the data folder under
// XDG_DATA_HOME) whose user agreed to share diagnostics.
struct ConsentingHome {
    testkit::TempDir tmp;
    fs::path support = tmp / "data" / "Vobi";
    ConsentingHome() {
        fs::create_directories(support);
        testkit::write_file(support / "settings.json", R"({"shareDiagnostics":true})");
    }
    std::vector<std::string> queued_events() const {
        std::vector<std::string> events;
        if (!fs::exists(support / "telemetry.json")) return events;
        const auto queue = nlohmann::json::parse(testkit::read_file(support / "telemetry.json"));
        for (const auto& row : queue["rows"]) events.push_back(row["event"]);
        return events;
    }
};

TEST(WindowProgram, StartUpQueuesAppOpened) {
    ConsentingHome home;
    kit::process::Command command{.program = VOBI_WINDOW_PATH};
    command.env["VOBI_HOME"] = std::nullopt;
    command.env["XDG_DATA_HOME"] = (home.tmp / "data").string();
    command.env["TMPDIR"] = home.tmp.path().string();
    auto child = kit::process::spawn(command);
    ASSERT_TRUE(child.has_value());
    // The row is queued at start-up; one row is not due for an hour, so
    // nothing is sent before the program is ended. The test waits for the
    // row itself: whether the window then shows is checked above.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (home.queued_events().empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(home.queued_events(), std::vector<std::string>{"app_opened"});
    child->kill(SIGTERM);
    child->wait();
}

// A test run reads the engine's test catalogue before any window opens: a
// file the engine refuses stops the window too, with the same words.
TEST(WindowProgram, ReadsTheTestCatalogueBeforeAnyWindow) {
    testkit::TempDir tmp;
    fs::create_directories(tmp / "home");
    const fs::path catalogue = tmp / "catalogue.json";
    testkit::write_file(catalogue, R"({"no-such-model": []})");
    kit::process::Command command{.program = VOBI_WINDOW_PATH, .args = {"--welcome"}};
    command.env["VOBI_HOME"] = (tmp / "home").string();
    command.env["VOBI_TEST_CATALOGUE"] = catalogue.string();
    command.env["TMPDIR"] = tmp.path().string();
    command.stderr_mode = kit::process::Stdio::pipe;
    // A window that ignored the file would stay open: the bound ends it.
    const auto r = kit::process::run(command, {.timeout = std::chrono::seconds(20)});
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->status.code, 1);
    EXPECT_EQ(r->err, "vobi-window: vobi-core: test catalogue " + catalogue.string() +
                          ": unknown catalogue id \"no-such-model\"\n");
}

TEST(WindowProgram, SmokePassesWithoutADisplayOrDiagnostics) {
    const std::vector<std::string> lines[] = {
        {"--smoke"},
        {"--notes", "--smoke"},
        {"--smoke", "--welcome"},
        {"--theme", "--smoke"},  // the option's value is still the smoke flag
    };
    for (const auto& args : lines) {
        ConsentingHome home;
        fs::create_directories(home.tmp / "Vobi Share");
        testkit::RunOptions options;
        options.env = {{"DISPLAY", std::nullopt},
                       {"WAYLAND_DISPLAY", std::nullopt},
                       {"VOBI_HOME", std::nullopt},
                       {"LANGUAGE", "en"},
                       {"XDG_DATA_HOME", (home.tmp / "data").string()},
                       {"TMPDIR", home.tmp.path().string()}};
        std::vector<std::string> argv{VOBI_WINDOW_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        const auto r = testkit::run(argv, options);
        EXPECT_EQ(r.exit_code, 0) << args[0] << ": " << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out,
                  "{\n"
                  "  \"ok\": true,\n"
                  "  \"os\": \"linux\",\n"
                  "  \"version\": \"0.2.5\",\n"
                  "  \"tabs\": 6,\n"
                  "  \"parity_features\": 14,\n"
                  "  \"devices_title\": \"Devices\",\n"
                  "  \"qr_valid\": true,\n"
                  "  \"gpu_unlocks_balanced\": true,\n"
                  "  \"privacy_clean_defaults\": true\n"
                  "}\n");
        // No diagnostics, no start-up clean-up, and no identity without a store.
        EXPECT_EQ(home.queued_events(), std::vector<std::string>{});
        EXPECT_TRUE(fs::is_directory(home.tmp / "Vobi Share"));
        EXPECT_FALSE(fs::exists(home.support / "sync"));
    }
}

// With a store and no identity, the check makes the identity as the pane
// does, and leaves it; the title follows the language of "--language".
TEST(WindowProgram, SmokeOnAStoreLeavesTheIdentityItMadeAndSpeaksTheChosenLanguage) {
    ConsentingHome home;
    fs::create_directories(home.support / "sync");
    testkit::write_file(home.support / "sync" / "store.sqlite", "");
    testkit::RunOptions options;
    options.env = {{"DISPLAY", std::nullopt},
                   {"VOBI_HOME", std::nullopt},
                   {"XDG_DATA_HOME", (home.tmp / "data").string()},
                   {"TMPDIR", home.tmp.path().string()}};
    const auto r = testkit::run({VOBI_WINDOW_PATH, "--language", "fr", "--smoke"}, options);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const auto report = nlohmann::json::parse(r.out);
    EXPECT_EQ(report["devices_title"],
              kit::words::translate(kit::words::load_words(kit::words::kProductSet, "fr"), "Devices"));
    EXPECT_EQ(fs::file_size(home.support / "sync" / "identity.key"), 64u);
}

}  // namespace
