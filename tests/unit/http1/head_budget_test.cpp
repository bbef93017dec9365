// The server-wide budget for read buffers of unfinished HTTP/1 heads.

#include "http1/head_budget.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace lumbra::http {
namespace {

TEST(HeadReservation, GrowsWithinTheBudgetAndGivesBackOnShrinkAndEnd) {
    // The count is shared by all reservations in the process, so totals are measured from this
    // starting value.
    const std::size_t base = headBytesReserved();
    constexpr std::size_t kBudget = 1000;
    {
        HeadReservation a;
        HeadReservation b;
        struct Step {
            HeadReservation* who;
            std::size_t bytes;
            bool granted;
            std::size_t total; // reserved by a and b together afterwards
        };
        // A refused resize leaves the old size in place: with a at 600 and b at 300, raising b to
        // 500 would need 1100 of 1000, so the total stays 900. Reaching exactly 1000 is allowed.
        const Step steps[] = {
            {&a, 600, true, 600},  {&b, 300, true, 900},   {&b, 500, false, 900},
            {&a, 700, true, 1000}, {&a, 701, false, 1000}, {&a, 100, true, 400},
            {&b, 900, true, 1000}, {&b, 0, true, 100},
        };
        for (const Step& s : steps) {
            SCOPED_TRACE(s.total);
            EXPECT_EQ(s.who->resize(s.bytes, kBudget), s.granted);
            EXPECT_EQ(headBytesReserved() - base, s.total);
        }
        EXPECT_EQ(a.held(), 100u);
        EXPECT_EQ(b.held(), 0u);
    }
    // Leaving the block destroys a while it still holds 100 bytes, and those must come back.
    EXPECT_EQ(headBytesReserved(), base);
}

TEST(HeadReservation, ManyHoldersNeverTogetherPassTheBudget) {
    const std::size_t base = headBytesReserved();
    std::vector<std::unique_ptr<HeadReservation>> holders;
    std::size_t granted = 0;
    for (int i = 0; i < 100; ++i) {
        holders.push_back(std::make_unique<HeadReservation>());
        // Each share is a little more than 1/64 of the budget, so 64 of them cannot fit and at
        // most 63 are granted.
        if (holders.back()->resize(kHeadBudget / 64 + 1)) {
            ++granted;
        }
    }
    EXPECT_LT(granted, 64u);
    EXPECT_LE(headBytesReserved(), kHeadBudget);
    holders.clear();
    EXPECT_EQ(headBytesReserved(), base);
}

} // namespace
} // namespace lumbra::http
