#include "net/client_table.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace lumbra::http {
namespace {

using boost::asio::ip::make_address;

TEST(ClientKey, IPv4AddressOrIPv6Slash64) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    const Case kCases[] = {
        {"192.0.2.7", "192.0.2.7", true},
        {"192.0.2.7", "192.0.2.8", false},
        {"192.0.2.7", "::ffff:192.0.2.7", true},
        {"2001:db8:1:2::1", "2001:db8:1:2:ffff::9", true},
        {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
        {"0.0.0.1", "::1", false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.a) + " " + c.b);
        EXPECT_EQ(clientKey(make_address(c.a)) == clientKey(make_address(c.b)), c.same);
        EXPECT_NE(clientKey(make_address(c.a)), 0u);
    }
}

TEST(AdmitClient, CountsUpToTheCapAndReleasesWithTheSlot) {
    const std::uint64_t key = clientKey(make_address("198.51.100.23"));
    const std::uint64_t other = clientKey(make_address("198.51.100.24"));
    std::vector<ClientSlot> held;
    for (int i = 0; i < 3; ++i) {
        ClientAdmission a = admitClient(key, 3);
        ASSERT_TRUE(a.admitted) << i;
        held.push_back(std::move(a.slot));
    }
    ClientAdmission over = admitClient(key, 3);
    EXPECT_FALSE(over.admitted);
    EXPECT_TRUE(over.logNow);
    EXPECT_FALSE(admitClient(key, 3).logNow);    // once a second at most
    EXPECT_TRUE(admitClient(other, 3).admitted); // another client is not held back
    held.pop_back();
    ClientAdmission again = admitClient(key, 3);
    EXPECT_TRUE(again.admitted);
    held.push_back(std::move(again.slot));
    held.clear();
    for (int i = 0; i < 3; ++i) {
        held.push_back(std::move(admitClient(key, 3).slot));
    }
    EXPECT_FALSE(admitClient(key, 3).admitted);
}

} // namespace
} // namespace lumbra::http
