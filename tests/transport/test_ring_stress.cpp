// A producer and a consumer thread move millions of frames through a small
// ring with seeded random block sizes; every frame carries its own index, so
// a lost, repeated or torn frame is caught.
#include "kp_transport.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>
#include <vector>

namespace {

// Sample c of frame i: exact in float for indices below 2^24.
float pattern(uint64_t frame, uint32_t c) {
    return static_cast<float>((frame * 3 + c) & 0xFFFFFF);
}

struct StressCase {
    uint32_t channels;
    uint32_t capacity;
    uint64_t frames;
    uint32_t max_block;
};

class RingStress : public ::testing::TestWithParam<StressCase> {};

TEST_P(RingStress, EveryFrameArrivesOnceInOrder) {
    const StressCase p = GetParam();
    uint64_t positions[2] = {0, 0};
    std::vector<float> data(static_cast<size_t>(p.channels) * p.capacity);
    kp_ring ring{positions, data.data(), p.channels, p.capacity};

    std::thread producer([&] {
        std::mt19937 rng(1234);
        std::uniform_int_distribution<uint32_t> size(1, p.max_block);
        std::vector<float> buf(static_cast<size_t>(p.max_block) * p.channels);
        uint64_t next = 0;
        while (next < p.frames) {
            const uint32_t n =
                static_cast<uint32_t>(std::min<uint64_t>(size(rng), p.frames - next));
            for (uint32_t f = 0; f < n; ++f) {
                for (uint32_t c = 0; c < p.channels; ++c) {
                    buf[f * p.channels + c] = pattern(next + f, c);
                }
            }
            // Frames that did not fit were dropped from the end of the block;
            // offer them again next time.
            next += kp_ring_produce(&ring, buf.data(), n, nullptr);
            if (next % 7 == 0) {
                std::this_thread::yield();
            }
        }
    });

    std::mt19937 rng(5678);
    std::uniform_int_distribution<uint32_t> size(1, p.max_block);
    std::vector<float> buf(static_cast<size_t>(p.max_block) * p.channels);
    uint64_t expected = 0;
    uint64_t bad = 0;
    while (expected < p.frames) {
        const uint32_t got = kp_ring_consume(&ring, buf.data(), size(rng), nullptr);
        for (uint32_t f = 0; f < got; ++f) {
            for (uint32_t c = 0; c < p.channels; ++c) {
                bad += buf[f * p.channels + c] != pattern(expected + f, c);
            }
        }
        expected += got;
        if (got == 0) {
            std::this_thread::yield();
        }
    }
    producer.join();
    EXPECT_EQ(bad, 0u);
    EXPECT_EQ(positions[0], p.frames);
    EXPECT_EQ(positions[1], p.frames);
}

INSTANTIATE_TEST_SUITE_P(Shapes, RingStress,
                         ::testing::Values(StressCase{2, 64, 3'000'000, 48},
                                           StressCase{1, 1, 200'000, 3},
                                           StressCase{64, 128, 300'000, 200}));

} // namespace
