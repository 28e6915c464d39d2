// The built vobi-window program seen from outside: its windows on the
// display, its start-up clean-up, and the smoke check without a display.
#include <gtest/gtest.h>
#include <kit-process/process.hpp>
#include <testkit/testkit.hpp>

#include <chrono>
#include <regex>
#include <thread>

namespace fs = std::filesystem;

namespace {

// The first mapped top-level window titled "Vobi", as "<width>x<height>".
std::optional<std::string> mapped_vobi_window() {
    const auto tree = testkit::run({"xwininfo", "-root", "-children"});
    const std::regex line(R"re((0x[0-9a-f]+) "Vobi":)re");
    for (std::sregex_iterator it(tree.out.begin(), tree.out.end(), line), end; it != end; ++it) {
        const auto info = testkit::run({"xwininfo", "-id", (*it)[1].str()});
        if (info.out.find("Map State: IsViewable") == std::string::npos) continue;
        std::smatch w, h;
        const std::regex width(R"(Width: (\d+))"), height(R"(Height: (\d+))");
        if (std::regex_search(info.out, w, width) && std::regex_search(info.out, h, height)) {
            return w[1].str() + "x" + h[1].str();
        }
    }
    return std::nullopt;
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

        // Nothing on the display tells us of a new window, so the display is
        // asked until the window is there or the deadline passes.
        std::optional<std::string> size;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!(size = mapped_vobi_window()) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_TRUE(size.has_value()) << c.width;
        EXPECT_TRUE(size->starts_with(c.width + "x")) << *size;
        EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "Vobi Share")));
        EXPECT_EQ(testkit::read_file(tmp / "keep" / "precious.txt"), "keep");
        child->kill(SIGTERM);
        child->wait();
    }
}

TEST(WindowProgram, SmokeRunsWithoutADisplayAndStopsWhereThisBuildEnds) {
    testkit::TempDir home;
    testkit::RunOptions options;
    options.env = {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}, {"VOBI_HOME", home.path().string()}};
    const auto r = testkit::run({VOBI_WINDOW_PATH, "--notes", "--smoke"}, options);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "vobi-window --smoke failed: devices pane title was empty\n");
}

}  // namespace
