/*
 * Checks a Mach-style time and thread-policy interface, first on the real clock and then on a
 * virtual one that a test installs for the code under test. The environment switch and the
 * installed clock are shared by the whole process, so the tests that change them put them back
 * before they end.
 */
#include "kp_rt.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

namespace {

TEST(RtTime, TimeBaseIsOneToOneAndTimeMovesForward) {
    mach_timebase_info_data_t base{};
    ASSERT_EQ(mach_timebase_info(&base), 0);
    EXPECT_EQ(base.numer, 1u);
    EXPECT_EQ(base.denom, 1u);
    EXPECT_EQ(mach_timebase_info(nullptr), -1);
    const uint64_t a = mach_absolute_time();
    const uint64_t b = mach_absolute_time();
    EXPECT_LE(a, b);
}

TEST(RtTime, SleepUntilAnAbsoluteDeadline) {
    const uint64_t start = mach_absolute_time();
    EXPECT_EQ(mach_wait_until(start - 1000), 0); // already passed: at once
    // With the one-to-one time base a unit is a nanosecond, so this deadline lies 2 ms after
    // start.
    EXPECT_EQ(mach_wait_until(start + 2000000), 0);
    EXPECT_GE(mach_absolute_time(), start + 2000000); // never early
}

TEST(RtPolicy, SwitchedOffByTheEnvironment) {
    // The test suite runs with KP_REALTIME=0: the call must not touch the thread.
    ASSERT_STREQ(std::getenv("KP_REALTIME"), "0");
    EXPECT_EQ(kp_rt_realtime_enabled(), 0);
    thread_time_constraint_policy_data_t p{10666666, 5333333, 8000000, 1};
    EXPECT_EQ(thread_policy_set_time_constraint(&p), -1);
    EXPECT_EQ(thread_policy_set_time_constraint(nullptr), -1);
    // The switch is read again after the first query, so a change takes effect within the running
    // process. A null policy is refused even when it is on.
    setenv("KP_REALTIME", "1", 1);
    EXPECT_EQ(kp_rt_realtime_enabled(), 1);
    EXPECT_EQ(thread_policy_set_time_constraint(nullptr), -1);
    setenv("KP_REALTIME", "0", 1);
}

TEST(RtVirtualClock, SleepersJumpTimeForwardAndNeverBack) {
    kp_rt_virtual_clock clock;
    kp_rt_virtual_clock_init(&clock, 1000);
    kp_rt_use_virtual_clock(&clock);
    EXPECT_EQ(mach_absolute_time(), 1000u);
    kp_rt_virtual_clock_advance(&clock, 500);
    EXPECT_EQ(mach_absolute_time(), 1500u);
    mach_wait_until(1200); // in the past
    EXPECT_EQ(mach_absolute_time(), 1500u);
    // The sleepers may run in either order. If 9000 is reached first, 5000 is already past and
    // must not pull the clock back, so the end is 9000 both ways.
    std::thread a([] { mach_wait_until(9000); });
    std::thread b([] { mach_wait_until(5000); });
    a.join();
    b.join();
    EXPECT_EQ(mach_absolute_time(), 9000u);
    // The clock is a local variable, so it has to be uninstalled before the test returns.
    kp_rt_set_clock(nullptr);
    EXPECT_GT(mach_absolute_time(), 1000000u); // the monotonic clock again
}

} // namespace
