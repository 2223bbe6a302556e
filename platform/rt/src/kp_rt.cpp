#include "kp_rt.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <sched.h>

namespace {

// The installed test clock, or null for the monotonic clock. A pointer to
// one of two static copies so that the hooks are read whole.
std::atomic<const kp_rt_clock*> g_clock{nullptr};
kp_rt_clock g_clock_storage;

uint64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t virtual_now(void* context) {
    return kp_rt_virtual_clock_now(static_cast<kp_rt_virtual_clock*>(context));
}

// A sleeper on the virtual clock moves time forward to its deadline; time
// never moves backwards, so concurrent sleepers keep the largest deadline.
void virtual_wait_until(void* context, uint64_t deadline) {
    auto* clock = static_cast<kp_rt_virtual_clock*>(context);
    std::atomic_ref<uint64_t> t(clock->time);
    uint64_t now = t.load(std::memory_order_acquire);
    while (now < deadline && !t.compare_exchange_weak(now, deadline, std::memory_order_acq_rel)) {
    }
}

} // namespace

int mach_timebase_info(mach_timebase_info_data_t* info) {
    if (!info) {
        return -1;
    }
    info->numer = 1;
    info->denom = 1;
    return 0;
}

uint64_t mach_absolute_time() {
    const kp_rt_clock* clock = g_clock.load(std::memory_order_acquire);
    return clock ? clock->now(clock->context) : monotonic_ns();
}

int mach_wait_until(uint64_t deadline) {
    const kp_rt_clock* clock = g_clock.load(std::memory_order_acquire);
    if (clock) {
        clock->wait_until(clock->context, deadline);
        return 0;
    }
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(deadline / 1000000000ull);
    ts.tv_nsec = static_cast<long>(deadline % 1000000000ull);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
    return 0;
}

int kp_rt_realtime_enabled() {
    const char* value = std::getenv("KP_REALTIME");
    return value && std::strcmp(value, "0") == 0 ? 0 : 1;
}

int thread_policy_set_time_constraint(const thread_time_constraint_policy_data_t* policy) {
    if (!policy || !kp_rt_realtime_enabled()) {
        return -1;
    }
    // SCHED_FIFO has no notion of period or budget; a high fixed priority is
    // the nearest Linux offers without SCHED_DEADLINE's admission control.
    sched_param param{};
    param.sched_priority = sched_get_priority_max(SCHED_FIFO) - 1;
    return pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0 ? 0 : -1;
}

void kp_rt_set_clock(const kp_rt_clock* clock) {
    if (!clock) {
        g_clock.store(nullptr, std::memory_order_release);
        return;
    }
    g_clock_storage = *clock;
    g_clock.store(&g_clock_storage, std::memory_order_release);
}

void kp_rt_virtual_clock_init(kp_rt_virtual_clock* clock, uint64_t start) {
    std::atomic_ref<uint64_t>(clock->time).store(start, std::memory_order_release);
}

void kp_rt_virtual_clock_advance(kp_rt_virtual_clock* clock, uint64_t units) {
    std::atomic_ref<uint64_t>(clock->time).fetch_add(units, std::memory_order_acq_rel);
}

uint64_t kp_rt_virtual_clock_now(const kp_rt_virtual_clock* clock) {
    return std::atomic_ref<uint64_t>(const_cast<uint64_t&>(clock->time))
        .load(std::memory_order_acquire);
}

void kp_rt_use_virtual_clock(kp_rt_virtual_clock* clock) {
    kp_rt_clock hooks{virtual_now, virtual_wait_until, clock};
    kp_rt_set_clock(&hooks);
}
