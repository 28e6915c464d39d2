#pragma once
// The tray application's worker threads, each with a 2 MiB stack (a worker
// only waits on a child, a socket or a channel), and named when a name is
// given.
//
//   use_engine_thread_stacks   every thread made from then on gets that stack
//   start_engine_jthread       a worker the engine stops and joins at shutdown
//   spawn_engine_thread        a detached worker (the job watcher's)
//
// A worker that runs a child or waits on something the engine keeps is a
// `std::jthread`: its body gets the stop token, a stop ends its wait and its
// child (killed and reaped by the handle that started it), and dropping it
// joins it. Only the job watcher stays detached: its processing child
// finishes its meeting after a quit.

#include <functional>
#include <stop_token>
#include <string_view>
#include <thread>

namespace vobi::app {

inline constexpr std::size_t engine_thread_stack_bytes = 2 * 1024 * 1024;

// Makes `engine_thread_stack_bytes` the default stack of threads created
// later in this process (std::thread and std::jthread included).
void use_engine_thread_stacks();

// Starts `body` on a named std::jthread; an empty (not joinable) one when
// the system cannot make a thread.
std::jthread try_start_engine_jthread(std::move_only_function<void(std::stop_token)> body, std::string_view name);
// The same for a thread the engine cannot do without: a failure ends the
// program with "vobi: failed to spawn thread".
std::jthread start_engine_jthread(std::move_only_function<void(std::stop_token)> body, std::string_view name);

// Starts `body` on a detached thread; a failure ends the program with
// "vobi: failed to spawn thread".
void spawn_engine_thread(std::move_only_function<void()> body, std::string_view name = {});

}  // namespace vobi::app
