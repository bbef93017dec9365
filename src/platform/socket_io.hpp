#pragma once

// Non-blocking socket calls on an accepted TCP socket's native handle, the
// part of the transports that differs between platforms, and the listening
// socket's options. Failures come back as errno values on every platform.

#include "platform/files.hpp"

#include <cstddef>
#include <cstdint>

#ifdef _WIN32
// The gather-write record, laid out as POSIX has it; Windows' WSABUF holds
// the same two fields the other way round, so writes copy them over.
struct iovec {
    void* iov_base;
    std::size_t iov_len;
};
#else
#include <sys/uio.h>
#endif

namespace lumbra::platform {

// A descriptor on POSIX, a SOCKET on Windows (what Asio's native_handle() is).
#ifdef _WIN32
using NativeSocket = std::uintptr_t;
#else
using NativeSocket = int;
#endif

enum class SocketStatus : std::uint8_t {
    Ok,         // `bytes` moved (0 from a read: the peer closed its side)
    WouldBlock, // nothing moved; wait for readiness
    Failed,     // the connection is unusable; `error` says why
};

struct SocketIo {
    SocketStatus status;
    std::size_t bytes = 0;
    int error = 0;
};

// One receive; interrupted calls are retried.
SocketIo socketReceive(NativeSocket s, void* data, std::size_t n) noexcept;
// One send; a closed peer fails the call instead of raising SIGPIPE.
SocketIo socketSend(NativeSocket s, const void* data, std::size_t n) noexcept;
// One gathering send of `count` pieces; `more` asks the kernel to hold a
// partial segment back for what follows (MSG_MORE where there is one).
SocketIo socketSendGather(NativeSocket s, const iovec* iov, std::size_t count, bool more) noexcept;

// True where the kernel copies file bytes to a socket itself (sendfile);
// elsewhere the transports read the file into a buffer and send that.
bool canSendFileDirectly() noexcept;
// One zero-copy send of [offset, offset + length) of `f`; only where
// canSendFileDirectly().
SocketIo socketSendFile(NativeSocket s, NativeFile f, std::uint64_t offset,
                        std::size_t length) noexcept;

// Sets how the listening socket `s` shares its address, before bind: on
// POSIX the address may be bound again at once after a restart
// (SO_REUSEADDR); on Windows no other socket may bind it at all
// (SO_EXCLUSIVEADDRUSE; SO_REUSEADDR there would let a second process take
// the port). 0 or an errno value.
int setListenAddressUse(NativeSocket s) noexcept;

// Wakes a thread blocked accepting on the listening socket `s` (bound to a
// local address) without closing it: on POSIX the socket is shut down for
// reading, which also refuses new connections; Windows has no such call,
// so one connection is made to it, which the accepting thread takes and
// drops. The caller sets its stop flag first.
void wakeAcceptor(NativeSocket s) noexcept;

// The errno value for a socket error code as Asio reports it (Windows'
// WSA codes translated; POSIX values unchanged).
int socketErrno(int code) noexcept;

} // namespace lumbra::platform
