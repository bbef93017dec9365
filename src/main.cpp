// Start-up: log mode, configuration, search-path table, routing, listeners,
// then the platform wait.

#include "common/log.hpp"
#include "core/config.hpp"
#include "core/fatal.hpp"
#include "core/handler.hpp"
#include "core/search_path.hpp"
#include "delivery/access_log.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "http/tls.hpp"
#include "platform/block_forever.hpp"

#include <csignal>
#include <memory>
#include <thread>

using namespace lumbra;

namespace {

void startListener(http::ServerOptions options, http::WorkerPool& pool) {
    auto listener = http::Listener::open(options, pool);
    if (!listener) {
        fatal(listener.error().message);
    }
    std::thread([l = std::move(*listener)]() mutable {
        Error e = l->run();
        fatal(e.message);
    }).detach();
}

} // namespace

int main(int argc, char** argv) {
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

    unsigned workers = std::thread::hardware_concurrency();
    static http::WorkerPool pool(workers == 0 ? 1 : workers);
    pool.start();

    if (!cfg.ListenTLS.empty()) {
        auto tls = http::loadTlsContext(cfg.CertFile, cfg.KeyFile);
        if (!tls) {
            fatal(tls.error().message);
        }
        startListener({cfg.ListenTLS, &router, std::move(*tls)}, pool);
    }
    if (!cfg.Listen.empty()) {
        startListener({cfg.Listen, &router, nullptr}, pool);
    }
    platform::blockForever();
}
