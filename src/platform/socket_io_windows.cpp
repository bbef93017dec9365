/*
 * Gives the transports Winsock calls with the same kind of results as on POSIX. Handles are cast
 * to SOCKET, and WSAGetLastError codes become errno values before they are sorted into would-block
 * and failed. Sending a file directly is reported as unavailable, and a blocked acceptor is woken
 * by a short connection to the listener's own address.
 */
#include "platform/socket_io.hpp"
#include "platform/windows_error.hpp"

#include <cerrno>
#include <cstring>
#include <winsock2.h>
#include <ws2tcpip.h>

namespace lumbra::platform {
namespace {

SOCKET socketOf(NativeSocket s) noexcept {
    return static_cast<SOCKET>(s);
}

// Call it straight after the failing call: it reads the thread's last Winsock error, which a later
// call may overwrite.
SocketIo failure() noexcept {
    const int err = errnoOfSocketError(::WSAGetLastError());
    if (err == EWOULDBLOCK || err == EAGAIN) {
        return {SocketStatus::WouldBlock, 0, err};
    }
    return {SocketStatus::Failed, 0, err};
}

// recv and send take an int length, so one call is held to 1 GiB. A 3 GiB request moves at most
// the first 1 GiB, and the caller sees a short transfer.
int clampLength(std::size_t n) noexcept {
    return n > 0x40000000 ? 0x40000000 : static_cast<int>(n);
}

} // namespace

SocketIo socketReceive(NativeSocket s, void* data, std::size_t n) noexcept {
    const int got = ::recv(socketOf(s), static_cast<char*>(data), clampLength(n), 0);
    if (got >= 0) {
        return {SocketStatus::Ok, static_cast<std::size_t>(got)};
    }
    return failure();
}

SocketIo socketSend(NativeSocket s, const void* data, std::size_t n) noexcept {
    // Windows raises no signal for a closed peer.
    const int sent = ::send(socketOf(s), static_cast<const char*>(data), clampLength(n), 0);
    if (sent >= 0) {
        return {SocketStatus::Ok, static_cast<std::size_t>(sent)};
    }
    return failure();
}

SocketIo socketSendGather(NativeSocket s, const iovec* iov, std::size_t count,
                          bool /*more*/) noexcept {
    // Pieces beyond these go with the next call, as after any short write.
    constexpr std::size_t kMaxPieces = 64;
    WSABUF bufs[kMaxPieces];
    // Of 100 pieces, the first 64 go out now and the byte count tells the caller where to resume.
    const std::size_t n = count < kMaxPieces ? count : kMaxPieces;
    for (std::size_t i = 0; i < n; ++i) {
        bufs[i].buf = static_cast<char*>(iov[i].iov_base);
        bufs[i].len = static_cast<ULONG>(iov[i].iov_len > 0x40000000 ? 0x40000000 : iov[i].iov_len);
    }
    DWORD sent = 0;
    if (::WSASend(socketOf(s), bufs, static_cast<DWORD>(n), &sent, 0, nullptr, nullptr) != 0) {
        return failure();
    }
    return {SocketStatus::Ok, sent};
}

// TransmitFile would block a worker (it completes through overlapped I/O,
// not on a non-blocking socket): file bytes go through the copy path.
bool canSendFileDirectly() noexcept {
    return false;
}

SocketIo socketSendFile(NativeSocket, NativeFile, std::uint64_t, std::size_t) noexcept {
    return {SocketStatus::Failed, 0, EOPNOTSUPP};
}

int setListenAddressUse(NativeSocket s) noexcept {
    const BOOL on = TRUE;
    if (::setsockopt(socketOf(s), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                     reinterpret_cast<const char*>(&on), sizeof on) != 0) {
        return errnoOfSocketError(::WSAGetLastError());
    }
    return 0;
}

void wakeAcceptor(NativeSocket s) noexcept {
    // Large enough for an IPv4 or an IPv6 address; getsockname sets len to the size really used,
    // which connect needs below.
    sockaddr_storage addr{};
    int len = sizeof addr;
    if (::getsockname(socketOf(s), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        return;
    }
    // A wildcard listener is reached on loopback.
    if (addr.ss_family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&addr);
        if (in->sin_addr.s_addr == htonl(INADDR_ANY)) {
            in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        }
    } else if (addr.ss_family == AF_INET6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
        if (IN6_IS_ADDR_UNSPECIFIED(&in6->sin6_addr)) {
            in6->sin6_addr = in6addr_loopback;
        }
    } else {
        return;
    }
    // The socket must be of the listener's own address family for connect to accept the address.
    const SOCKET c = ::socket(addr.ss_family, SOCK_STREAM, IPPROTO_TCP);
    if (c == INVALID_SOCKET) {
        return;
    }
    // Non-blocking, with a bounded wait: a full backlog must not hold up the stop.
    u_long nonBlocking = 1;
    ::ioctlsocket(c, FIONBIO, &nonBlocking);
    // A non-blocking connect usually reports WSAEWOULDBLOCK while the handshake goes on, and the
    // socket turns writable once it is through.
    if (::connect(c, reinterpret_cast<sockaddr*>(&addr), len) != 0 &&
        ::WSAGetLastError() == WSAEWOULDBLOCK) {
        fd_set writable;
        FD_ZERO(&writable);
        FD_SET(c, &writable);
        // One second at most. The outcome is not looked at, as the socket is closed either way.
        timeval wait{1, 0};
        ::select(0, nullptr, &writable, nullptr, &wait);
    }
    ::closesocket(c);
}

int socketErrno(int code) noexcept {
    return errnoOfSocketError(code);
}

} // namespace lumbra::platform
