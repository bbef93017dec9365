/*
 * Pushes bytes to a descriptor with plain write calls, moving past whatever each call accepted
 * until none are left or an error ends it.
 */
#include "platform/output.hpp"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace lumbra::platform {

void writeAll(int fd, const char* p, std::size_t n, bool waitWhenFull) noexcept {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w >= 0) {
            p += w;
            n -= static_cast<std::size_t>(w);
            continue;
        }
        if (errno == EINTR) {
            continue;
        }
        if (waitWhenFull && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Waits at most a second, then tries the write again either way.
            pollfd pfd{fd, POLLOUT, 0};
            ::poll(&pfd, 1, 1000);
            continue;
        }
        return;
    }
}

} // namespace lumbra::platform
