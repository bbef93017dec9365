#include "platform/output.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <io.h>

namespace lumbra::platform {
namespace {

// The C runtime opens standard output and error in text mode, which would
// write every "\n" as "\r\n": lines go out as they are on every platform.
const bool kBinaryOutput = [] {
    ::_setmode(1, _O_BINARY);
    ::_setmode(2, _O_BINARY);
    return true;
}();

} // namespace

void writeAll(int fd, const char* p, std::size_t n, bool /*waitWhenFull*/) noexcept {
    (void)kBinaryOutput;
    while (n > 0) {
        const unsigned chunk = n > 0x10000000 ? 0x10000000u : static_cast<unsigned>(n);
        const int w = ::_write(fd, p, chunk);
        if (w < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

} // namespace lumbra::platform
