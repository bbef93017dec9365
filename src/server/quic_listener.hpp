#pragma once

// The HTTP/3 listener (ListenQUIC): one UDP socket per worker, all bound to
// the same address with SO_REUSEPORT, so the kernel spreads clients over
// the workers by their address and no datagram crosses a thread on the way
// in. Before the shared sockets are bound, the address is bound once
// without SO_REUSEPORT: a port that another process holds (with or without
// the option) is "address already in use", a fatal start-up error like on
// the TCP listeners. Connection IDs name their worker, so a client whose
// address changes mid-connection is passed on to the worker that has it.

#include "common/result.hpp"
#include "http/router.hpp"
#include "net/deadline.hpp"

#include <memory>
#include <string>

namespace lumbra::http {

class QuicCredentials;
class WorkerPool;

class QuicListener {
public:
    // Binds `address` ("host:port", the host optional) on every worker of
    // `pool` and starts serving HTTP/3 with `credentials`. Errors read like
    // "listen udp 127.0.0.1:443: bind: address already in use".
    static Result<std::unique_ptr<QuicListener>> open(const std::string& address,
                                                      const Router& router,
                                                      std::shared_ptr<QuicCredentials> credentials,
                                                      const Timeouts& limits, WorkerPool& pool);
    ~QuicListener();

    // The bound port (for Alt-Svc).
    unsigned short port() const noexcept;
    // Callable from any thread: new connections are refused; open ones get
    // a GOAWAY, finish their requests and close. The workers' loops are then
    // free of the listener (WorkerPool::drain waits for that).
    void stop() noexcept;
    // Callable from any thread: the limits of connections from now on.
    void setTimeouts(const Timeouts& limits) noexcept;

    struct Impl;

private:
    explicit QuicListener(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace lumbra::http
