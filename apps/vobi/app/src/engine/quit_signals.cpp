/*
 * Turns SIGTERM and SIGINT into calls of a callback on an ordinary thread, free of the limits on
 * signal handlers. The signals must be blocked before other threads start, because new threads
 * inherit the mask and one that left them unblocked could take the default action. The watching
 * thread waits on a signal descriptor and on a wakeup that a stop request triggers.
 */
#include "vobi-app/engine/quit_signals.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

#include <kit-process/process.hpp>
#include <kit-process/unique_fd.hpp>

#include "vobi-app/engine/engine_threads.hpp"

namespace vobi::app {

namespace {

sigset_t quit_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

void read_quit_signals(const std::function<bool()>& quit, int signals, const kit::process::Wakeup& wake) {
    for (;;) {
        pollfd ready[2] = {{.fd = signals, .events = POLLIN, .revents = 0},
                           {.fd = wake.fd(), .events = POLLIN, .revents = 0}};
        if (::poll(ready, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // The wakeup is looked at first, so a stop wins over a signal that arrived together with
        // it.
        if (ready[1].revents != 0) return;
        signalfd_siginfo info{};
        const ssize_t n = ::read(signals, &info, sizeof info);
        // The descriptor doesn't block, so a read can find nothing after poll reported it; that
        // just means polling again.
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n != static_cast<ssize_t>(sizeof info)) return;
        // The callback decides whether to keep watching: false ends the thread.
        if (!quit()) return;
    }
}

}  // namespace

void block_quit_signals() {
    const sigset_t set = quit_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::jthread watch_quit_signals(std::function<bool()> quit) {
    const sigset_t set = quit_signals();
    kit::process::UniqueFd signals(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
    auto wake = kit::process::Wakeup::create();
    if (signals.get() < 0 || !wake) return {};
    return start_engine_jthread(
        [quit = std::move(quit), signals = std::move(signals), wake = *wake](std::stop_token stop) {
            const std::stop_callback woken(stop, [&wake] { wake.signal(); });
            read_quit_signals(quit, signals.get(), wake);
        },
        "vobi-signals");
}

}  // namespace vobi::app
