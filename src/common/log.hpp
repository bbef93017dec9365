#pragma once

// The process-wide line logger. Every message becomes exactly one line on
// standard error (a newline is added when missing). By default lines are
// bare; with timestamps on, each begins "YYYY/MM/DD HH:MM:SS " in local time.
//
// Until startWriter() is called each line is written at once, whole, under
// one mutex (start-up, tests). After it, lines go into a bounded queue in
// memory that a writer thread of its own drains, so a reader of standard
// error that stops reading can never hold up the caller: when the queue is
// full, lines are dropped and counted, and "WARNING: N log lines dropped"
// stands in their place once the writer has room again.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace lumbra::log {

// Room in the queue: bytes of complete lines waiting to be written.
inline constexpr std::size_t kQueueBytes = std::size_t{4} << 20;
// How long the process waits at its end for queued lines to be written.
inline constexpr std::chrono::seconds kExitFlushWait{2};

void setTimestamps(bool on) noexcept;
bool timestamps() noexcept;

// Redirects output to another descriptor (tests); -1 restores stderr.
void setOutputFd(int fd) noexcept;

void line(std::string_view message) noexcept;

// Switches to the queue and its writer thread; later calls do nothing.
// Call it from the main thread; the writer takes no signals. If the queue
// cannot be set up, lines go on being written at once.
void startWriter() noexcept;

// Waits until every line logged so far has been written, but no longer than
// `limit`; true when nothing is left. Without the writer, returns true.
bool flush(std::chrono::milliseconds limit) noexcept;

// Lines dropped because the queue was full, since the process started.
std::uint64_t droppedLines() noexcept;

// Appends `field` so that it stays on its line for any reader that splits
// lines: bytes below 0x20, 0x7f, the C1 controls U+0080-U+009F, U+2028,
// U+2029 and every byte that is not part of valid UTF-8 become \xHH (each
// byte of the encoding). Everything else is copied unchanged.
void appendEscaped(std::string& out, std::string_view field);

} // namespace lumbra::log
