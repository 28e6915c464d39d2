// vobi-window-cmd <name> '<json>' [--label <window>] [--language <tag>]
// [--clock 12|24] [--theme dark|light]: runs one window command without a
// window, against the support folder of the environment, as a page of the
// given window would call it. Prints the reply's JSON text on stdout (exit
// 0), or the failure text on stderr (exit 1; 2 for a name that is no
// command). What the command asks of the windows is told on stderr.
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "vobi-window/dispatcher.hpp"
#include "vobi-window/state.hpp"

namespace {

class TellingHost final : public vobi::window::WindowHost {
public:
    void fit(std::string_view label, double height) override { fmt::print(stderr, "host: fit {} {}\n", label, height); }
    void open_window(const vobi::window::WindowPage& page) override {
        fmt::print(stderr, "host: open {}\n", vobi::window::page_url_path(page, vobi::window::WindowTheme::none));
    }
    bool close_window(std::string_view label) override {
        fmt::print(stderr, "host: close {}\n", label);
        return true;
    }
};

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    if (args.size() < 3) {
        std::fputs("usage: vobi-window-cmd <name> '<json>' [--label <window>]\n", stderr);
        return 2;
    }
    using namespace vobi::window;
    const auto options = read_start_options(args);
    if (auto catalogue = use_test_catalogue(options); !catalogue) {
        fmt::print(stderr, "vobi-window: {}\n", catalogue.error());
        return 1;
    }
    Vobi state = make_state(options);
    // One command and no later poll: the microphones are waited for, each
    // tool still bounded by its own time limit.
    state.sound_sources = std::make_shared<SoundSources>(SoundSources::Options{.first_wait = std::chrono::seconds(20)});
    // No keystrokes follow: a search brings the index up to date first.
    state.search_sync.reset();
    const std::string label = cli_option_value(args, "--label").value_or(std::string(label_settings));
    TellingHost host;
    int code = 1;
    {
        AsyncRuntime runtime;
        Dispatcher dispatcher(&state, host, runtime);
        const bool handled = dispatcher.dispatch(args[1], args[2], label, [&](CommandReply reply) {
            if (reply) {
                fmt::print("{}\n", *reply);
                code = 0;
            } else {
                fmt::print(stderr, "{}\n", reply.error());
                code = 1;
            }
        });
        if (!handled) {
            fmt::print(stderr, "{}\n", unknown_command_text(args[1]));
            return 2;
        }
        runtime.wait_all();
    }
    return code;
}
