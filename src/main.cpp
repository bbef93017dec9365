// Start-up: command line, log mode, configuration, search-path table,
// routing, listeners; then the signals: HUP reloads, TERM and INT stop
// gracefully, USR1 and USR2 are ignored.

#include "common/log.hpp"
#include "common/memory.hpp"
#include "core/admin.hpp"
#include "core/command_line.hpp"
#include "core/config.hpp"
#include "core/fatal.hpp"
#include "core/handler.hpp"
#include "core/reload.hpp"
#include "core/search_path.hpp"
#include "core/version.hpp"
#include "delivery/access_log.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "http/tls.hpp"
#include "platform/service_notify.hpp"

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <pthread.h>
#include <string>
#include <thread>
#include <vector>

using namespace lumbra;

namespace {

// How long responses in flight may take to finish after a stop signal.
constexpr std::chrono::seconds kStopGrace{10};
// How long a stop waits, after that, for a reload under way.
constexpr std::chrono::seconds kReloadStopWait{2};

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

sigset_t signalSet(std::initializer_list<int> signals) {
    sigset_t set;
    sigemptyset(&set);
    for (int s : signals) {
        sigaddset(&set, s);
    }
    return set;
}

// CLOCK_MONOTONIC in microseconds, which the service manager wants beside
// RELOADING=1.
std::string monotonicMicroseconds() {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(now).count());
}

// Waits for TERM or INT; each HUP meanwhile asks for a reload.
void serveUntilStopped(const sigset_t& waited, Reloader& reloader) {
    for (;;) {
        int received = 0;
        if (sigwait(&waited, &received) != 0) {
            continue;
        }
        if (received == SIGHUP) {
            reloader.request();
            continue;
        }
        return;
    }
}

} // namespace

int main(int argc, char** argv) {
    memory::tuneAllocator();
    std::signal(SIGPIPE, SIG_IGN);
    // USR1 and USR2 have no use here; ignored, they cannot end the process.
    std::signal(SIGUSR1, SIG_IGN);
    std::signal(SIGUSR2, SIG_IGN);
    log::setTimestamps(false);

    auto cmd = parseCommandLine(argc, argv);
    if (!cmd) {
        fatal(cmd.error().message);
    }
    switch (cmd->mode) {
    case CommandLine::Mode::Version:
        std::fputs(versionText().c_str(), stdout);
        return 0;
    case CommandLine::Mode::Help:
        std::fputs(helpText(argv[0]).c_str(), stdout);
        return 0;
    case CommandLine::Mode::Test:
        return testConfiguration(cmd->configPath);
    case CommandLine::Mode::Serve:
        break;
    }

    // A HUP during start-up waits, blocked, until the server can reload.
    const sigset_t hup = signalSet({SIGHUP});
    pthread_sigmask(SIG_BLOCK, &hup, nullptr);

    LoadedConfig loaded = loadConfig(cmd->configPath);
    const Config& cfg = config();

    scanSearchPaths(std::move(loaded));

    static http::Router router;
    if (cfg.LogLevel >= 2) {
        router.handle([](http::ResponseWriter& w, const http::Request& r) {
            static const http::Handler inner = handler;
            logHandler(inner, w, r);
        });
    } else {
        router.handle(handler);
    }
    router.allowCrossOrigin(http::CorsPolicy::fromList(cfg.AllowOrigin));

    // SIGTERM and SIGINT are taken by the main thread alone, with sigwait:
    // blocked here, before any other thread exists, every thread inherits
    // the mask.
    const sigset_t stops = signalSet({SIGTERM, SIGINT});
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);

    // Start-up wrote its lines at once, so they are all out before a port
    // opens; from here on a stalled reader of the log must not hold up a
    // worker, and lines go through the queue.
    log::startWriter();

    static http::WorkerPool pool(http::usableCpuCount());
    pool.start();

    http::ServerOptions options;
    options.router = &router;
    options.timeouts.handshake = static_cast<std::uint32_t>(cfg.HandshakeTimeout);
    options.timeouts.header = static_cast<std::uint32_t>(cfg.HeaderTimeout);
    options.timeouts.idle = static_cast<std::uint32_t>(cfg.IdleTimeout);
    options.timeouts.send = static_cast<std::uint32_t>(cfg.SendTimeout);
    options.timeouts.logExpiry = cfg.LogLevel >= 2;

    std::vector<RunningListener> listeners;
    std::shared_ptr<http::TlsContext> tls; // a reload may renew its certificate
    if (!cfg.ListenTLS.empty()) {
        auto context = http::loadTlsContext(cfg.CertFile, cfg.KeyFile);
        if (!context) {
            fatal(context.error().message);
        }
        tls = std::move(*context);
        options.address = cfg.ListenTLS;
        options.tls = tls;
        listeners.push_back(startListener(options, pool));
    }
    if (!cfg.Listen.empty()) {
        options.address = cfg.Listen;
        options.tls = nullptr;
        options.plainHttp2 = cfg.PlainHTTP2;
        listeners.push_back(startListener(options, pool));
    }
    if (!cfg.AdminListen.empty()) {
        startAdminListener(cfg.AdminListen);
    }

    // Every listener is bound and the table is built.
    platform::notifyServiceManager("READY=1");

    Reloader reloader(cmd->configPath, tls,
                      {[] {
                           platform::notifyServiceManager("RELOADING=1\nMONOTONIC_USEC=" +
                                                          monotonicMicroseconds());
                       },
                       [](bool) { platform::notifyServiceManager("READY=1"); }});
    serveUntilStopped(signalSet({SIGTERM, SIGINT, SIGHUP}), reloader);

    // Graceful stop: refuse new connections, let responses in flight finish
    // within the grace period, exit 0. A second signal ends the process at
    // once, the usual way. The admin listener answers /healthz with 503
    // until the content connections are done.
    markStopping();
    platform::notifyServiceManager("STOPPING=1");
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
    stopAdminListener();
    // A reload still indexing is not waited for long: nothing of it is in
    // use, and the stop must not take as long as indexing.
    if (!reloader.stopWithin(kReloadStopWait)) {
        log::line("WARNING: stopped during a reload; the reload was abandoned");
        log::flush(log::kExitFlushWait);
        std::_Exit(0);
    }
    // The log goes out before the exit, unless its reader has stopped reading.
    log::flush(log::kExitFlushWait);
    return 0;
}
