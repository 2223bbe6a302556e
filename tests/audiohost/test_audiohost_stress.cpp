// The real-time cycle against the control thread: clients come and go while a
// producer feeds a playback ring and the device's I/O thread cycles.

#include "TestDriver.h"
#include "kp_audiohost.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>

namespace {

TEST(HostStress, ClientsComeAndGoWhileCyclesRun) {
    TestDriver driver;
    audiohost::AudioHost host(audiohost::HostOptions{false, 32});
    host.setLogger([](const std::string&) {});
    ASSERT_TRUE(host.addDriver(driver.ref()));

    TestRing playback(2, 1024);
    std::string error;
    const int player =
        host.addClient("test-card", audiohost::ClientDirection::Play, playback.ring, 1, &error);
    ASSERT_GE(player, 0) << error;

    std::atomic<bool> done{false};
    std::thread producer([&] {
        std::mt19937 random(7);
        std::vector<float> block(2 * 64);
        float next = 0;
        while (!done.load()) {
            const uint32_t frames = 1 + random() % 64;
            for (uint32_t i = 0; i < 2 * frames; ++i) {
                block[i] = next;
            }
            next += kp_ring_produce(&playback.ring, block.data(), frames, nullptr) ? 1 : 0;
            std::this_thread::yield();
        }
    });

    std::mt19937 random(11);
    std::vector<std::unique_ptr<TestRing>> rings;
    for (int round = 0; round < 300; ++round) {
        auto ring = std::make_unique<TestRing>(2, 256);
        const int id =
            host.addClient("test-card", audiohost::ClientDirection::Record, ring->ring, 1, &error);
        ASSERT_GE(id, 0) << error;
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 500));
        std::vector<float> got(2 * 256);
        kp_ring_consume(&ring->ring, got.data(), 256, nullptr);
        host.removeClient(id); // after this the ring may go
    }
    done.store(true);
    producer.join();
    host.removeClient(player);
    EXPECT_GT(driver.io->mixes.load(), 0);
}

} // namespace
