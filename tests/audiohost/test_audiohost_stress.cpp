// The real-time cycle against the control thread: clients come and go while a
// producer feeds a playback ring and the device's I/O thread cycles.

#include "TestDriver.h"
#include "kp_audiohost.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>

namespace {

// A host serving the test driver's card, with a ring client playing into it.
class HostStress : public ::testing::Test {
  protected:
    void startWithPlayer() {
        host.setLogger([](const std::string&) {});
        ASSERT_TRUE(host.addDriver(driver.ref()));
        player =
            host.addClient("test-card", audiohost::ClientDirection::Play, playback.ring, 1, &error);
        ASSERT_GE(player, 0) << error;
    }

    TestDriver driver;
    audiohost::AudioHost host{audiohost::HostOptions{false, 32}};
    TestRing playback{2, 1024};
    std::string error;
    int player = -1;
};

TEST_F(HostStress, ClientsComeAndGoWhileCyclesRun) {
    ASSERT_NO_FATAL_FAILURE(startWithPlayer());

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

namespace {

// Rate changes are carried out while the device's I/O thread cycles; the
// cycle must never see the device half refreshed.
TEST_F(HostStress, RateChangesWhileCyclesRun) {
    driver.device->SetAvailableSampleRatesAsync({{44100, 44100}, {48000, 48000}});
    ASSERT_NO_FATAL_FAILURE(startWithPlayer());
    TestRing recording(2, 1024);
    const int recorder =
        host.addClient("test-card", audiohost::ClientDirection::Record, recording.ring, 1, &error);
    ASSERT_GE(recorder, 0) << error;

    // The changes must overlap running cycles: wait for the I/O thread's
    // first cycle, and let a few cycles pass between changes.
    const auto cycles_by = [&](int count) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (driver.io->mixes.load() < count && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return driver.io->mixes.load() >= count;
    };
    ASSERT_TRUE(cycles_by(1)) << "the device never cycled";
    const int before = driver.io->mixes.load();
    for (int round = 0; round < 400; ++round) {
        const double rate = round % 2 ? 48000 : 44100;
        ASSERT_EQ(host.setNominalRate("test-card", rate), kAudioHardwareNoError);
        ASSERT_EQ(host.findDevice("test-card")->nominalRate, rate);
        std::vector<float> got(2 * 1024);
        kp_ring_consume(&recording.ring, got.data(), 1024, nullptr);
        if (round % 40 == 0) {
            cycles_by(driver.io->mixes.load() + 1);
        }
    }
    host.removeClient(recorder);
    host.removeClient(player);
    EXPECT_GT(driver.io->mixes.load(), before);
}

} // namespace

namespace {

// An outside clock (a PipeWire node's process callback) runs the device's
// cycles while ring clients come and go; the host's own I/O thread must be
// off meanwhile and back once the outside clock's clients are gone.
TEST_F(HostStress, OutsideClockCyclesWhileRingClientsComeAndGo) {
    ASSERT_NO_FATAL_FAILURE(startWithPlayer());

    auto* sink = host.addExternalClient("test-card", audiohost::ClientDirection::Play, &error);
    auto* source = host.addExternalClient("test-card", audiohost::ClientDirection::Record, &error);
    ASSERT_TRUE(sink && source) << error;
    std::atomic<bool> done{false};
    std::atomic<uint64_t> cycles{0};
    std::thread clock([&] {
        std::vector<float> block(2 * 5000, 0.25f); // more than one host buffer per call
        std::mt19937 random(3);
        while (!done.load()) {
            const uint32_t frames = 1 + random() % 5000;
            audiohost::AudioHost::runExternalCycle(sink, block.data(), frames, 0);
            audiohost::AudioHost::runExternalCycle(source, block.data(), frames, 0);
            cycles.fetch_add(1);
            std::this_thread::yield();
        }
    });
    std::mt19937 random(5);
    for (int round = 0; round < 200; ++round) {
        auto ring = std::make_unique<TestRing>(2, 256);
        const int id =
            host.addClient("test-card", audiohost::ClientDirection::Record, ring->ring, 1, &error);
        ASSERT_GE(id, 0) << error;
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 300));
        host.removeClient(id);
    }
    done.store(true);
    clock.join();
    EXPECT_GT(cycles.load(), 0u);
    const auto mixesOnOutsideClock = driver.io->mixes.load();
    EXPECT_GT(mixesOnOutsideClock, 0);

    host.removeExternalClient(source);
    host.removeExternalClient(sink);
    // Back on the host's own clock for the remaining ring client.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (driver.io->mixes.load() <= mixesOnOutsideClock + 10 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_GT(driver.io->mixes.load(), mixesOnOutsideClock + 10);
    host.removeClient(player);
}

} // namespace
