#include "common/log.hpp"

#include <atomic>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <string>
#include <unistd.h>

namespace lumbra::log {
namespace {

std::atomic<bool> gTimestamps{false};
std::atomic<int> gFd{-1};
std::mutex gWriteMutex;

// Formats the local-time prefix, reusing the text while the second is unchanged.
std::string_view prefix() noexcept {
    thread_local time_t cachedSecond = -1;
    thread_local char buf[32];
    thread_local size_t len = 0;
    time_t now = ::time(nullptr);
    if (now != cachedSecond) {
        struct tm tmv {};
        ::localtime_r(&now, &tmv);
        len = ::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tmv);
        cachedSecond = now;
    }
    return {buf, len};
}

void writeAll(int fd, const char* p, size_t n) noexcept {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
}

} // namespace

void setTimestamps(bool on) noexcept { gTimestamps.store(on, std::memory_order_relaxed); }
bool timestamps() noexcept { return gTimestamps.load(std::memory_order_relaxed); }
void setOutputFd(int fd) noexcept { gFd.store(fd, std::memory_order_relaxed); }

void line(std::string_view message) noexcept {
    thread_local std::string buf;
    try {
        buf.clear();
        if (timestamps()) {
            buf.append(prefix());
        }
        buf.append(message);
        if (buf.empty() || buf.back() != '\n') {
            buf.push_back('\n');
        }
    } catch (...) {
        return; // out of memory: drop the line rather than fail the caller
    }
    int fd = gFd.load(std::memory_order_relaxed);
    if (fd < 0) {
        fd = STDERR_FILENO;
    }
    std::lock_guard<std::mutex> lock(gWriteMutex);
    writeAll(fd, buf.data(), buf.size());
}

} // namespace lumbra::log
