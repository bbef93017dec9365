#pragma once

// The logger's queue: a fixed ring of bytes that callers append whole lines
// to and one writer thread of its own drains to a descriptor. Callers never
// wait for the descriptor: when the ring has no room for a line the line is
// dropped and counted, and once the writer has made room again the line
//   WARNING: N log lines dropped
// takes the dropped lines' place in the stream. Lines keep the order in
// which they were appended.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

namespace lumbra::log {

class LineQueue {
public:
    // Allocates `capacity` bytes and starts the writer thread, with every
    // signal blocked so that signals keep going to the threads that wait
    // for them. A negative `fd` means standard error.
    LineQueue(std::size_t capacity, int fd);
    // Writes what is queued, then stops the writer. Waits for the
    // descriptor as long as it takes.
    ~LineQueue();
    LineQueue(const LineQueue&) = delete;
    LineQueue& operator=(const LineQueue&) = delete;

    // Appends one complete line (ending in '\n'); false when it was dropped.
    bool push(std::string_view line) noexcept;

    // Waits until every line appended so far has been written (or dropped),
    // but no longer than `limit`; true when the queue was emptied.
    bool flush(std::chrono::milliseconds limit) noexcept;

    void setFd(int fd) noexcept;

    // Lines dropped since the last warning was queued.
    std::uint64_t pendingDrops() noexcept;

private:
    void run() noexcept;
    void append(std::string_view bytes) noexcept;
    bool queueDropWarning() noexcept;

    const std::size_t capacity_;
    std::unique_ptr<char[]> ring_;
    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable emptied_;
    // Guarded by mutex_. The writer reads [head_, head_ + its chunk) without
    // the lock; callers only ever write into the free part of the ring.
    std::size_t head_ = 0;
    std::size_t used_ = 0;
    std::uint64_t dropped_ = 0;
    bool writing_ = false;
    bool stop_ = false;
    int fd_;
    std::thread writer_;
};

// "YYYY/MM/DD HH:MM:SS " in local time, cached per thread for the second.
std::string_view timePrefix() noexcept;

} // namespace lumbra::log
