#pragma once

// The process's descriptor budget, for the start-up check that the event
// loops and listeners fit in it.

#include <cstdint>
#include <optional>

namespace lumbra::platform {

// The soft limit of open descriptors; nullopt when there is none to speak
// of (unlimited, or a platform without one).
std::optional<std::uint64_t> descriptorLimit() noexcept;

// Descriptors open now; nullopt when it cannot be told.
std::optional<std::uint64_t> openDescriptors() noexcept;

} // namespace lumbra::platform
