#pragma once
// Drives the real shell under Xvfb: windows, pages and the main loop in this
// process, waiting on events (a page call, a load, a timer) instead of time.

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "vobi-window/shell/shell.hpp"

namespace uitest {

// Records policy violations of every page, and lets a test wait for them.
extern const char* const violation_recorder;

class Harness {
public:
    explicit Harness(vobi::window::WindowTheme theme = vobi::window::WindowTheme::none,
                     std::map<std::string, vobi::window::Asset> replaced = {},
                     std::shared_ptr<vobi::window::PrintService> printing = {});
    ~Harness();

    vobi::window::Shell& shell() { return *shell_; }

    // Runs the main loop until `done` holds or `seconds` pass; false on time-out.
    bool spin_until(const std::function<bool()>& done, double seconds = 10);

    // Opens `page` and waits for its page's first call of `fit`.
    bool open_and_wait_for_fit(const vobi::window::WindowPage& page);
    // Loads a path of the scheme into the window `label` and waits for the load.
    bool load(std::string_view label, std::string_view path);

    // The JSON text of the value that `body` (an async function body) returns.
    std::string run_js(std::string_view label, std::string_view body);

    // Every page call seen, as "label:name".
    std::vector<std::string> calls;
    std::vector<std::string> refused;

private:
    vobi::window::Vobi state_;
    std::unique_ptr<vobi::window::Shell> shell_;
};

}  // namespace uitest
