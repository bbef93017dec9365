/*
 * Turns process signals into plain returns and calls on the waiting thread. The hold functions
 * block the signals so that they stay pending, and sigwait then takes them one at a time without a
 * handler. Both must run before waitForStop, because sigwait needs its signals blocked.
 */
#include "platform/stop.hpp"

#include <csignal>
#include <initializer_list>
#include <pthread.h>

namespace lumbra::platform {
namespace {

sigset_t signalSet(std::initializer_list<int> signals) {
    sigset_t set;
    sigemptyset(&set);
    for (int s : signals) {
        sigaddset(&set, s);
    }
    return set;
}

} // namespace

void ignoreUnusedSignals() noexcept {
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGUSR1, SIG_IGN);
    std::signal(SIGUSR2, SIG_IGN);
}

void holdReloadSignal() noexcept {
    const sigset_t hup = signalSet({SIGHUP});
    pthread_sigmask(SIG_BLOCK, &hup, nullptr);
}

void holdStopSignals() noexcept {
    const sigset_t stops = signalSet({SIGTERM, SIGINT});
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
}

void waitForStop(const std::function<void()>& reload) {
    const sigset_t waited = signalSet({SIGTERM, SIGINT, SIGHUP});
    for (;;) {
        int received = 0;
        if (sigwait(&waited, &received) != 0) {
            continue;
        }
        if (received == SIGHUP) {
            // SIGHUP stays blocked during the call, and several arriving meanwhile merge into one
            // further reload.
            reload();
            continue;
        }
        return;
    }
}

void releaseStopSignals() noexcept {
    // The default action is set before unblocking, so a stop signal already pending ends the
    // process right there.
    std::signal(SIGTERM, SIG_DFL);
    std::signal(SIGINT, SIG_DFL);
    const sigset_t stops = signalSet({SIGTERM, SIGINT});
    pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
}

void startWithSignalsBlocked(const std::function<void()>& start) {
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    // The old mask is saved and put back on both ways out, so signals held earlier stay held.
    pthread_sigmask(SIG_SETMASK, &all, &old);
    try {
        start();
    } catch (...) {
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        throw;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

} // namespace lumbra::platform
