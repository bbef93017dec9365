/*
 * Opens one UDP socket per worker on a shared address and puts an HTTP/3 endpoint on each. Opening
 * runs in stages: resolve the address, test it with a lone bind, bind the shared sockets, fill the
 * state the endpoints have in common, build the endpoints and only then start them. The error
 * returns all lie before the first start, so a failed open leaves no endpoint running. Stopping
 * goes to each endpoint, while new timeouts go to the shared state.
 */
#include "server/quic_listener.hpp"

#include "common/file_handle.hpp"
#include "common/metrics.hpp"
#include "http3/quic_endpoint.hpp"
#include "server/server.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace lumbra::http {
namespace {

// Receive and send buffers of each socket: room for bursts from many
// clients between two turns of the worker.
constexpr int kSocketBuffer = 4 * 1024 * 1024;

// `dualStack` asks bindUdp to clear IPV6_V6ONLY; it is set just for the IPv6 wildcard, not for a
// specific IPv6 address.
struct UdpAddress {
    sockaddr_storage addr{};
    socklen_t len = 0;
    bool dualStack = false;
};

Error udpError(const std::string& address, std::string_view what) {
    return Error{"listen udp " + address + ": " + std::string(what)};
}

// "host:port" (IPv6 literals in brackets); an empty host or "::" is every
// interface, IPv4 too where the system has IPv6.
Result<UdpAddress> resolveUdp(const std::string& address) {
    std::string host;
    std::string port;
    if (!address.empty() && address[0] == '[') {
        const std::size_t close = address.find(']');
        // For "[::1]:443" the bracket closes at index 4, so the host is "::1" and the port starts
        // at index 6; "[::1]" alone ends here for want of a colon.
        if (close == std::string::npos || close + 1 >= address.size() ||
            address[close + 1] != ':') {
            return udpError(address, "missing port in address");
        }
        host = address.substr(1, close - 1);
        port = address.substr(close + 2);
    } else {
        const std::size_t colon = address.rfind(':');
        if (colon == std::string::npos) {
            return udpError(address, "missing port in address");
        }
        host = address.substr(0, colon);
        port = address.substr(colon + 1);
        // The split is at the last colon, so an unbracketed "::1:443" leaves the host "::1" and is
        // refused instead of guessed at.
        if (host.find(':') != std::string::npos) {
            return udpError(address, "too many colons in address");
        }
    }
    if (port.empty()) {
        return udpError(address, "invalid port");
    }
    UdpAddress out;
    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_PASSIVE;
    const bool wildcard = host.empty() || host == "::";
    hints.ai_family = wildcard ? AF_INET6 : AF_UNSPEC;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(wildcard ? nullptr : host.c_str(), port.c_str(), &hints, &res);
    // The IPv6 lookup may fail on a system without IPv6, so the wildcard is tried again as IPv4; a
    // named host was already looked up in both families.
    if (rc != 0 && wildcard) {
        hints.ai_family = AF_INET;
        rc = ::getaddrinfo(nullptr, port.c_str(), &hints, &res);
    }
    if (rc != 0 || res == nullptr) {
        return udpError(address, std::string("lookup: ") + ::gai_strerror(rc));
    }
    const addrinfo* pick = res;
    for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET && !wildcard) {
            pick = ai; // IPv4 preferred for names, as on the TCP listeners
            break;
        }
    }
    std::memcpy(&out.addr, pick->ai_addr, pick->ai_addrlen);
    out.len = static_cast<socklen_t>(pick->ai_addrlen);
    out.dualStack = wildcard && pick->ai_family == AF_INET6;
    ::freeaddrinfo(res);
    return out;
}

// The options are set before bind(), where SO_REUSEPORT and IPV6_V6ONLY have to be in place. The
// buffer sizes are best effort: their results are ignored, so a system that grants less does not
// stop the listener from opening.
Result<FileHandle> bindUdp(const std::string& address, const UdpAddress& a, bool reusePort) {
    FileHandle fd(::socket(a.addr.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.isOpen()) {
        return udpError(address, "socket: " + errnoText(errno));
    }
    const int one = 1;
    const int zero = 0;
    if (a.dualStack && ::setsockopt(fd.fd(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero) != 0) {
        return udpError(address, "setsockopt: " + errnoText(errno));
    }
    if (reusePort && ::setsockopt(fd.fd(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
        return udpError(address, "setsockopt: " + errnoText(errno));
    }
    ::setsockopt(fd.fd(), SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
    ::setsockopt(fd.fd(), SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
    if (::bind(fd.fd(), reinterpret_cast<const sockaddr*>(&a.addr), a.len) != 0) {
        return udpError(address, "bind: " + errnoText(errno));
    }
    return fd;
}

} // namespace

struct QuicListener::Impl {
    // Declared before `endpoints`, so it is destroyed after them.
    QuicShared shared;
    std::vector<std::unique_ptr<QuicEndpoint>> endpoints;
    unsigned short port = 0;
};

QuicListener::QuicListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

QuicListener::~QuicListener() = default;

Result<std::unique_ptr<QuicListener>>
QuicListener::open(const std::string& address, const Router& router,
                   std::shared_ptr<QuicCredentials> credentials, const Timeouts& limits,
                   WorkerPool& pool) {
    auto a = resolveUdp(address);
    if (!a) {
        return a.error();
    }
    // The worker's index is passed to its endpoint as a std::uint8_t; with 255 workers the highest
    // is 254, which still fits.
    if (pool.workers() > 255) {
        return udpError(address, "too many workers for HTTP/3 (at most 255)");
    }
    // Bound once alone: if anyone holds the port, this fails.
    {
        // The block closes the probe's socket before the shared ones are bound; left open, without
        // SO_REUSEPORT, it would make them fail.
        auto probe = bindUdp(address, *a, false);
        if (!probe) {
            return probe.error();
        }
    }
    std::vector<FileHandle> sockets;
    for (std::size_t i = 0; i < pool.workers(); ++i) {
        auto s = bindUdp(address, *a, true);
        if (!s) {
            return s.error();
        }
        sockets.push_back(std::move(*s));
    }
    auto impl = std::make_unique<Impl>();
    sockaddr_storage bound{};
    socklen_t boundLen = sizeof bound;
    ::getsockname(sockets[0].fd(), reinterpret_cast<sockaddr*>(&bound), &boundLen);
    impl->port =
        ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port
                                          : reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);
    impl->shared.router = &router;
    impl->shared.credentials = std::move(credentials);
    impl->shared.limits = limits;
    impl->shared.openGauge = &metrics::connectionsOpen("ListenQUIC");
    // A short read counts as failure too, so the endpoints are not built on a partly filled
    // secret.
    if (::getrandom(impl->shared.secret, sizeof impl->shared.secret, 0) !=
        static_cast<ssize_t>(sizeof impl->shared.secret)) {
        return udpError(address, "no random bytes for connection IDs");
    }
    // Sockets, contexts and endpoints share one index, so shared.endpoints[i] is the endpoint on
    // worker i. The list is complete before the first start(), so no running worker sees it grow
    // while passing on a client that moved.
    for (std::size_t i = 0; i < pool.workers(); ++i) {
        const int fd = sockets[i].release();
        impl->endpoints.push_back(std::make_unique<QuicEndpoint>(
            pool.context(i), fd, static_cast<std::uint8_t>(i), impl->shared));
        impl->shared.endpoints.push_back(impl->endpoints.back().get());
    }
    for (auto& e : impl->endpoints) {
        e->start();
    }
    return std::unique_ptr<QuicListener>(new QuicListener(std::move(impl)));
}

unsigned short QuicListener::port() const noexcept {
    return impl_->port;
}

void QuicListener::stop() noexcept {
    for (auto& e : impl_->endpoints) {
        e->stop();
    }
}

void QuicListener::setTimeouts(const Timeouts& limits) noexcept {
    impl_->shared.setTimeouts(limits);
}

} // namespace lumbra::http
