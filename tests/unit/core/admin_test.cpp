#include "core/admin.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace lumbra {
namespace {

TEST(AdminReload, OnlyPeersOnThisMachineMayAsk) {
    struct Case {
        std::string_view peer;
        bool loopback;
    } const kCases[] = {
        {"127.0.0.1:5000", true},
        {"127.45.6.7:1", true},
        {"[::1]:5000", true},
        {"[::ffff:127.0.0.1]:5000", true},
        {"10.0.0.1:5000", false},
        {"128.0.0.1:5000", false},
        {"[::2]:5000", false},
        {"[2001:db8::1]:80", false},
        {"", false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.peer);
        EXPECT_EQ(isLoopbackPeer(c.peer), c.loopback);
    }
}

} // namespace
} // namespace lumbra
