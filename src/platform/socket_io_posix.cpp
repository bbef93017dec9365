/*
 * Wraps the receive, send and sendfile system calls so that each gives a status, a byte count and
 * an errno value. Calls interrupted by a signal are repeated, and other errors go through one
 * helper that tells a socket that is not ready from a broken connection. A call may move fewer
 * bytes than asked; going on from there is left to the caller.
 */
#include "platform/socket_io.hpp"

#include <cerrno>
#include <sys/sendfile.h>
#include <sys/socket.h>

namespace lumbra::platform {
namespace {

SocketIo failure(int err) noexcept {
    if (err == EAGAIN || err == EWOULDBLOCK) {
        return {SocketStatus::WouldBlock, 0, err};
    }
    return {SocketStatus::Failed, 0, err};
}

} // namespace

SocketIo socketReceive(NativeSocket s, void* data, std::size_t n) noexcept {
    for (;;) {
        const ssize_t got = ::recv(s, data, n, 0);
        if (got >= 0) {
            return {SocketStatus::Ok, static_cast<std::size_t>(got)};
        }
        if (errno != EINTR) {
            return failure(errno);
        }
    }
}

SocketIo socketSend(NativeSocket s, const void* data, std::size_t n) noexcept {
    for (;;) {
        const ssize_t sent = ::send(s, data, n, MSG_NOSIGNAL);
        if (sent >= 0) {
            return {SocketStatus::Ok, static_cast<std::size_t>(sent)};
        }
        if (errno != EINTR) {
            return failure(errno);
        }
    }
}

SocketIo socketSendGather(NativeSocket s, const iovec* iov, std::size_t count, bool more) noexcept {
    msghdr msg{};
    // The msghdr field is not const, but sendmsg only reads the pieces.
    msg.msg_iov = const_cast<iovec*>(iov);
    msg.msg_iovlen = count;
    const int flags = MSG_NOSIGNAL | (more ? MSG_MORE : 0);
    for (;;) {
        const ssize_t sent = ::sendmsg(s, &msg, flags);
        if (sent >= 0) {
            return {SocketStatus::Ok, static_cast<std::size_t>(sent)};
        }
        if (errno != EINTR) {
            return failure(errno);
        }
    }
}

bool canSendFileDirectly() noexcept {
    return true;
}

SocketIo socketSendFile(NativeSocket s, NativeFile f, std::uint64_t offset,
                        std::size_t length) noexcept {
    // sendfile advances this local copy and leaves the file's own position alone, so the caller
    // has to add the returned bytes to its offset.
    auto off = static_cast<off_t>(offset);
    for (;;) {
        const ssize_t sent = ::sendfile(s, f, &off, length);
        // At the end of the file this is Ok with 0 bytes, which a caller must not take for
        // progress.
        if (sent >= 0) {
            return {SocketStatus::Ok, static_cast<std::size_t>(sent)};
        }
        if (errno != EINTR) {
            return failure(errno);
        }
    }
}

int setListenAddressUse(NativeSocket s) noexcept {
    const int on = 1;
    return ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 ? 0 : errno;
}

void wakeAcceptor(NativeSocket s) noexcept {
    // Shutting down a listening socket takes it out of the listening state
    // (new connections are refused) and wakes a thread blocked in accept.
    ::shutdown(s, SHUT_RD);
}

int socketErrno(int code) noexcept {
    return code;
}

} // namespace lumbra::platform
