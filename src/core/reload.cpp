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

bool fail(const ConfigFault& fault, std::string* error) {
    log::line("ERROR: reload: " + fault.located());
    metrics::countReload(false);
    if (error != nullptr) {
        *error = fault.located();
    }
    return false;
}

} // namespace

bool reloadConfiguration(const std::string& configPath, http::TlsContext* tls,
                         std::vector<std::shared_ptr<const SearchPathTable>>& retired,
                         const std::function<void(const Config&)>& applied, std::string* error) {
    log::line("reload: reading \"" + configPath + "\"");
    ConfigLoad load = readConfig(configPath);
    if (!load.loaded) {
        return fail(load.fault, error);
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
            return fail(ConfigFault{context.error().message, 1, {}}, error);
        }
        freshTls = std::move(*context);
    }
    const std::string tlsFiles =
        "certificate \"" + next.CertFile + "\" and key \"" + next.KeyFile + "\"";
    const bool listing = load.loaded->config.LogLevel > 0;
    const bool stamps = load.loaded->config.LogTimeStamps;
    TableBuild built = buildSearchPathTable(std::move(*load.loaded), listing);
    if (!built.table) {
        return fail(built.fault, error);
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

Reloader::Outcome Reloader::requestAndWait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    if (stopping_) {
        return {Outcome::Kind::Stopping, {}};
    }
    const std::uint64_t mine = ++requested_;
    pending_ = true;
    wake_.notify_all();
    if (!wake_.wait_for(lock, limit, [&] { return ended_ >= mine || stopping_; })) {
        return {Outcome::Kind::StillRunning, {}};
    }
    if (ended_ < mine) {
        return {Outcome::Kind::Stopping, {}};
    }
    // A later reload may have ended too; its result is the one in use.
    return lastOk_ ? Outcome{Outcome::Kind::Done, {}} : Outcome{Outcome::Kind::Failed, lastError_};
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
        // Every request made so far is answered by this reload.
        const std::uint64_t answering = requested_;
        lock.unlock();
        if (hooks_.starting) {
            hooks_.starting();
        }
        std::string error;
        const bool ok =
            reloadConfiguration(configPath_, tls_.get(), retired_, hooks_.applied, &error);
        lock.lock();
        ended_ = answering;
        lastOk_ = ok;
        lastError_ = std::move(error);
        wake_.notify_all();
        if (!stopping_ && hooks_.done) {
            hooks_.done(ok);
        }
    }
}

} // namespace lumbra
