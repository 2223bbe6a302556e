// Closing devices while their cycles run: a cycle thread drives the device
// without pause while the control thread opens, links, unlinks and closes
// it again and again. Run under ThreadSanitizer and AddressSanitizer: a
// cycle that touched a freed handle or ring, or a race on the master link,
// shows up there.

#include "engine.h"
#include "hal_device.h"
#include "hal_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace kp::hal;
using namespace kp::hal::test;

TEST(HalDeviceStress, CloseWhileCyclesRun) {
    SimulatedBackend* sim = installManual({simDevice("d", {2}, {2}, 48000, 64)});
    const AudioObjectID id = sim->deviceID("d");
    Engine* engine = engine_create(48000, 64);
    ASSERT_NE(engine, nullptr);

    std::atomic<bool> done{false};
    std::atomic<long> cycles{0};
    std::thread io([&] {
        Buffers in({{2, 64}}), out({{2, 64}});
        while (!done.load(std::memory_order_relaxed)) {
            sim->runCycle("d", in.list(), out.list());
            cycles.fetch_add(1, std::memory_order_relaxed);
        }
    });

    for (int round = 0; round < 300; ++round) {
        HalDevice* dev = hal_device_open(id, 4096);
        ASSERT_NE(dev, nullptr);
        hal_device_source_ring(dev);
        if (round % 2 == 0)
            hal_device_set_master(dev, engine);
        // Every round sees a whole cycle with the device open, however the
        // threads are scheduled; the close then falls at a varying moment.
        const long seen = cycles.load(std::memory_order_relaxed);
        while (cycles.load(std::memory_order_relaxed) == seen)
            std::this_thread::yield();
        for (int spin = 0; spin < round % 7; ++spin)
            std::this_thread::yield();
        (void)hal_device_io_count(dev);
        (void)hal_device_src_overrun(dev);
        hal_device_reset_diagnostics(dev);
        // The controller's order: unlink, close (which waits out the cycle).
        hal_device_set_master(dev, nullptr);
        hal_device_close(dev);
    }
    done = true;
    io.join();
    EXPECT_GT(cycles.load(), 0);
    engine_destroy(engine);
}

TEST(HalDeviceStress, UnplugWhileCyclesRun) {
    SimulatedBackend::Options o;
    std::vector<std::unique_ptr<Backend>> list;
    o.devices = std::vector<SimDeviceConfig>{};
    auto backend = std::make_unique<SimulatedBackend>(o);
    SimulatedBackend* sim = backend.get();
    list.push_back(std::move(backend));
    setBackends(std::move(list));
    // Devices with their own I/O threads at a short buffer, plugged and
    // unplugged under open handles.
    for (int round = 0; round < 30; ++round) {
        sim->plug(simDevice("p", {1}, {2}, 48000, 16));
        HalDevice* dev = hal_device_open(sim->deviceID("p"), 4096);
        ASSERT_NE(dev, nullptr);
        hal_device_source_ring(dev);
        std::this_thread::yield();
        sim->unplug("p");
        hal_device_close(dev);
    }
}
