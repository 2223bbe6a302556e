// A segment truncated again and again under a thread that streams through
// both its rings, and re-created in place each time, as the application's
// periodic check does. Runs under ThreadSanitizer.

#include "kp_transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::string SegmentName() {
    char buf[kp_shm_name_size];
    kp_virtual_shm_name(buf, sizeof buf, 5);
    return buf;
}

void Publish(kp_shm_header* h) {
    h->channels = 4;
    h->capacity = kp_shm_capacity;
    h->one = 1;
    kp_store_u32(&h->magic, kp_shm_magic);
}

TEST(SegmentFaultStress, TruncatedAndRecreatedUnderAStreamingThread) {
    const std::string name = SegmentName();
    kp_shm_destroy_named(name.c_str());
    kp_shm_header* h = kp_shm_create_named(name.c_str());
    ASSERT_NE(h, nullptr);
    Publish(h);
    kp_ring out{}, in{};
    kp_ring_init(&out, h, 0);
    kp_ring_init(&in, h, 1);

    // The real-time side: both rings, seeded random block sizes, never a stop.
    std::atomic<bool> done{false};
    std::atomic<uint64_t> blocks{0};
    std::thread streamer([&] {
        std::mt19937 random(3);
        std::vector<float> block(4 * 512, 0.5f);
        while (!done.load(std::memory_order_relaxed)) {
            const uint32_t frames = 1 + random() % 512;
            kp_ring_produce(&out, block.data(), frames, nullptr);
            kp_ring_consume(&out, block.data(), frames, nullptr);
            kp_ring_produce(&in, block.data(), frames, nullptr);
            kp_ring_consume(&in, block.data(), frames, nullptr);
            blocks.fetch_add(1, std::memory_order_relaxed);
        }
    });

    std::mt19937 random(5);
    int recreated = 0;
    for (int round = 0; round < 40; ++round) {
        const int fd = shm_open(name.c_str(), O_RDWR, 0);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, off_t(random() % 3) * 4096), 0);
        close(fd);
        // The periodic side notices (a fault or the size) and re-creates.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (kp_shm_check(h) == kp_shm_ok && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        ASSERT_NE(kp_shm_check(h), kp_shm_ok);
        ASSERT_EQ(kp_shm_recreate_named(h, name.c_str()), h);
        Publish(h);
        ++recreated;
        const uint64_t seen = blocks.load(std::memory_order_relaxed);
        while (blocks.load(std::memory_order_relaxed) < seen + 50) {
            std::this_thread::yield();
        }
    }
    done.store(true);
    streamer.join();
    EXPECT_EQ(recreated, 40);
    // A fault handled while the last swap ran may have laid zeros over the
    // new pages; the check must say so, and one more re-creation mends it.
    if (kp_shm_check(h) != kp_shm_ok) {
        ASSERT_EQ(kp_shm_recreate_named(h, name.c_str()), h);
        Publish(h);
    }
    ASSERT_EQ(kp_shm_check(h), kp_shm_ok);
    // The mapping is the named segment, not private zeros: a peer sees it.
    kp_shm_header* peer = kp_shm_open_named(name.c_str());
    ASSERT_NE(peer, nullptr);
    EXPECT_EQ(kp_load_u32(&peer->magic), kp_shm_magic);
    h->channels = 3;
    EXPECT_EQ(kp_load_u32(&peer->channels), 3u);
    kp_shm_close(peer);
    kp_shm_close(h);
    kp_shm_destroy_named(name.c_str());
}

} // namespace
