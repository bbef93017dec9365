/*
 * Sends a state string as one datagram to the Unix socket named in the environment. The name is
 * read on the first call and kept; each call checks it, builds a socket address from it and sends
 * through a fresh socket that closes itself on return.
 */
#include "platform/service_notify.hpp"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace lumbra::platform {
namespace {

// Owns the datagram socket of one notification; closes it in the destructor.
struct SocketOwner {
    explicit SocketOwner(int descriptor) noexcept : fd(descriptor) {}
    SocketOwner(const SocketOwner&) = delete;
    SocketOwner& operator=(const SocketOwner&) = delete;
    ~SocketOwner() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    const int fd;
};

} // namespace

void notifyServiceManager(std::string_view state) noexcept {
    // Read once: the environment is not written after start-up.
    static const std::string target = [] {
        const char* v = std::getenv("NOTIFY_SOCKET");
        return std::string(v != nullptr ? v : "");
    }();
    sockaddr_un addr{};
    // The size check leaves room for a terminator: a 108-byte sun_path takes at most 107
    // characters.
    if (target.size() < 2 || target.size() >= sizeof addr.sun_path ||
        (target[0] != '/' && target[0] != '@')) {
        return;
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, target.data(), target.size());
    // The length covers only the bytes in use: "@abc" counts 4, while "/abc" counts 5 with its
    // terminator, already zero from the initialisation.
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + target.size());
    if (target[0] == '@') {
        addr.sun_path[0] = '\0'; // abstract name: no terminator counted
    } else {
        len += 1;
    }
    const SocketOwner sock{::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    if (sock.fd < 0) {
        return;
    }
    ssize_t sent;
    do {
        sent = ::sendto(sock.fd, state.data(), state.size(), MSG_NOSIGNAL,
                        reinterpret_cast<const sockaddr*>(&addr), len);
    } while (sent < 0 && errno == EINTR);
}

} // namespace lumbra::platform
