#include "platform/descriptors.hpp"

namespace lumbra::platform {

// Windows has no per-process limit of open handles to budget for.

std::optional<std::uint64_t> descriptorLimit() noexcept {
    return std::nullopt;
}

std::optional<std::uint64_t> openDescriptors() noexcept {
    return std::nullopt;
}

std::optional<std::uint64_t> descriptorSoftLimit() noexcept {
    return std::nullopt;
}

bool descriptorReserveInUse(NativeSocket) noexcept {
    return false;
}

bool takesReservedDescriptor(NativeSocket) noexcept {
    return false;
}

} // namespace lumbra::platform
