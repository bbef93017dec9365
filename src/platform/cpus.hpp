#pragma once

// How many CPUs this process can keep busy: the default number of request
// event loops.

#include <optional>
#include <string_view>

namespace lumbra::platform {

// The CPUs of the affinity mask, lowered to a CPU quota of the process's
// control group (cgroup v2 `cpu.max`, rounded up) when one is set, so that a
// container given two CPUs on a large host runs two loops. At least 1.
unsigned usableCpuCount() noexcept;

// The CPUs a `cpu.max` text grants ("150000 100000" -> 2, rounded up);
// nullopt for "max ..." (no quota) and for text that is not a quota.
std::optional<unsigned> cpuQuotaOf(std::string_view cpuMax) noexcept;

// The control-group path of the unified hierarchy in a /proc/self/cgroup
// text (the "0::/path" line), nullopt without one.
std::optional<std::string_view> unifiedCgroupOf(std::string_view procSelfCgroup) noexcept;

} // namespace lumbra::platform
