#include "support/log_capture.hpp"

#include "common/log.hpp"

#include <stdexcept>
#include <unistd.h>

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
    off_t off = 0;
    for (;;) {
        const ssize_t n = ::pread(fileno(file_), buf, sizeof buf, off);
        if (n <= 0) {
            break;
        }
        out.append(buf, static_cast<std::size_t>(n));
        off += n;
    }
    return out;
}

} // namespace lumbra::test
