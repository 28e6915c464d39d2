// vobi-window: the settings, notes and welcome windows of Vobi.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <vobi-core/records/folders.hpp>

#include "vobi-window/shell/application.hpp"
#include "vobi-window/smoke.hpp"
#include "vobi-window/start_up.hpp"
#include "vobi-window/state.hpp"

namespace {

using namespace vobi::window;

// The stack the application context is built on (8 MiB), beyond the main
// thread's ordinary one.
constexpr std::size_t context_stack_bytes = 8'388'608;

// What the application is built from, checked before any window exists:
// every embedded page file must unpack.
struct AppContext {
    std::size_t files = 0;
};

// Unpacks the embedded files in table order and gives nullopt at the first that fails, so a
// returned context has counted the whole table.
std::optional<AppContext> build_context() {
    AppContext context;
    for (std::size_t i = 0; i < embedded_assets_count; ++i) {
        if (!embedded_asset(embedded_assets_table[i].path)) return std::nullopt;
        ++context.files;
    }
    return context;
}

// Thread entry in the shape pthread_create wants. The result goes through out, which points at
// main's optional and must outlive the thread.
void* context_thread(void* out) {
    // Linux allows 15 characters for a thread name; this one has 12.
    pthread_setname_np(pthread_self(), "vobi-context");
    *static_cast<std::optional<AppContext>*>(out) = build_context();
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    const StartOptions options = read_start_options(args);
    // The smoke run ends here, before the share folder is removed or any state is made.
    if (options.smoke) {
        const auto outcome = run_smoke(vobi::support_folder(), load_ui_words(options.language));
        std::fputs(outcome.out.c_str(), stdout);
        std::fputs(outcome.err.c_str(), stderr);
        return outcome.exit_code;
    }

    // Comes before make_state, as in the command-line driver, so a refused catalogue stops the
    // program with nothing built.
    if (auto catalogue = use_test_catalogue(options); !catalogue) {
        std::fprintf(stderr, "vobi-window: %s\n", catalogue.error().c_str());
        return 1;
    }
    remove_share_folder(temp_folder());
    Vobi state = make_state(options);
    start_window_diagnostics(state);

    std::optional<AppContext> context;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, context_stack_bytes);
    pthread_t thread;
    // pthread_create returns its error number directly, so the result is compared with 0.
    if (pthread_create(&thread, &attr, context_thread, &context) != 0) {
        std::fputs("vobi-window: unable to create thread with 8MiB stack\n", stderr);
        return 101;
    }
    pthread_attr_destroy(&attr);
    // The thread writes context, so main may read it only after this join.
    pthread_join(thread, nullptr);
    if (!context) {
        std::fputs("vobi-window: creating the generated application context failed\n", stderr);
        return 101;
    }

    // The state is a local of main and stays alive until the application returns its exit code.
    return run_window_application(state, options.page);
}
