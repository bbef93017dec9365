#include "support/log_capture.hpp"

#include "common/log.hpp"

#include <cstdio>
#include <stdexcept>
#ifdef _WIN32
#include <cstdlib>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#else
#include <unistd.h>
#endif

namespace lumbra::test {

namespace {

// An anonymous file for the log. The Windows C runtime's tmpfile() picks
// names that tests run side by side can pick too: there the name is
// created exclusively and tried again on a clash, and the file goes away
// when it is closed.
FILE* temporaryFile() {
#ifdef _WIN32
    for (int attempt = 0; attempt < 100; ++attempt) {
        char* name = ::_tempnam(nullptr, "lumbra-log-");
        if (name == nullptr) {
            return nullptr;
        }
        const int fd = ::_open(name, _O_CREAT | _O_EXCL | _O_RDWR | _O_BINARY | _O_TEMPORARY,
                               _S_IREAD | _S_IWRITE);
        std::free(name);
        if (fd >= 0) {
            return ::_fdopen(fd, "w+b");
        }
    }
    return nullptr;
#else
    return std::tmpfile();
#endif
}

} // namespace

LogCapture::LogCapture() : file_(temporaryFile()) {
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
