// Entry point of vobi-app.
#include <vobi-app/engine/command_line.hpp>
#include <vobi-app/engine/update.hpp>

#include <kit-asr/onnx.hpp>
#include <kit-text/text.hpp>

#include <csignal>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    // A write to a pipe or socket whose reader is gone must fail, not kill us.
    std::signal(SIGPIPE, SIG_IGN);
    // Before any thread starts: the speech runtime must not report home.
    kit::asr::onnx::keep_runtime_offline();
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        // Arguments are text: anything that is not UTF-8 is refused before dispatch.
        if (!kit::text::valid_utf8(argv[i])) {
            std::cerr << vobi::app::error_text("arguments must be valid UTF-8");
            return 1;
        }
        args.emplace_back(argv[i]);
    }
    try {
        return vobi::app::run_command_line(args, {std::cout, std::cerr}, vobi::app::update_public_key_hex);
    } catch (const std::exception& e) {
        // The edge of the program: whatever escaped a library ends as one error line.
        std::cerr << vobi::app::error_text(e.what());
        return 1;
    }
}
