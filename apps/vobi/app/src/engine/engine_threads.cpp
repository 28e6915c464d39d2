#include "vobi-app/engine/engine_threads.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <system_error>

#include <kit-process/process.hpp>

namespace vobi::app {

namespace {

struct Start {
    std::move_only_function<void()> body;
    std::string name;
};

[[noreturn]] void no_thread() {
    std::fputs("vobi: failed to spawn thread\n", stderr);
    // Other threads still run: end at once, without running destructors
    // under their feet.
    std::_Exit(1);
}

void* thread_main(void* raw) {
    const std::unique_ptr<Start> start(static_cast<Start*>(raw));
    if (!start->name.empty()) kit::process::set_thread_name(start->name);
    start->body();
    return nullptr;
}

}  // namespace

void use_engine_thread_stacks() {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return;
    if (pthread_attr_setstacksize(&attributes, engine_thread_stack_bytes) == 0) {
        (void)pthread_setattr_default_np(&attributes);
    }
    pthread_attr_destroy(&attributes);
}

std::jthread try_start_engine_jthread(std::move_only_function<void(std::stop_token)> body, std::string_view name) {
    try {
        std::jthread thread([body = std::move(body), name = std::string(name)](std::stop_token stop) mutable {
            if (!name.empty()) kit::process::set_thread_name(name);
            body(std::move(stop));
        });
        // Named from here as well, so the name is there once this returns
        // and not only once the new thread has first run: on a loaded
        // machine that can come well after the engine has told the desktop
        // it is up.
        if (!name.empty()) {
            const std::string cut(name.substr(0, 15));
            pthread_setname_np(thread.native_handle(), cut.c_str());
        }
        return thread;
    } catch (const std::system_error&) {
        return {};
    }
}

std::jthread start_engine_jthread(std::move_only_function<void(std::stop_token)> body, std::string_view name) {
    std::jthread thread = try_start_engine_jthread(std::move(body), name);
    if (!thread.joinable()) no_thread();
    return thread;
}

void spawn_engine_thread(std::move_only_function<void()> body, std::string_view name) {
    auto start = std::make_unique<Start>(Start{.body = std::move(body), .name = std::string(name)});
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) no_thread();
    pthread_attr_setstacksize(&attributes, engine_thread_stack_bytes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread{};
    const int failed = pthread_create(&thread, &attributes, thread_main, start.get());
    pthread_attr_destroy(&attributes);
    if (failed != 0) no_thread();
    start.release();  // the thread owns it now
}

}  // namespace vobi::app
