#pragma once

// The process-wide line logger. Every message becomes exactly one line on
// standard error (a newline is added when missing), written with a single
// write under one mutex so concurrent writers never interleave. By default
// lines are bare; with timestamps on, each begins "YYYY/MM/DD HH:MM:SS "
// in local time.

#include <string_view>

namespace lumbra::log {

void setTimestamps(bool on) noexcept;
bool timestamps() noexcept;

// Redirects output to another descriptor (tests); -1 restores stderr.
void setOutputFd(int fd) noexcept;

void line(std::string_view message) noexcept;

} // namespace lumbra::log
