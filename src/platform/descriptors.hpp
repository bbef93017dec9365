#pragma once

// The process's descriptor budget, for the start-up check that the event
// loops and listeners fit in it.

#include "platform/socket_io.hpp"

#include <cstdint>
#include <optional>

namespace lumbra::platform {

// The soft limit of open descriptors; nullopt when there is none to speak
// of (unlimited, or a platform without one).
std::optional<std::uint64_t> descriptorLimit() noexcept;

// Descriptors open now; nullopt when it cannot be told.
std::optional<std::uint64_t> openDescriptors() noexcept;

// The soft limit as it is set (unlimited included, as a very large number);
// nullopt when it cannot be read or the platform has none.
std::optional<std::uint64_t> descriptorSoftLimit() noexcept;

// Descriptors are kept free for the connections already accepted (the files
// their requests open): an eighth of the limit, at most 256. The limit is
// read each time: it can be changed from outside while the server runs.
// True when the next descriptor would be one of those (`anyOpen`: any open
// descriptor, duplicated to learn the next number); never on Windows,
// whose handles have no such limit.
bool descriptorReserveInUse(NativeSocket anyOpen) noexcept;
// True when the just accepted `accepted` is one of the reserved descriptors.
bool takesReservedDescriptor(NativeSocket accepted) noexcept;

} // namespace lumbra::platform
