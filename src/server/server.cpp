/*
 * Accepts TCP connections on a blocking thread and serves them on a pool of workers, each an
 * io_context run by one thread. Listener::run takes a socket made for the next worker's context,
 * applies the per-client limit and the descriptor reserve, then posts it to that worker, where the
 * transport is built and TLS, the preface check or HTTP/1.x starts. The pool is created, started
 * and later drained; guards keep idle workers running until then. Timeouts are copied under a
 * mutex for each accepted connection, so a reload affects later ones.
 */
#include "server/server.hpp"

#include "common/event_turn.hpp"
#include "common/file_handle.hpp"
#include "common/interval_gate.hpp"
#include "common/log.hpp"
#include "common/metrics.hpp"
#include "net/client_table.hpp"
#include "net/plain_transport.hpp"
#include "platform/descriptors.hpp"
#include "platform/names.hpp"
#include "platform/socket_io.hpp"
#include "server/plain_connection.hpp"
#include "server/protocol.hpp"
#include "server/tls_connection.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace lumbra::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct WorkerPool::Impl {
    using Guard = asio::executor_work_guard<asio::io_context::executor_type>;

    std::vector<std::unique_ptr<asio::io_context>> contexts;
    // Keep run() from returning on a context that has no work yet; drain() drops them.
    std::vector<Guard> guards;
    std::vector<std::thread> threads;
    std::atomic<std::size_t> next{0};
    bool counted = true;

    // Workers whose context ran out of work (drain waits for all of them).
    std::mutex doneMutex;
    std::condition_variable doneChanged;
    std::size_t done = 0;

    // The context for the next accepted connection (round-robin).
    asio::io_context& pick() noexcept {
        // Relaxed order is enough: callers need just distinct counter values, and no other data is
        // published through it. With 3 workers, counts 0, 1, 2, 3 go to workers 0, 1, 2, 0.
        return *contexts[next.fetch_add(1, std::memory_order_relaxed) % contexts.size()];
    }
};

// Posts one task to each worker and polls for up to `limit` until all have reported. The result
// counts what was closed by then; a worker that answers late still closes its connections but is
// missing from the sum. Called from a worker, it would wait out the whole limit, as that worker's
// own task could not run.
std::size_t WorkerPool::shedIdle(std::size_t perWorker, std::chrono::milliseconds limit) {
    struct Round {
        std::atomic<std::size_t> left{0};
        std::atomic<std::size_t> closed{0};
    };
    // Held by shared_ptr because tasks may run after this function has given up and returned.
    auto round = std::make_shared<Round>();
    // Set to the full count before the first post, so that it can't reach zero while tasks are
    // still being posted.
    round->left.store(impl_->contexts.size());
    for (auto& c : impl_->contexts) {
        asio::post(*c, [round, perWorker, ex = c->get_executor()] {
            // Added before `left` drops, so a zero in `left` means the sum is complete.
            round->closed.fetch_add(shedIdleConnections(ex, perWorker));
            round->left.fetch_sub(1);
        });
    }
    const auto until = std::chrono::steady_clock::now() + limit;
    while (round->left.load() != 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return round->closed.load();
}

WorkerPool::WorkerPool(unsigned threads, bool counted) : impl_(std::make_unique<Impl>()) {
    impl_->counted = counted;
    if (threads == 0) {
        threads = 1;
    }
    for (unsigned i = 0; i < threads; ++i) {
        // One thread runs each context.
        impl_->contexts.push_back(std::make_unique<asio::io_context>(1));
        impl_->guards.emplace_back(impl_->contexts.back()->get_executor());
        // The socket service and its reactor descriptors are made on first
        // use; make them now, while descriptors are plentiful, not in the
        // accept loop when they may have run out.
        tcp::socket warmUp(*impl_->contexts.back());
    }
}

std::size_t WorkerPool::workers() const noexcept {
    return impl_->contexts.size();
}

// Creating a context or its first socket may throw, for example when descriptors run out; callers
// get that as an Error.
Result<std::unique_ptr<WorkerPool>> WorkerPool::create(unsigned threads, bool counted) {
    try {
        return std::make_unique<WorkerPool>(threads, counted);
    } catch (const std::exception& e) {
        return Error{e.what()};
    }
}

// Stops the contexts at once, without waiting for open connections to finish, unlike drain();
// after a drain() the list of threads is already empty.
WorkerPool::~WorkerPool() {
    for (auto& c : impl_->contexts) {
        c->stop();
    }
    for (auto& t : impl_->threads) {
        if (t.get_id() == std::this_thread::get_id()) {
            t.detach();
        } else if (t.joinable()) {
            t.join();
        }
    }
}

namespace {

// A turn of the worker's loop ends with a handler posted at its first
// shared open; Asio runs it before the loop next waits, so nothing shared
// is held while the worker is idle. (Which requests may share is decided by
// the numbers of their reads, not by this handler's place in the queue.)
void installTurns(asio::io_context& ctx) noexcept {
    // Returns whether the end of the turn could be posted: asio::post may throw, and the exception
    // must not leave a noexcept callback.
    event_turn::install(
        [](void* loop) noexcept {
            try {
                asio::post(*static_cast<asio::io_context*>(loop), [] { event_turn::end(); });
                return true;
            } catch (...) {
                return false;
            }
        },
        &ctx);
}

} // namespace

void WorkerPool::start() {
    if (!impl_->threads.empty()) {
        return;
    }
    Impl* im = impl_.get();
    for (auto& c : impl_->contexts) {
        asio::io_context* ctx = c.get();
        impl_->threads.emplace_back([ctx, im] {
            if (!im->counted) {
                metrics::ignoreThisThread();
            }
            // Set on the worker's own thread and taken back once run() returns, so the hook
            // doesn't outlast the loop it posts to.
            installTurns(*ctx);
            ctx->run();
            event_turn::install(nullptr, nullptr);
            {
                // Counted under the mutex so that drain() can't miss the change between checking
                // its condition and going to sleep.
                std::lock_guard lock(im->doneMutex);
                ++im->done;
            }
            im->doneChanged.notify_all();
        });
    }
}

asio::io_context& WorkerPool::context(std::size_t i) noexcept {
    return *impl_->contexts[i];
}

// Waits up to `limit` for the workers to run dry and returns whether they did. On a timeout the
// contexts are stopped, which leaves pending handlers unrun; in both cases the threads are joined,
// so a handler already running is waited for beyond the limit. Must not be called on a worker,
// which would then join itself.
bool WorkerPool::drain(std::chrono::milliseconds limit) {
    Impl& im = *impl_;
    // Without the guards a context's run() returns once its last connection
    // has ended and nothing is pending.
    im.guards.clear();
    bool finished = false;
    {
        std::unique_lock lock(im.doneMutex);
        finished =
            im.doneChanged.wait_for(lock, limit, [&] { return im.done == im.threads.size(); });
    }
    if (!finished) {
        for (auto& c : im.contexts) {
            c->stop();
        }
    }
    for (auto& t : im.threads) {
        if (t.joinable()) {
            t.join();
        }
    }
    im.threads.clear();
    return finished;
}

namespace {

std::string formatEndpoint(const tcp::endpoint& ep) {
    asio::ip::address a = ep.address();
    if (a.is_v6() && a.to_v6().is_v4_mapped()) {
        a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    }
    std::string s;
    if (a.is_v6()) {
        s.push_back('[');
        s.append(a.to_string());
        s.push_back(']');
    } else {
        s.append(a.to_string());
    }
    s.push_back(':');
    s.append(std::to_string(ep.port()));
    return s;
}

Error addressError(std::string_view address, std::string_view what) {
    std::string m = "listen tcp: address ";
    m.append(address).append(": ").append(what);
    return Error{std::move(m)};
}

struct HostPort {
    std::string host;
    std::string port;
};

// "host:port" with the host optional and IPv6 literals in brackets.
Result<HostPort> splitHostPort(std::string_view address) {
    HostPort hp;
    std::string_view rest;
    if (!address.empty() && address[0] == '[') {
        std::size_t close = address.find(']');
        if (close == std::string_view::npos) {
            return addressError(address, "missing ']' in address");
        }
        hp.host.assign(address.substr(1, close - 1));
        rest = address.substr(close + 1);
        if (rest.empty() || rest[0] != ':') {
            // For "[::1]x:80" the rest is "x:80": a colon is there but not right after the
            // bracket, which is reported differently from "[::1]" with no port at all.
            if (rest.find(':') != std::string_view::npos) {
                return addressError(address, "too many colons in address");
            }
            return addressError(address, "missing port in address");
        }
        rest.remove_prefix(1);
    } else {
        std::size_t colon = address.rfind(':');
        if (colon == std::string_view::npos) {
            return addressError(address, "missing port in address");
        }
        hp.host.assign(address.substr(0, colon));
        if (hp.host.find(':') != std::string::npos) {
            return addressError(address, "too many colons in address");
        }
        rest = address.substr(colon + 1);
    }
    if (hp.host.find_first_of("[]") != std::string::npos ||
        rest.find_first_of("[]") != std::string_view::npos) {
        return addressError(address, "unexpected bracket in address");
    }
    hp.port.assign(rest);
    return hp;
}

// Numbers are taken as they are, other text as a service name. "8080" gives 8080; "65536" is out
// of range; "80a" parses only in part and, as it starts with a digit, is refused without a name
// lookup; "http" goes to the lookup. Port "0" passes.
Result<unsigned short> resolvePort(std::string_view address, const std::string& port) {
    if (port.empty()) {
        return addressError(address, "invalid port");
    }
    unsigned value = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec == std::errc() && p == port.data() + port.size()) {
        if (value > 65535) {
            return addressError(address, "invalid port");
        }
        return static_cast<unsigned short>(value);
    }
    if (port[0] >= '0' && port[0] <= '9') {
        return addressError(address, "invalid port");
    }
    const auto found = platform::servicePort(port);
    if (!found) {
        return Error{"listen tcp: lookup tcp/" + port + ": unknown port"};
    }
    return *found;
}

// A literal address as it is; a name through the resolver, IPv4 preferred.
Result<asio::ip::address> resolveHost(const std::string& host) {
    boost::system::error_code ec;
    asio::ip::address a = asio::ip::make_address(host, ec);
    if (!ec) {
        return a;
    }
    std::vector<std::string> found;
    std::string reason;
    if (!platform::lookupHost(host, found, reason)) {
        return Error{"listen tcp: lookup " + host + ": " + reason};
    }
    std::optional<asio::ip::address> first;
    std::optional<asio::ip::address> v4;
    for (const std::string& raw : found) {
        tcp::endpoint ep;
        // The entry holds raw socket address bytes that are copied into the endpoint, so one
        // larger than its storage is skipped.
        if (raw.size() > ep.capacity()) {
            continue;
        }
        std::memcpy(ep.data(), raw.data(), raw.size());
        ep.resize(raw.size());
        if (!first) {
            first = ep.address();
        }
        if (!v4 && ep.address().is_v4()) {
            v4 = ep.address();
        }
    }
    if (v4) {
        return *v4;
    }
    if (first) {
        return *first;
    }
    return Error{"listen tcp: lookup " + host + ": no suitable address"};
}

// Errors that concern one incoming connection or a passing network state, not the listening
// socket: run() tries again at once, without a log line or delay. An error that is neither here
// nor in isResourceAcceptError ends run().
bool isQuietAcceptError(int e) noexcept {
    switch (e) {
    case ECONNABORTED:
    case EINTR:
    case EAGAIN:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
#ifdef EHOSTDOWN
    case EHOSTDOWN:
#endif
#ifdef ENONET
    case ENONET:
#endif
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case ECONNRESET:
        return true;
    default:
        return false;
    }
}

// Idle connections closed per round when accepted sockets reach the reserve,
// shared among the workers; and the warning about it, at most once a second.
constexpr std::size_t kShedPerRound = 32;
IntervalGate gShedWarning{1000000000};

bool isResourceAcceptError(int e) noexcept {
    return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM;
}

} // namespace

struct Listener::Impl {
    // A name given in the options decides the gauge; without one it is "ListenTLS" or "Listen",
    // depending on whether TLS is set.
    Impl(const ServerOptions& o, WorkerPool& p) : options(o), pool(p), acceptor(ioc) {
        openGauge = &metrics::connectionsOpen(!options.name.empty() ? options.name
                                              : options.tls         ? "ListenTLS"
                                                                    : "Listen");
    }

    ServerOptions options;
    WorkerPool& pool;
    std::mutex timeoutsMutex; // options.timeouts: a reload changes them

    std::atomic<bool> stopping{false};
    std::atomic<std::int64_t>* openGauge = nullptr;
    // Has to be set before bind(), which puts it in its error messages.
    std::string display;  // the bound address for messages
    // Declared ahead of the acceptor, which is built on it and has to be destroyed first.
    asio::io_context ioc; // owns the acceptor; never run (accept blocks)
    tcp::acceptor acceptor;

    Result<void> bind(const tcp::endpoint& ep, bool dualStack) {
        boost::system::error_code ec;
        // Takes the text from `ec` and closes the acceptor through a separate error code, so the
        // first error is the one reported and open() can call bind() again for IPv4.
        auto fail = [&](std::string_view op) {
            std::string m = "listen tcp ";
            m.append(display).append(": ").append(op).append(": ").append(
                errnoText(platform::socketErrno(ec.value())));
            boost::system::error_code ignored;
            acceptor.close(ignored);
            return Error{std::move(m)};
        };
        acceptor.open(ep.protocol(), ec);
        if (ec) {
            return fail("socket");
        }
        if (const int e = platform::setListenAddressUse(acceptor.native_handle()); e != 0) {
            ec.assign(e, boost::system::system_category());
            return fail("setsockopt");
        }
        if (dualStack) {
            acceptor.set_option(asio::ip::v6_only(false), ec);
            if (ec) {
                return fail("setsockopt");
            }
        }
        acceptor.bind(ep, ec);
        if (ec) {
            return fail("bind");
        }
        acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) {
            return fail("listen");
        }
        return {};
    }

    Timeouts timeouts() {
        std::lock_guard lock(timeoutsMutex);
        return options.timeouts;
    }

    // Hands the accepted socket to its worker, so that setting it up and starting the protocol
    // happen on that worker's thread and don't hold up the accept loop. The task captures the
    // values it needs and not the Impl, so it doesn't depend on the Listener still being there
    // when it runs.
    void dispatch(tcp::socket socket, asio::io_context& ctx, const Timeouts& limits,
                  Arrival arrival) {
        asio::post(ctx, [s = std::move(socket), router = options.router, tls = options.tls,
                         h2 = options.plainHttp2, gauge = openGauge, limits,
                         arrival = std::move(arrival)]() mutable {
            boost::system::error_code ec;
            s.set_option(tcp::no_delay(true), ec);
            s.non_blocking(true, ec);
            tcp::endpoint peer = s.remote_endpoint(ec);
            if (ec) {
                return; // the client is already gone
            }
            std::string peerText = formatEndpoint(peer);
            if (tls) {
                startTlsConnection(std::move(s), std::move(tls), *router, std::move(peerText),
                                   gauge, limits, std::move(arrival));
                return;
            }
            const bool sendFile = sendFileTo(peer);
            auto t = makePlainTransport(std::move(s), sendFile);
            t->arrive(std::move(arrival));
            if (gauge != nullptr) {
                t->countIn(*gauge);
            }
            if (h2) {
                startPlainConnection(std::move(t), *router, std::move(peerText), kPrefaceWait,
                                     limits);
            } else {
                startProtocol(std::move(t), {}, *router, std::move(peerText), limits);
            }
        });
    }
};

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::~Listener() = default;

// Runs the same parsing and lookups as Listener::open but binds nothing, so a port in use isn't
// noticed here. A host name goes through the resolver, and the call waits for it.
Result<void> checkListenAddress(const std::string& address) {
    auto hp = splitHostPort(address);
    if (!hp) {
        return hp.error();
    }
    auto port = resolvePort(address, hp->port);
    if (!port) {
        return port.error();
    }
    if (!hp->host.empty() && hp->host != "::") {
        if (auto addr = resolveHost(hp->host); !addr) {
            return addr.error();
        }
    }
    return {};
}

Result<std::unique_ptr<Listener>> Listener::open(const ServerOptions& options, WorkerPool& pool) {
    auto hp = splitHostPort(options.address);
    if (!hp) {
        return hp.error();
    }
    auto port = resolvePort(options.address, hp->port);
    if (!port) {
        return port.error();
    }
    std::unique_ptr<Impl> impl;
    try {
        // The acceptor's event loop takes descriptors, and throws without.
        impl = std::make_unique<Impl>(options, pool);
    } catch (const std::exception& e) {
        return Error{"listen tcp " + options.address + ": " + e.what()};
    }
    const bool wildcard = hp->host.empty() || hp->host == "::";
    if (wildcard) {
        // All interfaces, IPv4 and IPv6 on one socket where IPv6 exists.
        impl->display = (hp->host.empty() ? ":" : "[::]:") + std::to_string(*port);
        auto r = impl->bind(tcp::endpoint(tcp::v6(), *port), true);
        if (!r) {
            boost::system::error_code ec;
            // Only a system without IPv6 falls back to IPv4. The probe opens a bare IPv6 socket:
            // if that works, or fails for a reason other than EAFNOSUPPORT, the first error, such
            // as a port in use, is the real one and is returned.
            tcp::acceptor probe(impl->ioc);
            probe.open(tcp::v6(), ec);
            if (!ec || platform::socketErrno(ec.value()) != EAFNOSUPPORT) {
                return r.error();
            }
            auto r4 = impl->bind(tcp::endpoint(tcp::v4(), *port), false);
            if (!r4) {
                return r4.error();
            }
        }
    } else {
        auto addr = resolveHost(hp->host);
        if (!addr) {
            return addr.error();
        }
        tcp::endpoint ep(*addr, *port);
        impl->display = formatEndpoint(ep);
        auto r = impl->bind(ep, false);
        if (!r) {
            return r.error();
        }
    }
    return std::unique_ptr<Listener>(new Listener(std::move(impl)));
}

void Listener::stop() noexcept {
    // Stored before the wake-up, so that the accept loop finds it set when accept() returns.
    impl_->stopping.store(true);
    platform::wakeAcceptor(impl_->acceptor.native_handle());
}

void Listener::setTimeouts(const Timeouts& limits) noexcept {
    std::lock_guard lock(impl_->timeoutsMutex);
    impl_->options.timeouts = limits;
}

// Blocks the calling thread until stop() or an error that isn't retried. A `continue` after a
// successful accept closes the new connection, since `socket` is local to the pass and has not
// been handed on yet.
Result<void> Listener::run() {
    using namespace std::chrono_literals;
    Impl& im = *impl_;
    std::chrono::milliseconds delay{0};
    // Out of descriptors: wait, longer each time, and try again.
    auto backOff = [&](int e) {
        // Goes 5, 10, 20 ms and so on, doubling up to one second: after 640 ms comes 1000, not
        // 1280.
        delay = delay == 0ms ? 5ms : std::min<std::chrono::milliseconds>(delay * 2, 1s);
        log::line("accept tcp " + im.display + ": " + errnoText(e) + "; retrying in " +
                  std::to_string(delay.count()) + "ms");
        std::this_thread::sleep_for(delay);
    };
    bool nearlyFull = false; // the last socket took one of the reserved descriptors
    // Idle connections closed since the last warning about it.
    std::uint64_t unreported = 0;
    // With 4 workers each is asked for 32 / 4 = 8; with 16 the share of 2 is raised to 4, so a
    // round then asks for 64 in all, more than kShedPerRound.
    const std::size_t perWorker =
        std::max<std::size_t>(4, kShedPerRound / std::max<std::size_t>(1, im.pool.workers()));
    for (;;) {
        if (im.stopping.load()) {
            // Closed here, on the accepting thread: where stop() could only
            // wake it (Windows), the port now refuses connections too.
            boost::system::error_code ignored;
            im.acceptor.close(ignored);
            return {};
        }
        if (nearlyFull) {
            // Accepting waits while the reserve is in use: a connection taken
            // now could leave requests already accepted unable to open their
            // files. Clients wait in the backlog meanwhile. For the listener
            // the reserve is not there: it reports running out.
            if (platform::descriptorReserveInUse(im.acceptor.native_handle())) {
                // Idle connections give way first: those waiting for a request
                // or its head, of the client holding the most, oldest first.
                if (const std::size_t closed = im.pool.shedIdle(perWorker, 50ms); closed > 0) {
                    metrics::countIdleClosed(closed);
                    unreported += closed;
                    // The gate may hold the line back; `unreported` then carries over to the next
                    // one that passes.
                    if (gShedWarning.pass()) {
                        log::line("WARNING: descriptors short; closed " +
                                  std::to_string(unreported) + " idle connections");
                        unreported = 0;
                    }
                    delay = 0ms;
                    continue;
                }
                backOff(EMFILE);
                continue;
            }
            nearlyFull = false;
            delay = 0ms;
        }
        // The worker is chosen before accepting because the socket is tied to a context when it is
        // made.
        asio::io_context& ctx = im.pool.impl().pick();
        std::optional<tcp::socket> socket;
        boost::system::error_code ec;
        try {
            socket.emplace(ctx);
        } catch (const std::exception& e) {
            return Error{"accept tcp " + im.display + ": " + e.what()};
        }
        im.acceptor.accept(*socket, ec);
        if (ec) {
            // With stop() under way, whatever accept() reports is treated as the end, not as a
            // failure.
            if (im.stopping.load()) {
                return {};
            }
            const int e = platform::socketErrno(ec.value());
            if (isQuietAcceptError(e)) {
                continue;
            }
            if (isResourceAcceptError(e)) {
                // Only a descriptor shortage leads to the reserve check and the shedding above;
                // for ENOBUFS and ENOMEM the delay alone has to do.
                nearlyFull = e == EMFILE || e == ENFILE; // resume with the reserve free
                backOff(e);
                continue;
            }
            return Error{"accept tcp " + im.display + ": " + errnoText(e)};
        }
        delay = 0ms;
        nearlyFull = platform::takesReservedDescriptor(socket->native_handle());
        // One copy serves both the admission check and the connection, so a reload in between
        // can't mix two settings.
        const Timeouts limits = im.timeouts();
        Arrival arrival;
        // The client key is needed for the limit and also when descriptors are short, since
        // shedding goes by client; otherwise the peer lookup is saved.
        if (limits.maxPerClient != 0 || nearlyFull) {
            boost::system::error_code pe;
            const tcp::endpoint peer = socket->remote_endpoint(pe);
            if (pe) {
                continue; // gone already
            }
            arrival.client = clientKey(peer.address());
        }
        if (limits.maxPerClient != 0) {
            ClientAdmission a = admitClient(arrival.client, limits.maxPerClient);
            if (!a.admitted) {
                // Closed before a byte is read: the cheapest answer to a
                // client that already holds its share.
                metrics::countClientRefused();
                if (a.logNow) {
                    boost::system::error_code pe;
                    log::line("WARNING: " + formatEndpoint(socket->remote_endpoint(pe)) +
                              ": over MaxConnectionsPerClient (" +
                              std::to_string(limits.maxPerClient) + "), connection closed");
                }
                continue;
            }
            arrival.slot = std::move(a.slot);
        }
        arrival.acceptedMs = steadyMillis();
        im.dispatch(std::move(*socket), ctx, limits, std::move(arrival));
    }
}

} // namespace lumbra::http
