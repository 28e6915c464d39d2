// The settings window's Memory and Agents tabs on the real engine under
// Xvfb, against a support folder of their own: the edits each control
// sends, the sheets, the 30-second refresh of the agents pane with the
// page's timers faked, and snapshots in light and dark to look at.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "harness.hpp"

namespace fs = std::filesystem;
using namespace vobi::window;
using uitest::Harness;

namespace {

std::string script(std::string_view body) { return std::string(uitest::wait_for_script) + std::string(body); }

nlohmann::json json_file(const fs::path& file) {
    return fs::exists(file) ? nlohmann::json::parse(testkit::read_file(file)) : nlohmann::json::object();
}

void open_tab(Harness& h, const std::string& tab) {
    testkit::write_file(h.support() / "settings.json", R"({"settingsTab":")" + tab + R"("})");
    ASSERT_TRUE(h.open_and_wait_for_fit(WindowPage::settings()));
}

TEST(MemoryTab, PausesResumesAndForgetsEverything) {
    for (const WindowTheme theme : {WindowTheme::light, WindowTheme::dark}) {
        Harness h(theme);
        open_tab(h, "memory");
        EXPECT_EQ(h.run_js("main", script(R"JS(
            await waitFor(() => document.querySelector('[data-pane="memory"] [data-action="pause"]'));
            const pane = document.querySelector('[data-pane="memory"]');
            return [pane.querySelector('.switch').getAttribute('aria-checked'),
                    [...pane.querySelectorAll('[data-action="pause"] option')].map((o) => o.textContent),
                    pane.querySelector('[data-action="show-people"]').disabled,
                    document.getElementById('calendar-ics').placeholder];
        )JS")),
                  R"j(["true",["Pause","For an hour","Until tomorrow","Until I resume"],true,"Your calendar (if you like)"])j");
        if (theme == WindowTheme::light) h.snapshot("main", "settings-memory-light");
        else h.snapshot("main", "settings-memory-dark");

        // An hour's pause shows its end with a button that resumes.
        EXPECT_EQ(h.run_js("main", script(R"JS(
            const pick = document.querySelector('[data-action="pause"]');
            pick.value = 'hour';
            pick.dispatchEvent(new Event('change'));
            await waitFor(() => document.querySelector('[data-pane="memory"] [data-action="resume"]'));
            const line = document.querySelector('[data-action="resume"]').closest('.row');
            return line.querySelector('.row-detail').textContent.startsWith('Until ');
        )JS")),
                  "true");
        EXPECT_TRUE(json_file(h.support() / "settings.json").contains("memoryPausedUntil"));
        h.run_js("main", script(R"JS(
            document.querySelector('[data-action="resume"]').click();
            await waitFor(() => document.querySelector('[data-pane="memory"] [data-action="pause"]'));
            return 0;
        )JS"));
        EXPECT_FALSE(json_file(h.support() / "settings.json").contains("memoryPausedUntil"));

        // Forgetting asks first; Cancel has the focus and Escape closes.
        EXPECT_EQ(h.run_js("main", script(R"JS(
            document.querySelector('[data-action="forget"]').click();
            await waitFor(() => document.querySelector('.sheet'));
            const focused = document.activeElement.dataset.action;
            document.querySelector('.sheet').dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
            const closed = document.querySelector('.sheet') === null;
            document.querySelector('[data-action="forget"]').click();
            await waitFor(() => document.querySelector('.sheet [data-action="confirm"]'));
            document.querySelector('.sheet [data-action="confirm"]').click();
            await waitFor(() => document.querySelector('[data-pane="memory"] .switch[aria-checked="false"]'));
            return [focused, closed, document.querySelector('[data-action="rebuild"]') === null,
                    document.querySelector('[data-action="pause"]') === null];
        )JS")),
                  R"(["cancel",true,true,true])");
        EXPECT_EQ(json_file(h.support() / "settings.json")["memory"], false);
        EXPECT_NE(testkit::read_file(h.support() / "vobi.log").find("memory forgot=everything"), std::string::npos);
        EXPECT_EQ(h.run_js("main", "return window.__violations;"), "[]");
    }
}

}  // namespace
