#include "net/deadline.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace lumbra::http {
namespace {

struct Owner final : DeadlineOwner {
    explicit Owner(boost::asio::io_context& ctx) : deadline(ctx.get_executor(), *this) {}
    void deadlinePassed() noexcept override { ++passed; }
    Deadline deadline;
    int passed = 0;
};

// One sweep serves every deadline of the worker: a set one passes once, a
// cleared or zero one never, one that keeps moving (bytes sent) not while
// it moves, and a deadline that goes away leaves the others intact.
TEST(Deadline, PassesOnceUnlessClearedOrMoving) {
    boost::asio::io_context ctx;
    Owner set(ctx), cleared(ctx), zero(ctx), moving(ctx), reset(ctx);
    set.deadline.set(1, kIdleLimit);
    cleared.deadline.set(1);
    cleared.deadline.clear();
    zero.deadline.set(0);
    moving.deadline.set(1, kSendLimit);
    reset.deadline.set(1);
    {
        // Deadlines that come and go around the others.
        std::vector<std::unique_ptr<Owner>> passing;
        for (int i = 0; i < 5; ++i) {
            passing.push_back(std::make_unique<Owner>(ctx));
            passing.back()->deadline.set(1);
        }
        passing.erase(passing.begin() + 2);
        passing.erase(passing.begin());
    }

    // `moving` makes progress every 100 ms for 2 s; `reset` is set again
    // (a new phase) at 0.6 s, so it passes later than `set`.
    boost::asio::steady_timer ticker(ctx);
    int ticks = 0;
    int setPassedWhenResetWas = -1;
    std::function<void()> tick = [&] {
        ticker.expires_after(std::chrono::milliseconds(100));
        ticker.async_wait([&](const boost::system::error_code&) {
            ++ticks;
            if (ticks <= 20) {
                moving.deadline.progress();
            }
            if (ticks == 6) {
                reset.deadline.set(1);
            }
            if (ticks == 20) {
                EXPECT_EQ(moving.passed, 0) << "cut while moving";
            }
            if (reset.passed == 1 && setPassedWhenResetWas < 0) {
                setPassedWhenResetWas = set.passed;
            }
            if (ticks < 40) {
                tick();
            } else {
                ctx.stop();
            }
        });
    };
    tick();
    ctx.run_for(std::chrono::seconds(8)); // ends after 4 s

    EXPECT_EQ(set.passed, 1);
    EXPECT_EQ(set.deadline.tag(), kIdleLimit);
    EXPECT_FALSE(set.deadline.isSet());
    EXPECT_EQ(cleared.passed, 0);
    EXPECT_EQ(zero.passed, 0);
    EXPECT_EQ(moving.passed, 1); // once it stopped moving
    EXPECT_EQ(reset.passed, 1);
    EXPECT_EQ(setPassedWhenResetWas, 1);
}

} // namespace
} // namespace lumbra::http
