// The engine thread's absolute schedule, on a scripted clock.
#include "engine.h"
#include "kp_rt.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace {

struct EngineDeleter {
    void operator()(Engine* e) const { engine_destroy(e); }
};

// Time moves only when the engine thread sleeps: to the deadline, or one
// period and a half beyond it for the late wake-up the test scripts.
struct ScriptedClock {
    std::mutex mutex;
    uint64_t now = 5000;
    uint64_t period = 0;
    std::vector<uint64_t> deadlines;
    size_t late_at = 3; // the wake-up after this deadline comes late

    static uint64_t read(void* c) {
        auto* self = static_cast<ScriptedClock*>(c);
        std::lock_guard lock(self->mutex);
        return self->now;
    }
    // Returns at once after moving the clock, so the thread ticks as fast as it can. Deadlines
    // already past are recorded too.
    static void wait(void* c, uint64_t deadline) {
        auto* self = static_cast<ScriptedClock*>(c);
        std::lock_guard lock(self->mutex);
        self->deadlines.push_back(deadline);
        // Time must not run back. With period P the third wake-up comes at 5000 + 4.5P, so the
        // fourth deadline, 5000 + 4P, has passed and leaves now alone.
        if (deadline > self->now) {
            self->now = deadline;
        }
        // The size is at least 1 here, so late_at = 0 turns the late wake-up off.
        if (self->deadlines.size() == self->late_at) {
            self->now += self->period * 3 / 2;
        }
    }
};

TEST(EngineThread, TicksOnAnAbsoluteScheduleWithoutReanchoring) {
    ScriptedClock clock;
    clock.period = 10666666; // 512 frames at 48000 Hz, truncated
    kp_rt_clock hooks{ScriptedClock::read, ScriptedClock::wait, &clock};
    kp_rt_set_clock(&hooks);
    std::unique_ptr<Engine, EngineDeleter> e(engine_create(48000, 512));
    ASSERT_EQ(engine_start(e.get()), 0);
    // The sequence rises by two for each tick, so this waits for 12 ticks, well past the late one.
    while (engine_tick_sequence(e.get()) < 2 * 12) {
    }
    engine_stop(e.get());
    kp_rt_set_clock(nullptr);
    const uint64_t ticks = engine_tick_sequence(e.get()) / 2;
    ASSERT_EQ(clock.deadlines.size(), ticks);
    for (size_t k = 0; k < clock.deadlines.size(); ++k) {
        // The sum starts from the clock's first value, 5000, not from the last wake-up; a schedule
        // anchored anew after the late one would be off from then on.
        EXPECT_EQ(clock.deadlines[k], 5000 + (k + 1) * clock.period) << k;
    }
}

TEST(EngineThread, PeriodFollowsTickAndRate) {
    struct Case {
        uint32_t rate, tick;
        // tick * 1e9 / rate in nanoseconds, cut to a whole number: 256 frames at 44100 Hz give
        // 5804988.66, hence 5804988.
        uint64_t period;
    } cases[] = {{48000, 512, 10666666}, {44100, 256, 5804988}, {96000, 4096, 42666666}};
    for (const Case& c : cases) {
        ScriptedClock clock;
        clock.late_at = 0;
        kp_rt_clock hooks{ScriptedClock::read, ScriptedClock::wait, &clock};
        kp_rt_set_clock(&hooks);
        std::unique_ptr<Engine, EngineDeleter> e(engine_create(c.rate, c.tick));
        ASSERT_EQ(engine_start(e.get()), 0);
        while (engine_tick_sequence(e.get()) < 4) {
        }
        engine_stop(e.get());
        kp_rt_set_clock(nullptr);
        ASSERT_GE(clock.deadlines.size(), 2u);
        EXPECT_EQ(clock.deadlines[1] - clock.deadlines[0], c.period) << c.rate << "/" << c.tick;
    }
}

} // namespace
