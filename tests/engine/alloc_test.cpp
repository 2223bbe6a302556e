// Proves that ticks allocate nothing and take no lock, and that allocation
// failures in the control calls leave no record that the tick could use
// without its buffers. This executable replaces the global allocator (and,
// outside the sanitizer builds, malloc and pthread_mutex_lock) with counting
// versions.
#include "engine_internal.h"
#include "test_rings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <dlfcn.h>
#include <memory>
#include <new>
#include <pthread.h>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KP_HOOK_LIBC 0
#else
#define KP_HOOK_LIBC 1
#endif

namespace {

// Counting happens only on the thread that armed it.
thread_local bool t_armed = false;
std::atomic<long> g_allocations{0};
std::atomic<long> g_locks{0};
// Allocations allowed before operator new starts failing; negative = never.
std::atomic<long> g_fail_after{-1};

// Fails exactly one allocation, then switches itself off. With g_fail_after at 1, the first call
// takes it to 0 and passes, the second takes it to -1 and fails, the third finds it negative and
// passes. It ignores t_armed, so allocations by the test itself and on other threads use up the
// count too.
bool should_fail() {
    long left = g_fail_after.load();
    while (left >= 0) {
        if (g_fail_after.compare_exchange_weak(left, left - 1)) {
            return left == 0;
        }
    }
    return false;
}

void note_allocation() {
    if (t_armed) {
        g_allocations.fetch_add(1);
    }
}

void* counted_new(std::size_t size, bool nothrow) {
    note_allocation();
    if (should_fail()) {
        // The nothrow operators are noexcept, so a throw from here would end the program.
        if (nothrow) {
            return nullptr;
        }
        throw std::bad_alloc();
    }
    // malloc(0) may return null, which would look like exhausted memory; operator new must return
    // a real pointer even for size 0.
    void* p = std::malloc(size ? size : 1);
    if (!p && !nothrow) {
        throw std::bad_alloc();
    }
    return p;
}

} // namespace

void* operator new(std::size_t size) {
    return counted_new(size, false);
}
void* operator new[](std::size_t size) {
    return counted_new(size, false);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return counted_new(size, true);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return counted_new(size, true);
}
// The forms of delete here all go to free, which matches the malloc in counted_new.
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}

#if KP_HOOK_LIBC
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
// In hooked builds an operator new counts twice, here and in counted_new. That does no harm, since
// the tests ask only for zero or for a minimum. Forwarding to __libc_malloc needs no dlsym lookup,
// which could itself allocate and come back here.
void* malloc(size_t size) {
    note_allocation();
    return __libc_malloc(size);
}
void* calloc(size_t n, size_t size) {
    note_allocation();
    return __libc_calloc(n, size);
}
void* realloc(void* p, size_t size) {
    note_allocation();
    return __libc_realloc(p, size);
}

using LockFn = int (*)(pthread_mutex_t*);
// RTLD_NEXT skips this executable's own pthread_mutex_lock; an ordinary lookup by name could find
// the hook again and recurse without end. The static keeps the address after the first call.
LockFn real_lock() {
    static LockFn fn = reinterpret_cast<LockFn>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
    return fn;
}
LockFn real_trylock() {
    static LockFn fn = reinterpret_cast<LockFn>(dlsym(RTLD_NEXT, "pthread_mutex_trylock"));
    return fn;
}
int pthread_mutex_lock(pthread_mutex_t* m) {
    if (t_armed) {
        g_locks.fetch_add(1);
    }
    return real_lock()(m);
}
int pthread_mutex_trylock(pthread_mutex_t* m) {
    if (t_armed) {
        g_locks.fetch_add(1);
    }
    return real_trylock()(m);
}
}
#endif

namespace {

struct EngineDeleter {
    void operator()(Engine* e) const { engine_destroy(e); }
};
using EnginePtr = std::unique_ptr<Engine, EngineDeleter>;

struct Counts {
    long allocations;
    long locks;
};

// Arms the calling thread around f and returns what was added meanwhile. Work that f hands to
// another thread is not counted, because t_armed is thread-local.
template <class F> Counts counting(F&& f) {
    const long a0 = g_allocations.load();
    const long l0 = g_locks.load();
    t_armed = true;
    f();
    t_armed = false;
    return {g_allocations.load() - a0, g_locks.load() - l0};
}

// Checks the counters themselves: if the hooks were not linked in, the zero counts expected in the
// tick test would mean nothing.
TEST(AllocationCounter, SeesAllocationsAndLocks) {
    const Counts c = counting([] {
        auto v = std::make_unique<std::vector<int>>(100);
        (void)v;
#if KP_HOOK_LIBC
        void* p = std::malloc(10);
        std::free(p);
        pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
        pthread_mutex_lock(&m);
        pthread_mutex_unlock(&m);
#endif
    });
    // Two come from operator new, one for the vector object and one for its 100 ints, so the
    // minimum holds without the libc hooks too.
    EXPECT_GE(c.allocations, 2);
#if KP_HOOK_LIBC
    EXPECT_GE(c.locks, 1);
#endif
}

// Every path of the tick: plain, resampled and delayed sources, a generator of
// every waveform, plain, resampled and delayed sinks, full and empty rings.
TEST(TickAllocations, TicksAllocateNothingAndTakeNoLock) {
    EnginePtr e(engine_create(48000, 512));
    std::vector<std::unique_ptr<OwnedRing>> rings;
    auto ring = [&](uint32_t ch) {
        rings.push_back(std::make_unique<OwnedRing>(ch, 4096));
        return rings.back()->get();
    };
    const int plain = engine_add_source(e.get(), "plain", ring(2));
    const int res = engine_add_source_with_rate(e.get(), "res", ring(2), 44100, 0);
    const int fast = engine_add_source_with_rate(e.get(), "fast", ring(8), 96000, 0);
    const int gen = engine_add_generator(e.get(), "gen", 4);
    engine_set_source_delay(e.get(), plain, 1000);
    engine_set_source_delay(e.get(), res, 700);
    const int out1 = engine_add_sink(e.get(), "out1", ring(2));
    const int out2 = engine_add_sink(e.get(), "out2", ring(8));
    engine_set_sink_sample_rate(e.get(), out2, 44100, 0);
    engine_set_sink_delay(e.get(), out2, 2000);
    engine_set_route(e.get(), out1, plain);
    for (int c = 0; c < 8; ++c) {
        engine_add_sink_input(e.get(), out2, c, fast, c, 0.5f);
        // Channels wrap to fit the narrower sources: c = 5 reads channel 1 of the four-channel
        // generator and channel 1 of the two-channel res. Each of the 8 outputs thus gets three
        // inputs.
        engine_add_sink_input(e.get(), out2, c, gen, c % 4, 0.5f);
        engine_add_sink_input(e.get(), out2, c, res, c % 2, 0.5f);
    }
    engine_recompute_activity(e.get());
    std::vector<float> chunk(8 * 600, 0.25f);
    const Counts c = counting([&] {
        for (int t = 0; t < 200; ++t) {
            engine_set_generator_type(e.get(), gen, t % 5);
            for (auto& r : rings) {
                if (t % 3 != 0) {
                    // The frame count gives 2400 samples for either width, within the 4800 of
                    // chunk: 1200 frames at 2 channels, 300 at 8. The sinks' rings are in the list
                    // too, which helps to fill them up.
                    kp_ring_produce(r->get(), chunk.data(), 600 * 8 / r->ring.channels / 2,
                                    nullptr);
                }
            }
            engine_process(e.get(), t % 7 == 0 ? 4096 : 512);
            std::vector<float>* none = nullptr;
            (void)none;
            for (int k : {out1, out2}) {
                (void)engine_sink_used(e.get(), k);
            }
            kp_ring_consume(e->sinks[out1].ring, chunk.data(), 512, nullptr);
            kp_ring_consume(e->sinks[out2].ring, chunk.data(), 400, nullptr);
        }
    });
    EXPECT_EQ(c.allocations, 0);
    EXPECT_EQ(c.locks, 0);
    // Zero counts would also come from ticks that did nothing; a peak above 0 shows that audio
    // reached out2.
    EXPECT_GT(engine_sink_peak(e.get(), out2), 0.0f);
}

TEST(ControlAllocations, FailedAddPublishesNothing) {
    OwnedRing r(2, 64);
    // Each round fails a different allocation, from the first to the fourth, so an add is broken
    // off at four different stages.
    for (long fail_at = 0; fail_at < 4; ++fail_at) {
        EnginePtr e(engine_create(48000, 512));
        g_fail_after = fail_at;
        EXPECT_EQ(engine_add_source(e.get(), "s", r.get()), -1);
        // Set again because the failure in engine_add_source has taken the count to -1; otherwise
        // this add would succeed.
        g_fail_after = fail_at;
        EXPECT_EQ(engine_add_sink(e.get(), "k", r.get()), -1);
        g_fail_after = -1;
        EXPECT_EQ(e->source_count, 0);
        EXPECT_EQ(e->sink_count, 0);
        EXPECT_EQ(engine_add_source(e.get(), "s", r.get()), 0);
    }
    // The fourth allocation of engine_create fails, and the caller must get null rather than an
    // exception.
    g_fail_after = 3;
    EXPECT_EQ(engine_create(48000, 512), nullptr);
    g_fail_after = -1;
}

// An update that fails for lack of memory must leave a record that cannot be
// activated: activating it would let the tick read buffers it no longer has
// or a ring the caller has freed.
TEST(ControlAllocations, FailedUpdateLeavesNoActivatableRecord) {
    OwnedRing two(2, 64), four(4, 64), again(4, 64);
    EnginePtr e(engine_create(48000, 512));
    const int s = engine_add_source(e.get(), "s", two.get());
    const int k = engine_add_sink(e.get(), "k", two.get());
    engine_set_route(e.get(), k, s);
    engine_set_source_active(e.get(), s, 0);
    engine_set_sink_active(e.get(), k, 0);
    // The first allocation passes and the second fails, so the update stops partway, not before it
    // has begun.
    g_fail_after = 1;
    EXPECT_EQ(engine_update_source(e.get(), s, "s", four.get(), 0, 0), -1);
    g_fail_after = 1;
    EXPECT_EQ(engine_update_sink(e.get(), k, "k", four.get(), 0, 0), -1);
    g_fail_after = -1;
    engine_set_source_active(e.get(), s, 1);
    engine_set_sink_active(e.get(), k, 1);
    EXPECT_EQ(e->sources[s].active, 0);
    EXPECT_EQ(e->sinks[k].active, 0);
    EXPECT_EQ(e->sources[s].channels, 0u);
    engine_process(e.get(), 512); // nothing to touch
    EXPECT_EQ(kp_ring_used(two.get()), 0u);
    // A later update succeeds and brings both back.
    EXPECT_EQ(engine_update_source(e.get(), s, "s", again.get(), 0, 0), 0);
    EXPECT_EQ(engine_update_sink(e.get(), k, "k", four.get(), 0, 0), 0);
    EXPECT_EQ(e->sources[s].active, 1);
    EXPECT_EQ(e->sinks[k].channels, 4u);
}

TEST(ControlAllocations, FailedResamplerOrDelayLeavesTheRecordWorking) {
    OwnedRing two(2, 4096);
    EnginePtr e(engine_create(48000, 512));
    const int s = engine_add_source(e.get(), "s", two.get());
    g_fail_after = 0;
    engine_set_source_sample_rate(e.get(), s, 44100, 0);
    // One allocation passes before the failure; since both delay pointers are expected null below,
    // a buffer already obtained must not stay in the record.
    g_fail_after = 1;
    engine_set_source_delay(e.get(), s, 2000);
    g_fail_after = -1;
    EXPECT_EQ(e->sources[s].resampler, nullptr);
    EXPECT_EQ(e->sources[s].delay.buffer, nullptr);
    EXPECT_EQ(e->sources[s].delay_input, nullptr);
    EXPECT_EQ(e->sources[s].delay.delay, 0u);
    std::vector<float> v(2 * 512, 0.5f);
    kp_ring_produce(two.get(), v.data(), 512, nullptr);
    engine_process(e.get(), 512);
    // Exactly 0.5 means the block went through unresampled and undelayed in this one tick; delayed
    // input would still be silent here.
    EXPECT_EQ(engine_source_peak(e.get(), s), 0.5f);
}

} // namespace
