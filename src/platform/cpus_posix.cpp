#include "platform/cpus.hpp"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <sched.h>
#include <string>
#include <thread>

namespace lumbra::platform {

namespace {

// A small file of /proc or /sys, whole; empty when it cannot be read.
std::string readSmallFile(const std::string& path) {
    std::string out;
    const std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "re"), &std::fclose);
    if (f == nullptr) {
        return out;
    }
    char buf[4096];
    std::size_t n = 0;
    while (out.size() < 65536 && (n = std::fread(buf, 1, sizeof buf, f.get())) > 0) {
        out.append(buf, n);
    }
    return out;
}

unsigned affinityCount() noexcept {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) {
            return static_cast<unsigned>(n);
        }
    }
    const unsigned hw = std::thread::hardware_concurrency();
    return hw == 0 ? 1 : hw;
}

// The smallest quota on the way from the process's group up to the root:
// a parent's limit binds its children too.
std::optional<unsigned> cgroupQuota() {
    const std::string self = readSmallFile("/proc/self/cgroup");
    const auto group = unifiedCgroupOf(self);
    if (!group) {
        return std::nullopt;
    }
    std::string dir(*group);
    std::optional<unsigned> best;
    for (;;) {
        const auto q = cpuQuotaOf(readSmallFile("/sys/fs/cgroup" + dir + "/cpu.max"));
        if (q && (!best || *q < *best)) {
            best = q;
        }
        const std::size_t slash = dir.rfind('/');
        if (slash == std::string::npos || dir.size() <= 1) {
            break;
        }
        dir.resize(slash == 0 ? 1 : slash);
        if (dir == "/") {
            // The root group has no cpu.max of its own.
            break;
        }
    }
    return best;
}

} // namespace

unsigned usableCpuCount() noexcept {
    const unsigned mask = affinityCount();
    try {
        if (const auto quota = cgroupQuota(); quota && *quota < mask) {
            return *quota < 1 ? 1 : *quota;
        }
    } catch (...) {
        // Out of memory reading two small files: the mask stands.
    }
    return mask;
}

} // namespace lumbra::platform
