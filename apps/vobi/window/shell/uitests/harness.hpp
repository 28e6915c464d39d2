#pragma once
// Drives the real shell under Xvfb: windows, pages and the main loop in this
// process, waiting on events (a page call, a load, a timer) instead of time.

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <testkit/testkit.hpp>

#include "../../core/tests/stand_ins.hpp"
#include "vobi-window/shell/shell.hpp"

namespace uitest {

// Records policy violations of every page, and lets a test wait for them.
extern const char* const violation_recorder;

// Timers that run only when the test says: window.__advance(ms) runs every
// timer due by then; window.__pending() counts those waiting.
extern const char* const fake_timers;

// Resolves once `condition` (a function of no arguments) holds, checked at
// every change of the document.
extern const char* const wait_for_script;

// A page script that may wait: `wait_for_script`, then `body`.
inline std::string script(std::string_view body) { return std::string(wait_for_script) + std::string(body); }

class Harness {
public:
    // Every harness has a support folder of its own and stand-ins for the
    // engine and the sound and clipboard tools first on PATH (they fail
    // until a test gives them answers).
    explicit Harness(vobi::window::WindowTheme theme = vobi::window::WindowTheme::none,
                     std::map<std::string, vobi::window::Asset> replaced = {}, std::string extra_script = {},
                     std::shared_ptr<vobi::window::PrintService> printing = {});
    ~Harness();

    vobi::window::Shell& shell() { return *shell_; }

    // Runs the main loop until `done` holds or `seconds` pass; false on time-out.
    // The default only ends a test that fails: on a loaded machine the web
    // process can take many seconds to answer.
    bool spin_until(const std::function<bool()>& done, double seconds = 60);

    // Opens `page` and waits for its page's first call of `fit`.
    bool open_and_wait_for_fit(const vobi::window::WindowPage& page);
    // Loads a path of the scheme into the window `label` and waits for the load.
    bool load(std::string_view label, std::string_view path);

    // The JSON text of the value that `body` (an async function body) returns.
    std::string run_js(std::string_view label, std::string_view body);

    // Saves what the window `label` shows as <snapshot folder>/<name>.png and
    // returns the file; the folder is VOBI_WINDOW_SNAPSHOTS, else
    // "window-snapshots" in the working folder.
    std::filesystem::path snapshot(std::string_view label, std::string_view name);

    // Page calls of `name` ("welcome:welcome_status") seen so far.
    long count(std::string_view call) const;

    const std::filesystem::path& support() const { return support_.path(); }
    // The state every command of this harness receives; change it before
    // opening a window.
    vobi::window::Vobi& state() { return state_; }
    stand_in::Tools& tools() { return tools_; }

    // Every page call seen, as "label:name".
    std::vector<std::string> calls;
    std::vector<std::string> refused;

private:
    testkit::TempDir support_;
    stand_in::Tools tools_;
    testkit::ScopedEnv env_;
    vobi::window::Vobi state_;
    std::unique_ptr<vobi::window::Shell> shell_;
};

}  // namespace uitest
