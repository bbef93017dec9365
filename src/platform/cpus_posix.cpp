#include "platform/cpus.hpp"

#include <charconv>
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

std::optional<unsigned> cpuQuotaOf(std::string_view text) noexcept {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.remove_suffix(1);
    }
    const std::size_t space = text.find(' ');
    if (space == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view quota = text.substr(0, space);
    const std::string_view period = text.substr(space + 1);
    std::uint64_t q = 0;
    std::uint64_t p = 0;
    auto whole = [](std::string_view s, std::uint64_t& v) {
        auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        return ec == std::errc() && end == s.data() + s.size();
    };
    if (!whole(quota, q) || !whole(period, p) || q == 0 || p == 0) {
        return std::nullopt;
    }
    const std::uint64_t cpus = (q + p - 1) / p;
    return static_cast<unsigned>(cpus > 1u << 20 ? 1u << 20 : cpus);
}

std::optional<std::string_view> unifiedCgroupOf(std::string_view text) noexcept {
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        if (line.starts_with("0::/")) {
            return line.substr(3);
        }
        if (end == std::string_view::npos) {
            break;
        }
        text.remove_prefix(end + 1);
    }
    return std::nullopt;
}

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
