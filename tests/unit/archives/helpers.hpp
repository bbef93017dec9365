#pragma once

// Small helpers shared by the archive tests.

#include "common/log.hpp"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace lumbra::test {

// Descriptors open in this process right now.
inline int openFdCount() {
    int n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        ++n;
    }
    return n;
}

// Sends the process-wide log into a temporary file while alive.
class LogCapture {
public:
    LogCapture() : file_(std::tmpfile()) {
        if (file_ == nullptr) {
            throw std::runtime_error("tmpfile");
        }
        log::setOutputFd(fileno(file_));
    }
    ~LogCapture() {
        log::setOutputFd(-1);
        std::fclose(file_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text() const {
        std::string out;
        char buf[4096];
        off_t off = 0;
        for (;;) {
            ssize_t n = ::pread(fileno(file_), buf, sizeof buf, off);
            if (n <= 0) {
                break;
            }
            out.append(buf, static_cast<std::size_t>(n));
            off += n;
        }
        return out;
    }

private:
    std::FILE* file_;
};

inline std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// `size` bytes at `offset` of the file (fewer at its end).
inline std::string readRange(const std::string& path, std::int64_t offset, std::uint32_t size) {
    std::ifstream f(path, std::ios::binary);
    f.seekg(offset);
    std::string out(size, '\0');
    f.read(out.data(), size);
    out.resize(static_cast<std::size_t>(f.gcount()));
    return out;
}

} // namespace lumbra::test
