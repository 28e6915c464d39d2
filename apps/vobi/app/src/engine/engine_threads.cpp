#include "vobi-app/engine/engine_threads.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <kit-process/process.hpp>

namespace vobi::app {

namespace {

struct Start {
    std::move_only_function<void()> body;
    std::string name;
};

void* thread_main(void* raw) {
    const std::unique_ptr<Start> start(static_cast<Start*>(raw));
    if (!start->name.empty()) kit::process::set_thread_name(start->name);
    start->body();
    return nullptr;
}

}  // namespace

bool try_spawn_engine_thread(std::move_only_function<void()> body, std::string_view name) {
    auto start = std::make_unique<Start>(Start{.body = std::move(body), .name = std::string(name)});
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return false;
    pthread_attr_setstacksize(&attributes, engine_thread_stack_bytes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread{};
    const int failed = pthread_create(&thread, &attributes, thread_main, start.get());
    pthread_attr_destroy(&attributes);
    if (failed != 0) return false;
    start.release();  // the thread owns it now
    return true;
}

void spawn_engine_thread(std::move_only_function<void()> body, std::string_view name) {
    if (try_spawn_engine_thread(std::move(body), name)) return;
    std::fputs("vobi: failed to spawn thread\n", stderr);
    // Other threads still run: end at once, without running destructors
    // under their feet.
    std::_Exit(1);
}

}  // namespace vobi::app
