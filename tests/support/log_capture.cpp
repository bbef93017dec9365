#include "support/log_capture.hpp"

#include "common/log.hpp"

#include <cstdio>
#include <stdexcept>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace lumbra::test {

LogCapture::LogCapture() : file_(std::tmpfile()) {
    if (file_ == nullptr) {
        throw std::runtime_error("tmpfile");
    }
    log::setOutputFd(fileno(file_));
}

LogCapture::~LogCapture() {
    log::setOutputFd(-1);
    std::fclose(file_);
}

std::string LogCapture::text() const {
    std::string out;
    char buf[4096];
#ifdef _WIN32
    // No pread on the C runtime's descriptors: read from the start, then
    // put the position back where the log writes.
    const long long end = ::_lseeki64(fileno(file_), 0, SEEK_CUR);
    ::_lseeki64(fileno(file_), 0, SEEK_SET);
    for (;;) {
        const int n = ::_read(fileno(file_), buf, sizeof buf);
        if (n <= 0) {
            break;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::_lseeki64(fileno(file_), end, SEEK_SET);
#else
    off_t off = 0;
    for (;;) {
        const ssize_t n = ::pread(fileno(file_), buf, sizeof buf, off);
        if (n <= 0) {
            break;
        }
        out.append(buf, static_cast<std::size_t>(n));
        off += n;
    }
#endif
    return out;
}

} // namespace lumbra::test
