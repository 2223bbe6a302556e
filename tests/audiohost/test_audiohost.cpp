/*
 * Runs the audio host against the in-process driver, with ring buffers in place of real clients.
 * Playback samples go from a ring through the host's mix to the driver's handler; recorded ones
 * travel from the handler into each client's ring. Most cases step the cycles by hand and can
 * therefore expect exact counts, while the last one lets the host's own thread run and polls for
 * progress.
 */
#include "TestDriver.h"
#include "kp_audiohost.h"

#include <gtest/gtest.h>

// Allocations made in this process so far (AllocationCounter.cpp).
long AllocationCount();

namespace {

using audiohost::ClientDirection;

class Host : public ::testing::Test {
  protected:
    void SetUp() override {
        host.setLogger([](const std::string&) {});
        ASSERT_TRUE(host.addDriver(driver.ref()));
    }
    int add(ClientDirection direction, TestRing& ring) {
        std::string error;
        const int id = host.addClient("test-card", direction, ring.ring, 1, &error);
        EXPECT_GE(id, 0) << error;
        return id;
    }
    // Frames are interleaved pairs, so 64 frames are 128 floats.
    void queue(TestRing& ring, uint32_t frames, float value) {
        std::vector<float> block(size_t(frames) * 2, value);
        kp_ring_produce(&ring.ring, block.data(), frames, nullptr);
    }

    // Declared before host, so it is destroyed after it and the host's reference stays valid.
    TestDriver driver;
    // true leaves the cycles to runCycles; 64 is the number of frames in each.
    audiohost::AudioHost host{audiohost::HostOptions{true, 64}};
};

TEST_F(Host, MixesEveryPlaybackClientIntoOneWrite) {
    TestRing a, b;
    add(ClientDirection::Play, a);
    add(ClientDirection::Play, b);
    queue(a, 64, 0.25f);
    queue(b, 64, 0.5f);
    host.runCycles(1);
    EXPECT_EQ(driver.io->mixes.load(), 1);
    // 0.25 + 0.5 over 64 frames of 2 channels.
    EXPECT_EQ(driver.io->lastMix, std::vector<float>(128, 0.75f));
}

TEST_F(Host, ServesEachRecordingClientItsOwnRead) {
    TestRing a, b;
    add(ClientDirection::Record, a);
    add(ClientDirection::Record, b);
    host.runCycles(2);
    // Two clients in two cycles give four reads.
    EXPECT_EQ(driver.io->reads.load(), 4);
    EXPECT_EQ(driver.io->mixes.load(), 0); // nobody plays: no write-mix operation
    std::vector<float> got(2 * 128);
    // Two cycles of 64 frames.
    ASSERT_EQ(kp_ring_consume(&a.ring, got.data(), 128, nullptr), 128u);
    const float first = got[0];
    ASSERT_EQ(kp_ring_consume(&b.ring, got.data(), 128, nullptr), 128u);
    EXPECT_NE(got[0], first); // each client was read under its own identity
}

TEST_F(Host, AStalledClientCostsOnlyItself) {
    // 100 cycles of 64 frames need 6400 frames, more than the default 4096, hence the larger ring.
    TestRing silent, playing(2, 8192), full;
    const int silentID = add(ClientDirection::Play, silent); // never delivers
    add(ClientDirection::Play, playing);
    const int fullID = add(ClientDirection::Record, full); // never reads
    queue(playing, 64 * 100, 0.5f);
    host.runCycles(100);
    EXPECT_EQ(driver.io->mixes.load(), 100);
    EXPECT_EQ(driver.io->lastMix, std::vector<float>(128, 0.5f));
    // Stats count frames. The silent client misses all 6400; the full one takes 4096 and loses the
    // remaining 2304.
    EXPECT_EQ(host.clientStats(silentID)->underrun, 100u * 64);
    EXPECT_EQ(host.clientStats(fullID)->overrun, 100u * 64 - 4096);
    EXPECT_EQ(host.clientStats(fullID)->ringUsed, 4096u);
}

TEST_F(Host, RemovedClientsAreNoLongerServed) {
    TestRing a;
    const int id = add(ClientDirection::Record, a);
    host.runCycles(1);
    host.removeClient(id);
    host.runCycles(3);
    // The single read dates from before the removal.
    EXPECT_EQ(driver.io->reads.load(), 1);
    EXPECT_FALSE(host.clientStats(id));
    EXPECT_TRUE(driver.device->GetClients().empty());
    EXPECT_FALSE(driver.device->IsRunning());
}

TEST_F(Host, RefusesClientsThatCannotBeServed) {
    // One channel does not fit the device's two.
    TestRing mono(1);
    std::string error;
    EXPECT_LT(host.addClient("test-card", ClientDirection::Play, mono.ring, 1, &error), 0);
    EXPECT_FALSE(error.empty());
    TestRing ok;
    EXPECT_LT(host.addClient("no such card", ClientDirection::Play, ok.ring, 1, &error), 0);
    EXPECT_EQ(error, "no such device");
    EXPECT_GE(host.addClient("Test Card", ClientDirection::Play, ok.ring, 1, &error), 0); // by name
}

TEST_F(Host, ACycleAllocatesNothing) {
    TestRing a, b;
    add(ClientDirection::Play, a);
    add(ClientDirection::Record, b);
    // Covers the warm-up cycle and the three measured ones, so playback has data in each.
    queue(a, 64 * 4, 0.5f);
    host.runCycles(1); // warm up
    const long before = AllocationCount();
    host.runCycles(3);
    EXPECT_EQ(AllocationCount(), before);
}

TEST(HostRealTime, CyclesRunOnTheirOwnThread) {
    TestDriver driver;
    audiohost::AudioHost host(audiohost::HostOptions{false, 256});
    ASSERT_TRUE(host.addDriver(driver.ref()));
    TestRing ring;
    std::string error;
    const int id = host.addClient("test-card", ClientDirection::Record, ring.ring, 1, &error);
    ASSERT_GE(id, 0);
    // Waits up to 2000 steps of at least 1 ms and ends early after five reads.
    for (int i = 0; i < 2000 && driver.io->reads.load() < 5; ++i) {
        usleep(1000);
    }
    // ring is declared after host and so destroyed first; the client must be gone before then.
    host.removeClient(id);
    EXPECT_GE(driver.io->reads.load(), 5);
}

} // namespace
