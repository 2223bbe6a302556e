#pragma once
// Absolute time, absolute sleeps and the time-constraint thread policy for the
// real-time threads.
//
// Time is a 64-bit count of absolute-time units. Here the unit is one
// nanosecond of CLOCK_MONOTONIC, so the time base is 1/1; callers still
// convert through mach_timebase_info so that the code does not assume it.
// Tests can replace the clock with their own (kp_rt_set_clock).

#include <cstdint>

// ---- Types ---------------------------------------------------------------

// Converts absolute-time units to nanoseconds: ns = units * numer / denom.
struct mach_timebase_info_data_t {
    uint32_t numer;
    uint32_t denom;
};

// The time-constraint policy of a periodic real-time thread, all in
// absolute-time units: it runs once per `period`, needs about `computation`
// of it and must be done `constraint` after the period began.
struct thread_time_constraint_policy_data_t {
    uint32_t period;
    uint32_t computation;
    uint32_t constraint;
    int32_t preemptible; // 1 when the thread may be preempted within its computation
};

// A replacement clock for tests. `now` answers the current absolute time;
// `wait_until` returns once the clock has reached `deadline` (a virtual clock
// typically advances itself to it). Both are called on whichever thread asks
// the time or sleeps, so they must be thread-safe. `context` is passed back.
struct kp_rt_clock {
    uint64_t (*now)(void* context);
    void (*wait_until)(void* context, uint64_t deadline);
    void* context;
};

// ---- Time (real-time safe: a vDSO clock read, no locks) -------------------

// Fills the time base (1/1 here); returns 0, or -1 for a null argument.
int mach_timebase_info(mach_timebase_info_data_t* info);

// Current absolute time (CLOCK_MONOTONIC nanoseconds, or the test clock).
uint64_t mach_absolute_time();

// Sleeps until the absolute time `deadline` (clock_nanosleep with
// TIMER_ABSTIME, resumed after signals); returns at once when it has passed.
// Returns 0. This is a system call: only the engine's own thread uses it.
int mach_wait_until(uint64_t deadline);

// ---- Thread policy (control or thread start; not real-time safe) ----------

// Gives the calling thread a real-time policy for `policy`: SCHED_FIFO at a
// priority just below the top, best effort. Returns 0 when applied, -1 when
// refused or switched off. Callers may ignore the result.
//
// Real-time scheduling is switched off when the environment sets
// KP_REALTIME=0 (the test suite does: a runaway SCHED_FIFO thread would starve
// the machine); the call then changes nothing and returns -1.
int thread_policy_set_time_constraint(const thread_time_constraint_policy_data_t* policy);

// 1 unless the environment switches real-time scheduling off (KP_REALTIME=0).
int kp_rt_realtime_enabled();

// ---- Test clock -------------------------------------------------------------

// Replaces the clock used by mach_absolute_time and mach_wait_until; null
// restores the monotonic clock. The structure is copied. Set it before any
// thread that uses the clock starts and restore it after they have stopped.
void kp_rt_set_clock(const kp_rt_clock* clock);

// A ready-made virtual clock for tests: time starts at `start` and moves only
// when advanced, or when a sleeper asks for a later deadline (the sleeper
// jumps the clock forward, so threads run as fast as they can in virtual
// time). Thread-safe.
struct kp_rt_virtual_clock {
    uint64_t time; // accessed atomically
};
void kp_rt_virtual_clock_init(kp_rt_virtual_clock* clock, uint64_t start);
void kp_rt_virtual_clock_advance(kp_rt_virtual_clock* clock, uint64_t units);
uint64_t kp_rt_virtual_clock_now(const kp_rt_virtual_clock* clock);
// Installs `clock` as the test clock (kp_rt_set_clock with its two hooks).
void kp_rt_use_virtual_clock(kp_rt_virtual_clock* clock);
