// A device cycle allocates nothing: the whole path from the hardware
// layer's cycle through hal_io_proc and the master engine's tick, counted by
// a replaced global allocator.

#include "engine.h"
#include "hal_device.h"
#include "hal_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
// Atomic because the replaced operators serve the whole process, whatever thread allocates.
std::atomic<long> g_allocations{0};
// Only the thread that raises this flag is counted, so allocations made by other threads during
// the loop do not disturb the result.
thread_local bool t_counting = false;
} // namespace

void* operator new(std::size_t size) {
    if (t_counting)
        g_allocations.fetch_add(1);
    // malloc(0) may return null, which would be taken for exhausted memory, so a request for zero
    // bytes asks for one.
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    // Forwards to the single-object form, so an array allocation is counted once.
    return operator new(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    if (t_counting)
        g_allocations.fetch_add(1);
    return std::malloc(size ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t& t) noexcept {
    return operator new(size, t);
}
void operator delete(void* p) noexcept {
    // Matches the malloc behind the replaced operator new; a mix with another allocator would
    // corrupt the heap.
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

using namespace kp::hal;
using namespace kp::hal::test;

TEST(HalDeviceAlloc, CyclesOfAMasterDeviceAllocateNothing) {
    SimulatedBackend* sim = installManual({simDevice("m", {8}, {8}, 48000, 512)});
    HalDevice* dev = hal_device_open(sim->deviceID("m"), 4096);
    ASSERT_NE(dev, nullptr);
    Engine* engine = engine_create(48000, 512);
    const int source = engine_add_source(engine, "m", hal_device_source_ring(dev));
    const int sink = engine_add_sink(engine, "m", hal_device_sink_ring(dev));
    engine_set_route(engine, sink, source);
    hal_device_set_master(dev, engine);
    Buffers in({{8, 512}}), out({{8, 512}});
    // A mismatched layout and an oversized cycle take the other branches.
    Buffers odd({{3, 5000}}), big({{8, 5000}});

    // Raised only after the device, engine and buffers exist, since building them allocates.
    t_counting = true;
    for (int i = 0; i < 200; ++i) {
        sim->runCycle("m", in.list(), out.list());
        sim->runCycle("m", odd.list(), odd.list());
        sim->runCycle("m", big.list(), big.list());
    }
    t_counting = false;
    EXPECT_EQ(g_allocations.load(), 0);
    // 200 rounds of three cycles make 600, so the mismatched and the oversized cycles also reached
    // the callback.
    EXPECT_EQ(hal_device_io_count(dev), 600u);

    hal_device_set_master(dev, nullptr);
    hal_device_close(dev);
    engine_destroy(engine);
}
