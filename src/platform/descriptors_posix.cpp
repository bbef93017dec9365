#include "platform/descriptors.hpp"

#include <dirent.h>
#include <memory>
#include <sys/resource.h>

namespace lumbra::platform {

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
