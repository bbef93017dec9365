#include "common/log_queue.hpp"

#include "common/log.hpp"
#include "platform/clock.hpp"
#include "platform/output.hpp"
#include "platform/stop.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <ctime>

namespace lumbra::log {
namespace {

// Room a drop warning may need: time prefix, 20 digits and the words.
constexpr std::size_t kDropWarningMax = 80;

} // namespace

std::string_view timePrefix() noexcept {
    thread_local time_t cachedSecond = -1;
    thread_local char buf[32];
    thread_local std::size_t len = 0;
    const time_t now = ::time(nullptr);
    if (now != cachedSecond) {
        struct tm tmv {};
        platform::localTime(now, tmv);
        len = ::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tmv);
        cachedSecond = now;
    }
    return {buf, len};
}

LineQueue::LineQueue(std::size_t capacity, int fd)
    : capacity_(std::max<std::size_t>(capacity, 1)),
      ring_(std::make_unique_for_overwrite<char[]>(capacity_)), fd_(fd) {
    // The writer inherits the mask of the thread that creates it: block
    // everything for the creation so that no signal is ever delivered to it.
    platform::startWithSignalsBlocked([this] { writer_ = std::thread([this] { run(); }); });
}

LineQueue::~LineQueue() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    work_.notify_one();
    writer_.join();
}

bool LineQueue::push(std::string_view line) noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    // Lines dropped before this one are reported in their place, so the
    // warning goes in first; without room for both, this line is counted
    // with the others (a warning per dropped line would fill the room).
    if (dropped_ > 0 &&
        (line.size() + kDropWarningMax > capacity_ - used_ || !queueDropWarning())) {
        ++dropped_;
        return false;
    }
    if (line.size() > capacity_ - used_) {
        ++dropped_;
        // With the queue empty the writer is idle and will not come back
        // for the warning; a later line would report it late.
        if (used_ == 0) {
            queueDropWarning();
        }
        return false;
    }
    append(line);
    return true;
}

bool LineQueue::flush(std::chrono::milliseconds limit) noexcept {
    std::unique_lock<std::mutex> lock(mutex_);
    return emptied_.wait_for(lock, limit, [this] { return used_ == 0 && !writing_; });
}

void LineQueue::setFd(int fd) noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    fd_ = fd;
}

std::uint64_t LineQueue::pendingDrops() noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    return dropped_;
}

// Copies `bytes` behind the queued ones (the caller checked the room) and
// wakes the writer if it was idle. Caller holds mutex_.
void LineQueue::append(std::string_view bytes) noexcept {
    const bool wasEmpty = used_ == 0;
    const std::size_t tail = (head_ + used_) % capacity_;
    const std::size_t first = std::min(bytes.size(), capacity_ - tail);
    std::memcpy(ring_.get() + tail, bytes.data(), first);
    std::memcpy(ring_.get(), bytes.data() + first, bytes.size() - first);
    used_ += bytes.size();
    if (wasEmpty) {
        work_.notify_one();
    }
}

// Queues "WARNING: N log lines dropped" if it fits. Caller holds mutex_.
bool LineQueue::queueDropWarning() noexcept {
    static constexpr std::string_view kHead = "WARNING: ";
    static constexpr std::string_view kTail = " log lines dropped\n";
    char buf[kDropWarningMax];
    std::size_t len = 0;
    if (timestamps()) {
        const std::string_view prefix = timePrefix();
        std::memcpy(buf, prefix.data(), prefix.size());
        len = prefix.size();
    }
    std::memcpy(buf + len, kHead.data(), kHead.size());
    len += kHead.size();
    len = static_cast<std::size_t>(std::to_chars(buf + len, buf + sizeof buf, dropped_).ptr - buf);
    std::memcpy(buf + len, kTail.data(), kTail.size());
    len += kTail.size();
    if (len > capacity_ - used_) {
        return false;
    }
    append({buf, len});
    dropped_ = 0;
    return true;
}

void LineQueue::run() noexcept {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        work_.wait(lock, [this] { return used_ > 0 || stop_; });
        if (used_ == 0) {
            return; // stopping, and everything is written
        }
        const std::size_t start = head_;
        const std::size_t n = std::min(used_, capacity_ - head_);
        const int fd = fd_ < 0 ? platform::kStandardError : fd_;
        writing_ = true;
        lock.unlock();
        platform::writeAll(fd, ring_.get() + start, n, true);
        lock.lock();
        writing_ = false;
        head_ = (head_ + n) % capacity_;
        used_ -= n;
        // Nothing was queued since the drops (the next line would have
        // queued the warning first), so the warning goes in right here.
        if (dropped_ > 0) {
            queueDropWarning();
        }
        if (used_ == 0) {
            emptied_.notify_all();
        }
    }
}

} // namespace lumbra::log
