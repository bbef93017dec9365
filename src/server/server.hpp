#pragma once

// Listeners and the worker event loops. Each listener accepts on a thread
// of its own and deals sockets round-robin to a fixed pool of worker
// io_contexts (one thread each); a connection stays on its worker for life.

#include "common/result.hpp"
#include "http/router.hpp"
#include "net/deadline.hpp"

#include <chrono>
#include <memory>
#include <string>

namespace boost::asio {
class io_context;
}

namespace lumbra::http {

class TlsContext;

struct ServerOptions {
    std::string address;             // "host:port", host optional
    const Router* router = nullptr;  // outlives the server
    std::shared_ptr<TlsContext> tls; // null: plain HTTP/1.x
    bool plainHttp2 = false;         // plain: HTTP/2 too, by the client preface
    // The listener's name in the connection gauge of /metrics; empty:
    // "ListenTLS" with `tls`, "Listen" without.
    std::string name{};
    Timeouts timeouts; // the limits of each connection
};

// Checks a listen address the way Listener::open reads it (host:port, the
// port a number or a service name, the host a literal or a name that
// resolves), without binding; the same error texts.
Result<void> checkListenAddress(const std::string& address);

class WorkerPool {
public:
    // `counted`: whether requests served on these workers are counted in
    // the request metrics (not for the admin listener's own pool).
    // Throws std::system_error when the event loops cannot be made (no
    // descriptors left); see create().
    explicit WorkerPool(unsigned threads, bool counted = true);

    // The pool, or why its event loops could not be made ("epoll: too many
    // open files").
    static Result<std::unique_ptr<WorkerPool>> create(unsigned threads, bool counted = true);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    void start();

    // Asks every worker to close up to `perWorker` of its idle connections
    // (see shedIdleConnections) and waits at most `limit` for them to have
    // done it. Returns how many were closed in all.
    std::size_t shedIdle(std::size_t perWorker, std::chrono::milliseconds limit);

    // Graceful stop, once the listeners are stopped: each worker runs until
    // its connections are done (responses in flight finish; clients close
    // idle keep-alive connections) or `limit` passes, when the workers are
    // stopped and what is still open is dropped. True when everything
    // finished in time. The pool serves nothing afterwards.
    bool drain(std::chrono::milliseconds limit);

    // The workers' event loops, for listeners that keep a socket on each.
    std::size_t workers() const noexcept;
    boost::asio::io_context& context(std::size_t i) noexcept;

    struct Impl;
    Impl& impl() noexcept { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

class Listener {
public:
    // Resolves and binds the address and starts listening. Errors read like
    // "listen tcp 127.0.0.1:80: bind: address already in use".
    static Result<std::unique_ptr<Listener>> open(const ServerOptions& options, WorkerPool& pool);
    ~Listener();

    // Accepts until stop() (success) or an unrecoverable error, which it
    // returns. Transient errors (descriptors exhausted) are logged and
    // retried with back-off.
    Result<void> run();

    // Callable from any thread: the address refuses new connections at once
    // and run() returns. Connections already accepted are not touched.
    void stop() noexcept;

    // Callable from any thread: the limits of connections accepted from now
    // on (a reload); connections already open keep theirs.
    void setTimeouts(const Timeouts& limits) noexcept;

    struct Impl;

private:
    explicit Listener(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace lumbra::http
