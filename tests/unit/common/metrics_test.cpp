/*
 * Checks the process-wide response, reload and connection numbers by acting on them and reading
 * them back through metrics::totals() and metrics::connectionGauges(). The counters outlive each
 * test, so a test takes a reading first and checks the growth, or asks only for a lower bound.
 * Worker threads are joined before the second reading, which makes their counts complete by then.
 */
#include "common/metrics.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

namespace lumbra::test {
namespace {

// Searches a fresh snapshot for the pair; a pair without an entry reads as 0, so a baseline can be
// taken before the first response is counted.
std::uint64_t responses(metrics::Protocol p, int status) {
    for (const auto& r : metrics::totals().responses) {
        if (r.protocol == p && r.status == status) {
            return r.count;
        }
    }
    return 0;
}

TEST(Metrics, ThreadCountsAreSummedOnScrape) {
    const auto before = responses(metrics::Protocol::Http11, 206);
    const auto bytesBefore = metrics::totals().responseBytes;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < 1000; ++i) {
                metrics::countResponse(metrics::Protocol::Http11, 206);
                metrics::countResponseBytes(3);
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    // Threads that ended keep their counts.
    EXPECT_EQ(responses(metrics::Protocol::Http11, 206), before + 4000);
    EXPECT_EQ(metrics::totals().responseBytes, bytesBefore + 12000);
}

TEST(Metrics, StatusesOutsideTheRangeCountAsOther) {
    const auto other = responses(metrics::Protocol::Http2, 0);
    // 100 and 599 are the inclusive ends of the range, so of these five only 99, 600 and -1 land
    // under status 0, which grows by 3.
    for (const int status : {99, 600, -1, 100, 599}) {
        metrics::countResponse(metrics::Protocol::Http2, status);
    }
    EXPECT_EQ(responses(metrics::Protocol::Http2, 0), other + 3);
    EXPECT_GE(responses(metrics::Protocol::Http2, 100), 1u);
    EXPECT_GE(responses(metrics::Protocol::Http2, 599), 1u);
}

TEST(Metrics, IgnoredThreadsCountNothing) {
    const auto before = responses(metrics::Protocol::Http10, 418);
    std::thread([] {
        metrics::ignoreThisThread();
        metrics::countResponse(metrics::Protocol::Http10, 418);
    }).join();
    EXPECT_EQ(responses(metrics::Protocol::Http10, 418), before);
}

TEST(Metrics, GaugesByNameAndRareCounters) {
    auto& a = metrics::connectionsOpen("Listen");
    EXPECT_EQ(&a, &metrics::connectionsOpen("Listen"));
    EXPECT_NE(&a, &metrics::connectionsOpen("ListenTLS"));
    a.fetch_add(2);
    bool found = false;
    for (const auto& g : metrics::connectionGauges()) {
        if (g.listener == "Listen") {
            EXPECT_EQ(g.open, a.load());
            found = true;
        }
    }
    EXPECT_TRUE(found);
    // Takes back the 2 added above, since the gauge is shared by the whole process.
    a.fetch_sub(2);

    const auto t = metrics::totals();
    metrics::countReload(true);
    metrics::countReload(false);
    metrics::countReload(false);
    const auto u = metrics::totals();
    EXPECT_EQ(u.reloadsOk, t.reloadsOk + 1);
    EXPECT_EQ(u.reloadsFailed, t.reloadsFailed + 2);
}

} // namespace
} // namespace lumbra::test
