/*
 * Checks how a CPU quota text turns into a whole number of CPUs, how the path after `0::` is
 * picked out of a cgroup listing, and that the count on the running machine is never zero. The
 * first two work on fixed strings, while the last asks the real machine, so it can only assert a
 * lower bound.
 */
#include "platform/cpus.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace lumbra::platform {
namespace {

// A quota of 0 would round to no CPUs at all and a period of 0 cannot be divided by, so both must
// give nullopt, as does text with a missing or malformed number.
TEST(CpuQuota, RoundsUpAndIgnoresWhatIsNoQuota) {
    struct Case {
        std::string_view text;
        std::optional<unsigned> cpus;
    } const kCases[] = {
        {"200000 100000\n", 2u}, // docker --cpus 2
        {"150000 100000\n", 2u}, // 1.5 CPUs: two loops, neither idle for long
        {"50000 100000", 1u},    // half a CPU still needs one loop
        {"100000 100000", 1u},      {"max 100000\n", std::nullopt}, {"", std::nullopt},
        {"0 100000", std::nullopt}, {"100000", std::nullopt},       {"12x 100000", std::nullopt},
        {"100000 0", std::nullopt},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(cpuQuotaOf(c.text), c.cpus);
    }
}

TEST(CpuQuota, FindsTheUnifiedGroupAmongV1Lines) {
    EXPECT_EQ(unifiedCgroupOf("12:cpu,cpuacct:/x\n0::/system.slice/lumbra.service\n"),
              std::optional<std::string_view>("/system.slice/lumbra.service"));
    // The root path "/" counts as a group that was found, unlike the nullopt expected below.
    EXPECT_EQ(unifiedCgroupOf("0::/\n"), std::optional<std::string_view>("/"));
    EXPECT_EQ(unifiedCgroupOf("3:memory:/a\n"), std::nullopt);
    EXPECT_EQ(unifiedCgroupOf(""), std::nullopt);
}

TEST(UsableCpus, AtLeastOne) {
    EXPECT_GE(usableCpuCount(), 1u);
}

} // namespace
} // namespace lumbra::platform
