#pragma once
// The tray application's worker threads: detached, each with a 2 MiB stack
// (a worker only waits on a child, a socket or a channel), and named when
// a name is given.

#include <functional>
#include <string_view>

namespace vobi::app {

inline constexpr std::size_t engine_thread_stack_bytes = 2 * 1024 * 1024;

// Starts `body` on a detached thread; false when the system cannot make one.
bool try_spawn_engine_thread(std::move_only_function<void()> body, std::string_view name = {});

// The same for a thread the engine cannot do without: a failure ends the
// program with "vobi: failed to spawn thread".
void spawn_engine_thread(std::move_only_function<void()> body, std::string_view name = {});

}  // namespace vobi::app
