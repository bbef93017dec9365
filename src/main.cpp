// Start-up: log mode, configuration, search-path table, routing, listeners,
// then the wait for a stop signal and the graceful stop.

#include "common/log.hpp"
#include "common/memory.hpp"
#include "core/config.hpp"
#include "core/fatal.hpp"
#include "core/handler.hpp"
#include "core/search_path.hpp"
#include "delivery/access_log.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "http/tls.hpp"

#include <chrono>
#include <csignal>
#include <memory>
#include <pthread.h>
#include <thread>
#include <vector>

using namespace lumbra;

namespace {

// How long responses in flight may take to finish after a stop signal.
constexpr std::chrono::seconds kStopGrace{10};

struct RunningListener {
    std::unique_ptr<http::Listener> listener;
    std::thread thread;
};

RunningListener startListener(const http::ServerOptions& options, http::WorkerPool& pool) {
    auto listener = http::Listener::open(options, pool);
    if (!listener) {
        fatal(listener.error().message);
    }
    RunningListener running{std::move(*listener), {}};
    running.thread = std::thread([l = running.listener.get()] {
        auto r = l->run();
        if (!r) {
            fatal(r.error().message);
        }
    });
    return running;
}

sigset_t stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

} // namespace

int main(int argc, char** argv) {
    memory::tuneAllocator();
    std::signal(SIGPIPE, SIG_IGN);
    log::setTimestamps(false);
    loadConfig(argc, argv);
    const Config& cfg = config();

    scanSearchPaths();

    static http::Router router;
    if (cfg.LogLevel >= 2) {
        router.handle([](http::ResponseWriter& w, const http::Request& r) {
            static const http::Handler inner = handler;
            logHandler(inner, w, r);
        });
    } else {
        router.handle(handler);
    }

    // SIGTERM and SIGINT are taken by the main thread alone, with sigwait:
    // blocked here, before any other thread exists, every thread inherits
    // the mask.
    const sigset_t stops = stopSignals();
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);

    // Start-up wrote its lines at once, so they are all out before a port
    // opens; from here on a stalled reader of the log must not hold up a
    // worker, and lines go through the queue.
    log::startWriter();

    static http::WorkerPool pool(http::usableCpuCount());
    pool.start();

    std::vector<RunningListener> listeners;
    if (!cfg.ListenTLS.empty()) {
        auto tls = http::loadTlsContext(cfg.CertFile, cfg.KeyFile);
        if (!tls) {
            fatal(tls.error().message);
        }
        listeners.push_back(startListener({cfg.ListenTLS, &router, std::move(*tls)}, pool));
    }
    if (!cfg.Listen.empty()) {
        listeners.push_back(startListener({cfg.Listen, &router, nullptr}, pool));
    }

    int received = 0;
    sigwait(&stops, &received);

    // Graceful stop: refuse new connections, let responses in flight finish
    // within the grace period, exit 0. A second signal ends the process at
    // once, the usual way.
    std::signal(SIGTERM, SIG_DFL);
    std::signal(SIGINT, SIG_DFL);
    pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
    for (auto& l : listeners) {
        l.listener->stop();
    }
    for (auto& l : listeners) {
        l.thread.join();
    }
    if (!pool.drain(kStopGrace)) {
        log::line("WARNING: connections still open " + std::to_string(kStopGrace.count()) +
                  "s after the stop signal were closed");
    }
    // The log goes out before the exit, unless its reader has stopped reading.
    log::flush(log::kExitFlushWait);
    return 0;
}
