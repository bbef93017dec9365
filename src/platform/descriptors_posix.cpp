/*
 * Judges how near the process is to its descriptor limit. POSIX hands out the lowest free number,
 * so a descriptor's number shows how full the table is below it. The two reserve checks compare
 * such a number with a ceiling worked out afresh on each call, while the remaining functions
 * report the limit and the count of open descriptors.
 */
#include "platform/descriptors.hpp"

#include <algorithm>
#include <climits>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/resource.h>
#include <unistd.h>

namespace lumbra::platform {
namespace {

constexpr rlim_t kMaxDescriptorReserve = 256;

// The lowest descriptor number at which accepting stops.
int acceptCeiling() noexcept {
    rlimit rl{};
    // Without a usable limit the ceiling is INT_MAX, so ordinary descriptor numbers stay below it.
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY ||
        rl.rlim_cur > static_cast<rlim_t>(INT_MAX)) {
        return INT_MAX;
    }
    // A limit of 1024 reserves 128 and gives a ceiling of 896; 4096 would reserve 512, is held to
    // 256 and gives 3840.
    const rlim_t reserve = std::min(kMaxDescriptorReserve, rl.rlim_cur / 8);
    return static_cast<int>(rl.rlim_cur - reserve);
}

// The number the next descriptor would get; every number below it is in use.
int lowestFreeDescriptor(int anyOpen) noexcept {
    const int probe = ::fcntl(anyOpen, F_DUPFD_CLOEXEC, 0);
    // A failed duplicate, as when the table is full, yields INT_MAX, which reaches any ceiling:
    // the reserve then counts as in use.
    if (probe < 0) {
        return INT_MAX;
    }
    ::close(probe);
    return probe;
}

} // namespace

bool descriptorReserveInUse(NativeSocket anyOpen) noexcept {
    return lowestFreeDescriptor(anyOpen) >= acceptCeiling();
}

bool takesReservedDescriptor(NativeSocket accepted) noexcept {
    return accepted >= acceptCeiling();
}

std::optional<std::uint64_t> descriptorSoftLimit() noexcept {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(lim.rlim_cur);
}

std::optional<std::uint64_t> descriptorLimit() noexcept {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(rl.rlim_cur);
}

std::optional<std::uint64_t> openDescriptors() noexcept {
    const std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir("/proc/self/fd"), &::closedir);
    if (d == nullptr) {
        return std::nullopt;
    }
    std::uint64_t n = 0;
    while (const dirent* e = ::readdir(d.get())) {
        if (e->d_name[0] != '.') {
            ++n;
        }
    }
    // The listing's own descriptor is not the process's.
    return n > 0 ? n - 1 : 0;
}

} // namespace lumbra::platform
