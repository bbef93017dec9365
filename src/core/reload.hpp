#pragma once

// Reloading while serving: the configuration is read again, its patterns
// compiled, every directory scanned and every archive indexed into a new
// search-path table, off the request path; the new table is then swapped in
// whole. Requests already running finish on the table they started with.
// The key table says what a reload applies; a changed key that waits for a
// restart (Listen, ListenTLS, Workers, LogLevel crossing 2, ...) is named in
// a warning. The HTTPS listener's certificate and key are loaded again from
// CertFile and KeyFile, and the connection time limits handed to the
// listeners, for connections accepted after the reload. Keys no record
// knows are warned about. Any failure keeps the table and the certificate
// in use and is logged as "ERROR: reload: ...".

#include "core/search_path.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lumbra {

namespace http {
class TlsContext;
}

// One reload on the calling thread. True when the new table is in use. The
// table it replaces is appended to `retired` (see Reloader). `tls` is the
// HTTPS listener's context (null without one).
// `applied`, when set, is called with the new configuration once its table
// is in use.
// `error`, when set, receives the text of the ERROR line of a failure.
bool reloadConfiguration(const std::string& configPath, http::TlsContext* tls,
                         std::vector<std::shared_ptr<const SearchPathTable>>& retired,
                         const std::function<void(const Config&)>& applied = {},
                         std::string* error = nullptr);

// Runs reloads on a thread of its own, one at a time; requests arriving
// during a reload are folded into one more reload after it. Replaced tables
// are released on this thread once no request holds them, so a request
// never pays for freeing a whole index.
class Reloader {
public:
    struct Hooks {
        std::function<void()> starting;    // before each reload
        std::function<void(bool ok)> done; // after it, unless stopping
        // With the new configuration, once a reload has put it in use.
        std::function<void(const Config&)> applied{};
    };

    Reloader(std::string configPath, std::shared_ptr<http::TlsContext> tls, Hooks hooks);
    ~Reloader();
    Reloader(const Reloader&) = delete;
    Reloader& operator=(const Reloader&) = delete;

    // Asks for a reload; returns at once. Callable from any thread.
    void request();

    // How a reload asked for by requestAndWait ended.
    struct Outcome {
        enum class Kind { Done, Failed, StillRunning, Stopping } kind = Kind::StillRunning;
        std::string error; // Failed: the text of the ERROR line
    };

    // Asks for a reload and waits, at most `limit`, for one that began after
    // the request to end. Callable from any thread but the reloader's.
    Outcome requestAndWait(std::chrono::milliseconds limit);

    // No new reload starts; one under way finishes. Joins the thread.
    void stop();

    // As stop(), but waits at most `limit` for a reload under way; false
    // when it is still running then (the process should end without
    // waiting for it: nothing of it is in use yet).
    bool stopWithin(std::chrono::milliseconds limit);

private:
    void run();

    std::string configPath_;
    std::shared_ptr<http::TlsContext> tls_;
    Hooks hooks_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool pending_ = false;
    bool stopping_ = false;
    bool finished_ = false;
    // Reloads asked for, and the last asked-for one that has ended, with
    // its result: requestAndWait waits for its own number.
    std::uint64_t requested_ = 0;
    std::uint64_t ended_ = 0;
    bool lastOk_ = false;
    std::string lastError_;
    std::vector<std::shared_ptr<const SearchPathTable>> retired_;
    std::thread thread_;
};

} // namespace lumbra
