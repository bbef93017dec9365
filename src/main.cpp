// Start-up: command line, log mode, configuration, search-path table,
// routing, listeners; then the platform's wait: HUP reloads, TERM and INT
// stop gracefully, USR1 and USR2 are ignored (on Windows Ctrl-C, Ctrl-Break
// and closing the console stop; reloads come through the admin listener).

#include "common/log.hpp"
#include "common/memory.hpp"
#include "common/metrics.hpp"
#include "core/admin.hpp"
#include "core/command_line.hpp"
#include "core/config.hpp"
#include "core/fatal.hpp"
#include "core/handler.hpp"
#include "core/listen_options.hpp"
#include "core/reload.hpp"
#include "core/search_path.hpp"
#include "core/version.hpp"
#include "delivery/access_log.hpp"
#include "http/router.hpp"
#include "net/pacing.hpp"
#ifdef LUMBRA_HTTP3
#include "net/quic_tls.hpp"
#include "server/quic_listener.hpp"
#endif
#include "net/tls.hpp"
#include "platform/cpus.hpp"
#include "platform/descriptors.hpp"
#include "platform/service_notify.hpp"
#include "platform/stop.hpp"
#include "server/server.hpp"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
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

// CLOCK_MONOTONIC in microseconds, which the service manager wants beside
// RELOADING=1.
std::string monotonicMicroseconds() {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(now).count());
}

// Descriptors each part of the server holds once it runs: an event loop
// (its epoll, wake-up and timer descriptors) and a listener (its socket and
// the event loop of its acceptor).
constexpr std::uint64_t kPerEventLoop = 3;
constexpr std::uint64_t kPerListener = 1 + kPerEventLoop;
// Left over, at the least, to serve anything: a connection and its file,
// and a little room for the log and a reload.
constexpr std::uint64_t kToServe = 4;

std::string descriptorShortage(std::uint64_t limit, unsigned workers) {
    std::string m = "descriptor limit " + std::to_string(limit) + " is too low for " +
                    std::to_string(workers) + (workers == 1 ? " worker" : " workers") +
                    "; raise LimitNOFILE";
    if (workers > 1) {
        m += " or set Workers";
    }
    return m;
}

// Start-up stops with one line, before any directory is scanned, when the
// event loops and listeners would not fit in the descriptor limit.
// `otherLoops`: event loops beside the workers (the admin listener's).
void checkDescriptorBudget(unsigned workers, unsigned otherLoops, std::uint64_t listeners) {
    const auto limit = platform::descriptorLimit();
    const auto open = platform::openDescriptors();
    if (!limit || !open) {
        return;
    }
    const std::uint64_t needed =
        *open + kPerEventLoop * (workers + otherLoops) + kPerListener * listeners + kToServe;
    if (needed > *limit) {
        fatal(descriptorShortage(*limit, workers) + " (" + std::to_string(needed) +
              " needed at the least)");
    }
}

// The HTTP/3 listener (ListenQUIC), in a build that has one: opened before
// the HTTPS listener, whose answers then name its port in Alt-Svc.
class Http3 {
public:
#ifdef LUMBRA_HTTP3
    // The port it listens on; start-up stops on any failure.
    unsigned short open(const Config& cfg, const http::Router& router, const http::Timeouts& limits,
                        http::WorkerPool& pool) {
        auto credentials = http::QuicCredentials::load(cfg.CertFile, cfg.KeyFile);
        if (!credentials) {
            fatal(credentials.error().message);
        }
        credentials_ = std::move(*credentials);
        auto opened = http::QuicListener::open(cfg.ListenQUIC, router, credentials_, limits, pool);
        if (!opened) {
            fatal(opened.error().message);
        }
        listener_ = std::move(*opened);
        return listener_->port();
    }

    // A reload: the limits, and the certificate and key loaded again for
    // connections from then on (a failure keeps the ones in use).
    void reload(const Config& next, const http::Timeouts& limits) {
        if (!listener_) {
            return;
        }
        listener_->setTimeouts(limits);
        if (next.ListenQUIC.empty() || next.CertFile.empty() || next.KeyFile.empty()) {
            return;
        }
        auto fresh = http::QuicCredentials::load(next.CertFile, next.KeyFile);
        if (!fresh) {
            log::line("ERROR: reload: " + fresh.error().message + "; HTTP/3 keeps its certificate");
            return;
        }
        credentials_->replaceWith(**fresh);
        log::line("reload: certificate \"" + next.CertFile + "\" and key \"" + next.KeyFile +
                  "\" in use for new HTTP/3 connections");
    }

    // GOAWAY; open requests finish while the pool drains.
    void stop() {
        if (listener_) {
            listener_->stop();
        }
    }

private:
    std::shared_ptr<http::QuicCredentials> credentials_;
    std::unique_ptr<http::QuicListener> listener_;
#else
    // validateConfig refuses ListenQUIC in a build without HTTP/3.
    unsigned short open(const Config&, const http::Router&, const http::Timeouts&,
                        http::WorkerPool&) {
        return 0;
    }
    void reload(const Config&, const http::Timeouts&) {}
    void stop() {}
#endif
};

} // namespace

int serve(const CommandLine& cmd) {
    // A HUP during start-up waits, blocked, until the server can reload.
    platform::holdReloadSignal();

    LoadedConfig loaded = loadConfig(cmd.configPath);
    const Config& cfg = config();
    const unsigned workers =
        cfg.Workers > 0 ? static_cast<unsigned>(cfg.Workers) : platform::usableCpuCount();
    metrics::setWorkers(workers);
    // The admin listener has an event loop of its own.
    const std::uint64_t listening = (cfg.Listen.empty() ? 0 : 1) + (cfg.ListenTLS.empty() ? 0 : 1) +
                                    (cfg.AdminListen.empty() ? 0 : 1);
    checkDescriptorBudget(workers, cfg.AdminListen.empty() ? 0 : 1, listening);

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

    // Stop requests are taken by the main thread alone: held here, before
    // any other thread exists (every thread inherits the signal mask).
    platform::holdStopSignals();

    // Start-up wrote its lines at once, so they are all out before a port
    // opens; from here on a stalled reader of the log must not hold up a
    // worker, and lines go through the queue.
    log::startWriter();

    // Never destroyed: worker threads may still run when the process ends.
    static http::WorkerPool* pool = [workers] {
        auto made = http::WorkerPool::create(workers);
        if (!made) {
            // The budget check above leaves room; something else took it.
            fatal(descriptorShortage(platform::descriptorLimit().value_or(0), workers) + " (" +
                  made.error().message + ")");
        }
        return made->release();
    }();
    pool->start();

    const bool accessLog = cfg.LogLevel >= 2;
    http::ServerOptions options;
    options.router = &router;
    options.timeouts = connectionLimits(cfg, accessLog);
    http::setTotalDownloadRate(static_cast<std::uint64_t>(cfg.TotalDownloadRate));

    std::vector<RunningListener> listeners;
    // HTTP/3 first: its port goes into the HTTPS listener's Alt-Svc.
    Http3 http3;
    static http::Router tlsRouter;
    tlsRouter = router;
    if (!cfg.ListenQUIC.empty()) {
        const unsigned short port = http3.open(cfg, router, options.timeouts, *pool);
        tlsRouter.addToEveryAnswer("Alt-Svc", "h3=\":" + std::to_string(port) + "\"; ma=86400");
    }
    std::shared_ptr<http::TlsContext> tls; // a reload may renew its certificate
    if (!cfg.ListenTLS.empty()) {
        auto context = http::loadTlsContext(cfg.CertFile, cfg.KeyFile);
        if (!context) {
            fatal(context.error().message);
        }
        tls = std::move(*context);
        options.address = cfg.ListenTLS;
        options.tls = tls;
        options.router = &tlsRouter;
        listeners.push_back(startListener(options, *pool));
        options.router = &router;
    }
    if (!cfg.Listen.empty()) {
        options.address = cfg.Listen;
        options.tls = nullptr;
        options.plainHttp2 = cfg.PlainHTTP2;
        listeners.push_back(startListener(options, *pool));
    }
    if (!cfg.AdminListen.empty()) {
        startAdminListener(cfg.AdminListen, adminLimits(options.timeouts));
    }

    // Every listener is bound and the table is built.
    platform::notifyServiceManager("READY=1");

    Reloader reloader(cmd.configPath, tls,
                      {[] {
                           platform::notifyServiceManager("RELOADING=1\nMONOTONIC_USEC=" +
                                                          monotonicMicroseconds());
                       },
                       [](bool) { platform::notifyServiceManager("READY=1"); },
                       [&listeners, &http3, accessLog](const Config& next) {
                           const http::Timeouts limits = connectionLimits(next, accessLog);
                           for (auto& l : listeners) {
                               l.listener->setTimeouts(limits);
                           }
                           http3.reload(next, limits);
                           setAdminTimeouts(adminLimits(limits));
                           http::setTotalDownloadRate(
                               static_cast<std::uint64_t>(next.TotalDownloadRate));
                       }});
    setAdminReloader(&reloader);
    platform::waitForStop([&reloader] { reloader.request(); });
    setAdminReloader(nullptr);

    // Graceful stop: refuse new connections, let responses in flight finish
    // within the grace period, exit 0. A second signal ends the process at
    // once, the usual way. The admin listener answers /healthz with 503
    // until the content connections are done.
    markStopping();
    platform::notifyServiceManager("STOPPING=1");
    platform::releaseStopSignals();
    for (auto& l : listeners) {
        l.listener->stop();
    }
    for (auto& l : listeners) {
        l.thread.join();
    }
    http3.stop();
    if (!pool->drain(kStopGrace)) {
        log::line("WARNING: connections still open " + std::to_string(kStopGrace.count()) +
                  "s after the stop signal were closed");
    }
    // A reload still indexing is not waited for long: nothing of it is in
    // use, and the stop must not take as long as indexing. Stopped before
    // the admin listener, so that a POST /reload waiting for it is answered.
    const bool reloadEnded = reloader.stopWithin(kReloadStopWait);
    stopAdminListener();
    if (!reloadEnded) {
        log::line("WARNING: stopped during a reload; the reload was abandoned");
        log::flush(log::kExitFlushWait);
        std::_Exit(0);
    }
    // The log goes out before the exit, unless its reader has stopped reading.
    log::flush(log::kExitFlushWait);
    return 0;
}

int main(int argc, char** argv) {
    try {
        memory::tuneAllocator();
        // PIPE, USR1 and USR2 have no use here; ignored, they cannot end the process.
        platform::ignoreUnusedSignals();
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
        case CommandLine::Mode::Keys:
            std::fputs(keysText().c_str(), stdout);
            return 0;
        case CommandLine::Mode::Test:
            return testConfiguration(cmd->configPath);
        case CommandLine::Mode::Serve:
            break;
        }
        return serve(*cmd);
    } catch (const std::exception& e) {
        // Whatever throws (a library out of descriptors or memory) ends the
        // process with one line and status 1, never an abort.
        fatal(std::string("lumbra: ") + e.what());
    } catch (...) {
        fatal("lumbra: unexpected exception");
    }
}
