/*
 * Checks the ring calls of the transport: how many frames a produce or consume moves, what it
 * counts as lost, how it recovers from impossible positions, and how stamps tell how far the other
 * side has moved on. TestRing supplies the storage and lets a test set the positions directly.
 * Positions are running frame counts that go on past the capacity; only the slot index is masked.
 * Most data checks produce a numbered block, consume it and compare, while the tables feed one
 * parameterised test each.
 */
#include "kp_transport.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// A ring with its own storage, positions starting wherever the test wants.
struct TestRing {
    // The last two slots are used only after a test points ring.stamps at them.
    uint64_t positions[4] = {0, 0, 0, 0}; // write, read, and their stamps
    std::vector<float> data;
    kp_ring ring{};

    TestRing(uint32_t channels, uint32_t capacity, uint64_t start = 0)
        : data(static_cast<size_t>(channels) * capacity, -1.0f) {
        // Equal positions mean an empty ring, whatever their value.
        positions[0] = positions[1] = start;
        // The ring points into this object's own array and vector, so a copy of a TestRing would
        // still work on the original's storage. The stamps pointer is left null here.
        ring = {positions, data.data(), channels, capacity};
    }
    uint64_t write() const { return positions[0]; }
    uint64_t read() const { return positions[1]; }
};

// Frame f of a block gets samples base + f * channels + c.
std::vector<float> block(uint32_t frames, uint32_t channels, float base) {
    std::vector<float> b(static_cast<size_t>(frames) * channels);
    for (size_t i = 0; i < b.size(); ++i) {
        b[i] = base + static_cast<float>(i);
    }
    return b;
}

// In each row written + overrun equals requested, and prefill + written stays within the capacity.
struct ProduceCase {
    const char* what;
    uint32_t capacity;
    uint32_t prefill;   // frames already waiting
    uint32_t requested; // frames offered
    uint32_t written;
    uint64_t overrun;
};

class RingProduce : public ::testing::TestWithParam<ProduceCase> {};

TEST_P(RingProduce, WritesWhatFitsAndCountsTheRest) {
    const ProduceCase& c = GetParam();
    TestRing t(2, c.capacity);
    // The waiting frames count up from 1000 and the offered ones from 0, so a sample from the
    // wrong block cannot pass for the right one.
    auto pre = block(c.prefill, 2, 1000.0f);
    ASSERT_EQ(kp_ring_produce(&t.ring, pre.data(), c.prefill, nullptr), c.prefill);

    uint64_t overrun = 0;
    auto src = block(c.requested, 2, 0.0f);
    EXPECT_EQ(kp_ring_produce(&t.ring, src.data(), c.requested, &overrun), c.written) << c.what;
    EXPECT_EQ(overrun, c.overrun) << c.what;
    // The position advances by the frames stored, not by the frames offered; refused frames leave
    // no gap.
    EXPECT_EQ(t.write(), c.prefill + c.written) << c.what;

    // What was there before is untouched; the first frames of the block follow it.
    std::vector<float> out((c.prefill + c.written) * 2);
    kp_ring_consume(&t.ring, out.data(), c.prefill + c.written, nullptr);
    for (uint32_t i = 0; i < c.prefill * 2; ++i) {
        ASSERT_EQ(out[i], 1000.0f + i) << c.what;
    }
    for (uint32_t i = 0; i < c.written * 2; ++i) {
        ASSERT_EQ(out[c.prefill * 2 + i], static_cast<float>(i)) << c.what;
    }
}

// For "three free of five", 5 of 8 slots are taken, so frames 0 to 2 go in and the other 2 are
// counted as overrun. With capacity one the mask is 0 and each position maps to the same slot.
INSTANTIATE_TEST_SUITE_P(Table, RingProduce,
                         ::testing::Values(ProduceCase{"zero frames", 8, 2, 0, 0, 0},
                                           ProduceCase{"fits", 8, 0, 5, 5, 0},
                                           ProduceCase{"three free of five", 8, 5, 5, 3, 2},
                                           ProduceCase{"full ring", 8, 8, 4, 0, 4},
                                           ProduceCase{"exactly full", 8, 3, 5, 5, 0},
                                           ProduceCase{"capacity one", 1, 0, 3, 1, 2}));

// In each row read + underrun equals requested.
struct ConsumeCase {
    const char* what;
    uint32_t waiting;
    uint32_t requested;
    uint32_t read;
    uint64_t underrun;
};

class RingConsume : public ::testing::TestWithParam<ConsumeCase> {};

TEST_P(RingConsume, ReadsWhatIsThereAndZeroFillsTheRest) {
    const ConsumeCase& c = GetParam();
    TestRing t(3, 8);
    // Samples start at 1, so none of them can be mistaken for the zero fill.
    auto src = block(c.waiting, 3, 1.0f);
    kp_ring_produce(&t.ring, src.data(), c.waiting, nullptr);

    std::vector<float> dst(c.requested * 3 + 3, 42.0f); // one guard frame past the block
    uint64_t underrun = 0;
    EXPECT_EQ(kp_ring_consume(&t.ring, dst.data(), c.requested, &underrun), c.read) << c.what;
    EXPECT_EQ(underrun, c.underrun) << c.what;
    for (uint32_t i = 0; i < c.read * 3; ++i) {
        ASSERT_EQ(dst[i], 1.0f + i) << c.what;
    }
    for (uint32_t i = c.read * 3; i < c.requested * 3; ++i) {
        ASSERT_EQ(dst[i], 0.0f) << c.what;
    }
    // With zero frames requested the guard frame is the whole buffer, so that row shows that
    // nothing is written at all.
    for (uint32_t i = c.requested * 3; i < dst.size(); ++i) {
        ASSERT_EQ(dst[i], 42.0f) << "wrote past the block: " << c.what;
    }
    // Zero-filled frames do not advance the read position; otherwise it would pass the writer and
    // skip audio that arrives later.
    EXPECT_EQ(t.read(), c.read) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Table, RingConsume,
                         ::testing::Values(ConsumeCase{"zero frames", 4, 0, 0, 0},
                                           ConsumeCase{"empty ring", 0, 5, 0, 5},
                                           ConsumeCase{"three of five", 3, 5, 3, 2},
                                           ConsumeCase{"more than asked", 8, 5, 5, 0}));

// Both calls fall short by two frames, 6 asked against 4 possible, so each reaches the point where
// a counter would be updated.
TEST(Ring, NullCountersCountNothing) {
    TestRing t(2, 4);
    auto src = block(6, 2, 0.0f);
    EXPECT_EQ(kp_ring_produce(&t.ring, src.data(), 6, nullptr), 4u);
    std::vector<float> dst(12);
    EXPECT_EQ(kp_ring_consume(&t.ring, dst.data(), 6, nullptr), 4u);
}

// Used and available always add up to the capacity of 16: 10 + 6 after the produce, 6 + 10 after
// four frames are consumed.
TEST(Ring, UsedAndAvailFollowThePositions) {
    TestRing t(1, 16);
    auto src = block(10, 1, 0.0f);
    kp_ring_produce(&t.ring, src.data(), 10, nullptr);
    EXPECT_EQ(kp_ring_used(&t.ring), 10u);
    EXPECT_EQ(kp_ring_avail(&t.ring), 6u);
    std::vector<float> dst(4);
    kp_ring_consume(&t.ring, dst.data(), 4, nullptr);
    EXPECT_EQ(kp_ring_used(&t.ring), 6u);
    EXPECT_EQ(kp_ring_avail(&t.ring), 10u);
}

TEST(Ring, PositionsFarBeyondCapacityIndexThroughTheMask) {
    // 2^40 is a multiple of 8, so the mask leaves just the 5.
    const uint64_t start = (uint64_t{1} << 40) + 5; // hours of audio later, not on a boundary
    TestRing t(2, 8, start);
    auto src = block(7, 2, 0.0f);
    ASSERT_EQ(kp_ring_produce(&t.ring, src.data(), 7, nullptr), 7u);
    // The block wraps: frames at start & 7 == 5, 6, 7, then 0..3.
    EXPECT_EQ(t.data[(start & 7) * 2], 0.0f);
    EXPECT_EQ(t.data[0], 6.0f); // frame 3 of the block wrapped to slot 0
    std::vector<float> dst(14);
    ASSERT_EQ(kp_ring_consume(&t.ring, dst.data(), 7, nullptr), 7u);
    EXPECT_EQ(dst, src);
}

TEST(Ring, BothPositionsResetReadsAsEmpty) {
    TestRing t(2, 8, 1000);
    auto src = block(4, 2, 0.0f);
    kp_ring_produce(&t.ring, src.data(), 4, nullptr);
    t.positions[0] = t.positions[1] = 0; // a re-zeroed segment
    std::vector<float> dst(8, 9.0f);
    uint64_t underrun = 0;
    // The four frames are still in the storage, but equal positions hide them: the call reads
    // nothing and counts all four as underrun.
    EXPECT_EQ(kp_ring_consume(&t.ring, dst.data(), 4, &underrun), 0u);
    EXPECT_EQ(underrun, 4u);
}

// A peer re-zeroed the segment while the producer was storing: the write
// position is far ahead of the (reset) read position.
TEST(RingHealing, ConsumerResyncsAndTheNextBlockArrives) {
    TestRing t(2, 8);
    t.positions[0] = 1'000'000; // stale write position stored after the reset
    t.positions[1] = 0;
    std::vector<float> dst(8);
    uint64_t underrun = 0;
    // A distance of 1,000,000 cannot occur in a ring of 8, so the consumer delivers nothing,
    // counts the whole request as underrun and moves its read position up to the writer. The next
    // block then starts from an empty ring.
    EXPECT_EQ(kp_ring_consume(&t.ring, dst.data(), 4, &underrun), 0u);
    EXPECT_EQ(underrun, 4u);
    EXPECT_EQ(t.read(), t.write()) << "consumer re-synced to the writer";

    auto src = block(4, 2, 0.0f);
    ASSERT_EQ(kp_ring_produce(&t.ring, src.data(), 4, nullptr), 4u);
    ASSERT_EQ(kp_ring_consume(&t.ring, dst.data(), 4, nullptr), 4u);
    EXPECT_EQ(dst, src);
}

TEST(RingHealing, ProducerResyncsInsteadOfDroppingEverything) {
    TestRing t(2, 8);
    t.positions[0] = 0;
    t.positions[1] = 500'000; // stale read position: write - read wraps far above capacity
    auto src = block(4, 2, 0.0f);
    uint64_t overrun = 0;
    // The producer moves its write position to the reader's, which makes the ring empty, so all
    // four frames fit and none count as overrun.
    EXPECT_EQ(kp_ring_produce(&t.ring, src.data(), 4, &overrun), 4u);
    EXPECT_EQ(overrun, 0u);
    // 500,000 from the re-sync plus the 4 frames stored.
    EXPECT_EQ(t.write(), 500'004u);
    std::vector<float> dst(8);
    ASSERT_EQ(kp_ring_consume(&t.ring, dst.data(), 4, nullptr), 4u);
    EXPECT_EQ(dst, src);
}

// A distance equal to the capacity is legal; only a larger one is broken. If a full ring triggered
// the re-sync, the producer would overwrite four frames that nobody has read yet.
TEST(RingHealing, AFullRingIsNotMistakenForABrokenOne) {
    TestRing t(1, 4);
    auto src = block(4, 1, 0.0f);
    ASSERT_EQ(kp_ring_produce(&t.ring, src.data(), 4, nullptr), 4u);
    uint64_t overrun = 0;
    EXPECT_EQ(kp_ring_produce(&t.ring, src.data(), 2, &overrun), 0u);
    EXPECT_EQ(overrun, 2u);
    std::vector<float> dst(4);
    ASSERT_EQ(kp_ring_consume(&t.ring, dst.data(), 4, nullptr), 4u);
    EXPECT_EQ(dst, src);
}

} // namespace

namespace {

// How far the other side has got since its last move, by its stamp: the
// stamp's position against the one the caller loaded, plus the time since.
struct LeadCase {
    const char* what;
    uint64_t stamped_at; // the writer's position when it stamped
    uint64_t loaded;     // the position the caller loaded
    uint64_t stamp_ns;   // when it stamped
    uint64_t now_ns;     // 0: time unknown
    // Caps the lead in both directions, in frames.
    uint32_t limit;
    // Frames: stamped_at - loaded, plus the time since the stamp at 48 kHz, held within plus or
    // minus limit.
    double lead;
};

class RingLead : public ::testing::TestWithParam<LeadCase> {};

constexpr uint64_t kSecond = 1000000000ull;

TEST_P(RingLead, CountsWhatTheDeviceMovedSinceItsStamp) {
    const LeadCase& c = GetParam();
    TestRing t(1, 4096);
    t.ring.stamps = t.positions + 2;
    // The stamp takes the ring's current position along with the time, so the position has to be
    // set before the stamp call.
    t.positions[0] = c.stamped_at;
    kp_ring_stamp_write(&t.ring, c.stamp_ns);
    // The tolerance absorbs rounding: 10.666667 ms is a hair over 512 frames.
    EXPECT_NEAR(kp_ring_writer_lead(&t.ring, c.loaded, c.now_ns, 48000, c.limit), c.lead, 0.05)
        << c.what;
    // The reader's stamp works the same way, independently.
    t.positions[1] = c.stamped_at;
    kp_ring_stamp_read(&t.ring, c.stamp_ns);
    EXPECT_NEAR(kp_ring_reader_lead(&t.ring, c.loaded, c.now_ns, 48000, c.limit), c.lead, 0.05)
        << c.what;
}

// At 48 frames a millisecond, 5 ms gives 240. A stamp 512 frames past the loaded position plus 1
// ms gives 512 + 48 = 560, and one 512 behind plus 10.67 ms cancels to 0. A full second would be
// 48000 and is cut to 512; 20 ms early would be -960 and is cut to -512. The last row expects a
// plain 2 ms, 96 frames, to survive very large positions and times.
INSTANTIATE_TEST_SUITE_P(
    Stamps, RingLead,
    ::testing::Values(LeadCase{"5 ms after the move", 1024, 1024, 10 * kSecond,
                               10 * kSecond + 5000000, 4096, 240.0},
                      LeadCase{"loaded before the move it stamped", 1536, 1024, 10 * kSecond,
                               10 * kSecond + 1000000, 4096, 560.0},
                      LeadCase{"an older stamp: the cycle since is counted", 1024, 1536,
                               10 * kSecond, 10 * kSecond + 10666667, 4096, 0.0},
                      LeadCase{"a stalled device counts no more than the limit", 1024, 1024,
                               10 * kSecond, 11 * kSecond, 512, 512.0},
                      LeadCase{"a stamp after the tick: frames ahead of their time", 1024, 1024,
                               10 * kSecond, 10 * kSecond - 2000000, 4096, -96.0},
                      LeadCase{"ahead by more than the limit", 1024, 1024, 10 * kSecond,
                               10 * kSecond - 20000000, 512, -512.0},
                      LeadCase{"time unknown", 1024, 1024, 10 * kSecond, 0, 4096, 0.0},
                      LeadCase{"positions past 2^24 and time past 2^40 us", (1ull << 40) + 100,
                               (1ull << 40) + 100, (1ull << 40) * 1000 - 1000000,
                               (1ull << 40) * 1000 + 1000000, 4096, 96.0}));

TEST(RingLead, ARingWithoutStampsOrAStampNeverWrittenReadsNoLead) {
    TestRing t(1, 4096);
    kp_ring_stamp_write(&t.ring, 10 * kSecond); // no stamps: nothing happens
    EXPECT_EQ(t.positions[2], 0u);
    EXPECT_EQ(kp_ring_writer_lead(&t.ring, 0, 11 * kSecond, 48000, 4096), 0.0);
    t.ring.stamps = t.positions + 2;
    // The stamp slots are still zero, which counts as never stamped. Taken as a real time, zero
    // would lie 11 seconds back and give the full limit of 4096.
    EXPECT_EQ(kp_ring_writer_lead(&t.ring, 0, 11 * kSecond, 48000, 4096), 0.0);
    EXPECT_EQ(kp_ring_reader_lead(&t.ring, 0, 11 * kSecond, 48000, 4096), 0.0);
}

// Lays both rings of a card over one zeroed segment and checks by address that nothing overlaps.
// Together the checks give the order header, ring 0's stamps, ring 1's positions, ring 1's stamps,
// audio.
TEST(RingLead, ACardSegmentCarriesEachRingsStampsInItsHeader) {
    std::vector<unsigned char> segment(kp_shm_size);
    auto* header = reinterpret_cast<kp_shm_header*>(segment.data());
    // Channels and capacity are filled in before the rings are initialised from this header.
    header->channels = 2;
    header->capacity = 4096;
    kp_ring out{}, in{};
    kp_ring_init(&out, header, 0);
    kp_ring_init(&in, header, 1);
    ASSERT_NE(out.stamps, nullptr);
    ASSERT_NE(in.stamps, nullptr);
    // Clear of both rings' positions, the header's fields and the audio.
    for (const kp_ring* r : {&out, &in}) {
        const auto* stamps = reinterpret_cast<const unsigned char*>(r->stamps);
        EXPECT_GE(stamps, reinterpret_cast<const unsigned char*>(r->positions + 2));
        // 16 bytes are the two 64-bit stamps of one ring. Both rings are held against the start of
        // ring 0's audio.
        EXPECT_LE(stamps + 16, reinterpret_cast<const unsigned char*>(out.data));
    }
    EXPECT_GE(reinterpret_cast<unsigned char*>(out.stamps), segment.data() + sizeof(kp_shm_header));
    // Ring 1's positions begin after both of ring 0's stamps, so stamping one ring cannot move the
    // other.
    EXPECT_GE(in.positions, out.stamps + 2);
}

} // namespace
