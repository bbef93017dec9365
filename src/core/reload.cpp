#include "core/reload.hpp"

#include "common/log.hpp"
#include "common/metrics.hpp"
#include "core/config.hpp"
#include "net/tls.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <utility>

namespace lumbra {
namespace {

// How often replaced tables are looked at while requests still hold them.
constexpr std::chrono::milliseconds kRetiredSweep{200};

// The settings a running process cannot take over (its listeners, its
// workers and the access-log wrapper are set up once, at start-up), as the
// key table names them. The certificate and key are loaded again; a
// listener that has none cannot start using them.
void warnAboutRestart(const Config& running, const Config& next) {
    for (const std::string& key : keysWaitingForRestart(running, next)) {
        log::line("WARNING: reload: " + key + " changed; it takes effect at the next restart");
    }
}

bool fail(const ConfigFault& fault) {
    log::line("ERROR: reload: " + fault.located());
    metrics::countReload(false);
    return false;
}

} // namespace

bool reloadConfiguration(const std::string& configPath, http::TlsContext* tls,
                         std::vector<std::shared_ptr<const SearchPathTable>>& retired,
                         const std::function<void(const Config&)>& applied) {
    log::line("reload: reading \"" + configPath + "\"");
    ConfigLoad load = readConfig(configPath);
    if (!load.loaded) {
        return fail(load.fault);
    }
    for (const std::string& unknown : load.unknownKeys) {
        log::line("WARNING: " + unknown);
    }
    warnAboutRestart(config(), load.loaded->config);
    // The certificate before the table: either both change or neither.
    std::shared_ptr<http::TlsContext> freshTls;
    const Config& next = load.loaded->config;
    if (tls != nullptr && !next.ListenTLS.empty()) {
        auto context = http::loadTlsContext(next.CertFile, next.KeyFile);
        if (!context) {
            return fail(ConfigFault{context.error().message, 1, {}});
        }
        freshTls = std::move(*context);
    }
    const std::string tlsFiles =
        "certificate \"" + next.CertFile + "\" and key \"" + next.KeyFile + "\"";
    const bool listing = load.loaded->config.LogLevel > 0;
    const bool stamps = load.loaded->config.LogTimeStamps;
    TableBuild built = buildSearchPathTable(std::move(*load.loaded), listing);
    if (!built.table) {
        return fail(built.fault);
    }
    const std::size_t paths = built.table->paths.size();
    retired.push_back(currentSearchPathTable());
    const std::shared_ptr<const SearchPathTable> installed = built.table;
    installSearchPathTable(std::move(built.table));
    if (applied) {
        applied(installed->config);
    }
    if (freshTls) {
        tls->replaceWith(*freshTls);
        log::line("reload: " + tlsFiles + " in use for new connections");
    }
    log::setTimestamps(stamps);
    metrics::countReload(true);
    log::line("reload: done, " + std::to_string(paths) + " search paths in use");
    return true;
}

Reloader::Reloader(std::string configPath, std::shared_ptr<http::TlsContext> tls, Hooks hooks)
    : configPath_(std::move(configPath)), tls_(std::move(tls)), hooks_(std::move(hooks)) {
    thread_ = std::thread([this] { run(); });
}

Reloader::~Reloader() {
    stop();
}

void Reloader::request() {
    {
        std::lock_guard lock(mutex_);
        pending_ = true;
    }
    wake_.notify_all();
}

void Reloader::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

bool Reloader::stopWithin(std::chrono::milliseconds limit) {
    {
        std::unique_lock lock(mutex_);
        stopping_ = true;
        wake_.notify_all();
        if (!wake_.wait_for(lock, limit, [this] { return finished_; })) {
            return false;
        }
    }
    if (thread_.joinable()) {
        thread_.join();
    }
    return true;
}

void Reloader::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        // Only this thread touches retired_; a table is freed here once the
        // reference held in the list is the last one.
        std::erase_if(retired_, [](const auto& t) { return t == nullptr || t.use_count() == 1; });
        if (stopping_) {
            finished_ = true;
            wake_.notify_all();
            return;
        }
        if (!pending_) {
            if (retired_.empty()) {
                wake_.wait(lock, [this] { return pending_ || stopping_; });
            } else {
                wake_.wait_for(lock, kRetiredSweep, [this] { return pending_ || stopping_; });
            }
            continue;
        }
        pending_ = false;
        lock.unlock();
        if (hooks_.starting) {
            hooks_.starting();
        }
        const bool ok = reloadConfiguration(configPath_, tls_.get(), retired_, hooks_.applied);
        lock.lock();
        if (!stopping_ && hooks_.done) {
            hooks_.done(ok);
        }
    }
}

} // namespace lumbra
