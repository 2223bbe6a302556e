/*
 * Checks a streaming resampler through its C calls and, where those show too little, through its
 * coefficient table and read position. The tests push interleaved frames into a FIFO, pull
 * converted ones and compare them with values worked out by hand or by a second implementation.
 * The expected numbers rest on a table of 256 phase rows with 32 taps each, and on a position that
 * starts at 16, so a first output needs 32 frames held. Coefficients are cached across instances,
 * so the cache count can depend on tests that ran earlier in the same process.
 */
#include "resampler_internal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace {

struct ResamplerDeleter {
    void operator()(kp_resampler* r) const { kp_resampler_destroy(r); }
};
using Resampler = std::unique_ptr<kp_resampler, ResamplerDeleter>;

Resampler make(uint32_t in, uint32_t out, uint32_t ch, uint32_t fifo = 4096) {
    return Resampler(kp_resampler_create(in, out, ch, fifo));
}

// Sample i is start + i over the interleaved block, so no two samples are alike and a swapped
// channel or shifted frame shows up. With two channels, frame 16 holds 33 and 34. Whole numbers
// this small are exact in float, which lets the tests compare with EXPECT_EQ.
std::vector<float> ramp(uint32_t frames, uint32_t ch, float start = 1.0f) {
    std::vector<float> v(static_cast<size_t>(frames) * ch);
    for (size_t i = 0; i < v.size(); ++i) {
        v[i] = start + static_cast<float>(i);
    }
    return v;
}

TEST(Resampler, CreateRejectsZeroChannelsAndOutputRate) {
    EXPECT_EQ(kp_resampler_create(48000, 48000, 0, 0), nullptr);
    EXPECT_EQ(kp_resampler_create(48000, 0, 2, 0), nullptr);
    auto r = make(48000, 48000, 2, 0);
    ASSERT_TRUE(r);
    // A FIFO size of 0 selects 4096 frames; other sizes go up to the next power of two, so 3000
    // gives 4096, 100 gives 128 and 1 stays 1.
    EXPECT_EQ(kp_resampler_avail(r.get()), 4096u);
    EXPECT_EQ(kp_resampler_avail(make(48000, 44100, 1, 3000).get()), 4096u);
    EXPECT_EQ(kp_resampler_avail(make(48000, 44100, 1, 1).get()), 1u);
    EXPECT_EQ(kp_resampler_avail(make(48000, 44100, 1, 100).get()), 128u);
}

TEST(Resampler, NullArgumentsAreNeutral) {
    kp_resampler_destroy(nullptr);
    kp_resampler_reset(nullptr);
    kp_resampler_push(nullptr, nullptr, 5);
    float out[4];
    EXPECT_EQ(kp_resampler_pull(nullptr, out, 4), 0u);
    kp_resampler_update_drift(nullptr, 1, 1, 1, 0.01);
    EXPECT_EQ(kp_resampler_buffered(nullptr), 0u);
    EXPECT_EQ(kp_resampler_ratio_adj(nullptr), 0.0);
    EXPECT_EQ(kp_resampler_avail(nullptr), 0u);
    auto r = make(48000, 48000, 1);
    EXPECT_EQ(kp_resampler_pull(r.get(), nullptr, 4), 0u);
    EXPECT_EQ(kp_resampler_pull(r.get(), out, 0), 0u);
    kp_resampler_push(r.get(), nullptr, 4);
    EXPECT_EQ(kp_resampler_buffered(r.get()), 0u);
}

// At equal rates phase 0 has to copy one frame. The other taps may hold rounding residue, but
// below 1e-16, too little to change a float result of ordinary samples.
TEST(Resampler, EqualRatesHaveAUnitImpulseAtTapSixteen) {
    auto r = make(48000, 48000, 1);
    const float* row0 = r->coefficients;
    EXPECT_EQ(row0[16], 1.0f);
    for (int k = 0; k < 32; ++k) {
        if (k != 16) {
            EXPECT_LT(std::fabs(row0[k]), 1e-16f) << k;
        }
    }
}

TEST(Resampler, RatioOnePassesInputSixteenFramesLate) {
    auto r = make(48000, 48000, 2);
    const auto in = ramp(40, 2);
    kp_resampler_push(r.get(), in.data(), 40);
    std::vector<float> out(200);
    // Positions 16..24 each need 16 frames ahead: 40 frames give 9 outputs.
    ASSERT_EQ(kp_resampler_pull(r.get(), out.data(), 100), 9u);
    for (int f = 0; f < 9; ++f) {
        for (int c = 0; c < 2; ++c) {
            // Output f is input f + 16 exactly, not just nearly: the first pair must be 33 and 34.
            EXPECT_EQ(out[f * 2 + c], in[(f + 16) * 2 + c]);
        }
    }
    EXPECT_EQ(kp_resampler_buffered(r.get()), 31u); // 9 consumed, 16 of history stay
}

TEST(Resampler, NothingComesOutBeforeThirtyTwoFrames) {
    auto r = make(48000, 48000, 1);
    const auto in = ramp(31, 1);
    kp_resampler_push(r.get(), in.data(), 31);
    float out[8];
    EXPECT_EQ(kp_resampler_pull(r.get(), out, 8), 0u);
    // The 32nd frame completes the window of the first output. Its value doesn't matter here, only
    // the count of frames held.
    kp_resampler_push(r.get(), in.data(), 1);
    EXPECT_EQ(kp_resampler_pull(r.get(), out, 8), 1u);
}

// 5000 frames into a FIFO of 4096 must lose the oldest 904. The block push and the frame-by-frame
// push take different routes to the same state, so both must give in[920], which is 921, as the
// first output.
TEST(Resampler, OverfullPushKeepsTheNewestFrames) {
    auto r = make(48000, 48000, 1);
    const auto in = ramp(5000, 1);
    kp_resampler_push(r.get(), in.data(), 5000);
    EXPECT_EQ(kp_resampler_buffered(r.get()), 4096u);
    std::vector<float> out(4);
    ASSERT_EQ(kp_resampler_pull(r.get(), out.data(), 1), 1u);
    // The oldest held frame is input frame 904; output 0 is 16 frames later.
    EXPECT_EQ(out[0], in[904 + 16]);
    // The same in single frames, crossing the wrap.
    auto s = make(48000, 48000, 1);
    for (uint32_t i = 0; i < 5000; ++i) {
        kp_resampler_push(s.get(), &in[i], 1);
    }
    EXPECT_EQ(kp_resampler_buffered(s.get()), 4096u);
    ASSERT_EQ(kp_resampler_pull(s.get(), out.data(), 1), 1u);
    EXPECT_EQ(out[0], in[904 + 16]);
}

TEST(Resampler, DriftStepMovesTwoPerMilleTowardsTheGoal) {
    auto r = make(44100, 48000, 1);
    kp_resampler_update_drift(r.get(), 300, 100, 1, 0.01);
    // error limited to 1, goal 1.01: 0.2 % of the way.
    EXPECT_DOUBLE_EQ(kp_resampler_ratio_adj(r.get()), 1.0 + 0.01 * 0.002);
    // A target of 0 gives no relative error to work with, so the ratio must stay as it was;
    // another step would have moved it further.
    kp_resampler_update_drift(r.get(), 300, 0, 1, 0.01);
    EXPECT_DOUBLE_EQ(kp_resampler_ratio_adj(r.get()), 1.0 + 0.01 * 0.002);
    auto s = make(44100, 48000, 1);
    // The error is (50 - 100) / 100 = -0.5, and direction -1 turns it into +0.5. The goal is then
    // 1 + 0.5 * 0.01 = 1.005, and one step covers 0.002 of that distance.
    kp_resampler_update_drift(s.get(), 50, 100, -1, 0.01);
    EXPECT_DOUBLE_EQ(kp_resampler_ratio_adj(s.get()), 1.0 + (0.005) * 0.002);
    kp_resampler_reset(s.get());
    EXPECT_EQ(kp_resampler_ratio_adj(s.get()), 1.0);
}

TEST(Resampler, PhaseNearTheNextFrameUsesRow255) {
    auto r = make(48000, 48000, 1);
    const auto in = ramp(64, 1);
    kp_resampler_push(r.get(), in.data(), 64);
    // The fraction times 256 is 255.7. Rounding to the nearest row would give 256, one past the
    // end of the table, so the expected row is 255.
    r->position = 16.0 + 255.7 / 256.0;
    float out = 0;
    ASSERT_EQ(kp_resampler_pull(r.get(), &out, 1), 1u);
    double acc = 0;
    for (int k = 0; k < 32; ++k) {
        // The whole part of the position is 16, so the window starts at input frame 0. The sum is
        // fused in double, in tap order, and rounded to float once at the end; another order or
        // precision could miss the exact comparison.
        acc = std::fma(static_cast<double>(in[k]),
                       static_cast<double>(r->coefficients[255 * 32 + k]), acc);
    }
    EXPECT_EQ(out, static_cast<float>(acc));
}

// With an input rate of 0 the position doesn't advance: five outputs come from the same window and
// no frame is consumed, so all 40 stay buffered.
TEST(Resampler, ZeroInputRateRepeatsThePosition) {
    auto r = make(0, 48000, 1);
    const auto in = ramp(40, 1);
    kp_resampler_push(r.get(), in.data(), 40);
    float out[5];
    EXPECT_EQ(kp_resampler_pull(r.get(), out, 5), 5u);
    EXPECT_EQ(kp_resampler_buffered(r.get()), 40u);
}

TEST(Resampler, CoefficientCacheHoldsEightPairs) {
    const uint32_t before = kp_resampler_cache_count();
    auto a = make(44100, 48000, 1);
    auto b = make(44100, 48000, 2);
    EXPECT_EQ(std::memcmp(a->coefficients, b->coefficients, sizeof a->coefficients), 0);
    std::vector<float> fresh(256 * 32);
    compute_coeff(44100, 48000, fresh.data());
    EXPECT_EQ(std::memcmp(a->coefficients, fresh.data(), sizeof a->coefficients), 0);
    // Channel count isn't part of the cache key, so a and b add one entry between them, or none if
    // an earlier test already used this rate pair.
    EXPECT_LE(kp_resampler_cache_count(), before + 1);
    for (uint32_t rate = 10000; kp_resampler_cache_count() < 8; rate += 1000) {
        // The resampler is destroyed at once, yet the count has to keep growing for this loop to
        // end, so cache entries must outlive the instance that caused them.
        make(rate, 12345, 1);
    }
    EXPECT_EQ(kp_resampler_cache_count(), 8u);
    auto late = make(7777, 8888, 1); // computed, not cached
    EXPECT_EQ(kp_resampler_cache_count(), 8u);
    compute_coeff(7777, 8888, fresh.data());
    EXPECT_EQ(std::memcmp(late->coefficients, fresh.data(), sizeof late->coefficients), 0);
}

// Every row sums to one: DC passes at unit gain whatever the phase.
TEST(Resampler, RowsHaveUnitGainAtDc) {
    for (auto [in, out] : {std::pair{44100u, 48000u}, {48000u, 44100u}, {96000u, 44100u}}) {
        std::vector<float> t(256 * 32);
        compute_coeff(in, out, t.data());
        for (int p = 0; p < 256; ++p) {
            double sum = 0;
            for (int k = 0; k < 32; ++k) {
                // Summed in double so that the addition itself adds no float error; the tolerance
                // is left for the rounding of the stored taps.
                sum += t[p * 32 + k];
            }
            EXPECT_NEAR(sum, 1.0, 1e-6) << in << "->" << out << " row " << p;
        }
    }
}

// The faster kernel must match the plain one bit for bit, for every channel
// count it treats differently, across FIFO wraps and with a drifting ratio.
TEST(Resampler, FastKernelIsBitExactWithTheScalarReference) {
    for (uint32_t ch : {1u, 2u, 3u, 4u, 5u, 8u, 13u, 64u}) {
        for (auto [in, out] : {std::pair{44100u, 48000u}, {48000u, 44100u}, {48000u, 48000u}}) {
            auto fast = make(in, out, ch, 1024);
            auto ref = make(in, out, ch, 1024);
            // A fixed seed per configuration makes a failing round repeatable.
            std::mt19937 rng(ch * 7 + in);
            std::uniform_real_distribution<float> sample(-1.0f, 1.0f);
            // Pushes and pulls of 1 to 700 frames are drawn independently against a 1024-frame
            // FIFO, so it runs both short and overfull while its indices wrap. The buffers below
            // hold the largest block, 700 frames.
            std::uniform_int_distribution<uint32_t> block(1, 700);
            std::vector<float> a(700 * ch), b(700 * ch), x(700 * ch);
            for (int round = 0; round < 60; ++round) {
                const uint32_t n = block(rng);
                for (uint32_t i = 0; i < n * ch; ++i) {
                    x[i] = sample(rng);
                }
                kp_resampler_push(fast.get(), x.data(), n);
                kp_resampler_push(ref.get(), x.data(), n);
                const uint32_t want = block(rng);
                const uint32_t got = kp_resampler_pull(fast.get(), a.data(), want);
                ASSERT_EQ(got, kp_resampler_pull_scalar(ref.get(), b.data(), want));
                // Comparing bytes is stricter than comparing floats: it also tells +0 from -0.
                ASSERT_EQ(std::memcmp(a.data(), b.data(), got * ch * sizeof(float)), 0)
                    << ch << " channels, round " << round;
                const uint32_t level = kp_resampler_buffered(ref.get());
                // Both instances get the same level, so their ratios take identical steps and a
                // mismatch can only come from the kernels or their bookkeeping.
                kp_resampler_update_drift(fast.get(), level, 300, 1, 0.01);
                kp_resampler_update_drift(ref.get(), level, 300, 1, 0.01);
                // Comparing positions catches a difference in phase accumulation before it grows
                // large enough to select another row and alter the samples.
                ASSERT_EQ(fast->position, ref->position);
            }
        }
    }
}

} // namespace
