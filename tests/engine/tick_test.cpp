#include "engine_internal.h"
#include "test_rings.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cmath>
#include <memory>
#include <vector>

namespace {

struct EngineDeleter {
    void operator()(Engine* e) const { engine_destroy(e); }
};
using EnginePtr = std::unique_ptr<Engine, EngineDeleter>;

void fill_ring(OwnedRing& r, uint32_t frames, float value) {
    std::vector<float> v(static_cast<size_t>(frames) * r.ring.channels, value);
    kp_ring_produce(r.get(), v.data(), frames, nullptr);
}

void fill_ramp(OwnedRing& r, uint32_t frames, float start = 1.0f) {
    const uint32_t ch = r.ring.channels;
    std::vector<float> v(static_cast<size_t>(frames) * ch);
    for (uint32_t f = 0; f < frames; ++f) {
        for (uint32_t c = 0; c < ch; ++c) {
            v[f * ch + c] = start + static_cast<float>(f) + 0.25f * static_cast<float>(c);
        }
    }
    kp_ring_produce(r.get(), v.data(), frames, nullptr);
}

std::vector<float> drain(OwnedRing& r, uint32_t frames) {
    std::vector<float> v(static_cast<size_t>(frames) * r.ring.channels);
    kp_ring_consume(r.get(), v.data(), frames, nullptr);
    return v;
}

TEST(Tick, EmptyEngineTicks) {
    EnginePtr e(engine_create(48000, 512));
    engine_process(e.get(), 512);
    engine_process(e.get(), 0);
    EXPECT_EQ(engine_tick_sequence(e.get()), 4u);
}

TEST(Tick, InactiveSourceZeroesWholeMetersAndKeepsChannelMeters) {
    EnginePtr e(engine_create(48000, 64));
    OwnedRing in(2, 4096);
    const int s = engine_add_source(e.get(), "s", in.get());
    fill_ring(in, 64, 0.5f);
    engine_process(e.get(), 64);
    EXPECT_EQ(engine_source_peak(e.get(), s), 0.5f);
    EXPECT_FLOAT_EQ(engine_source_rms(e.get(), s), 0.5f);
    engine_set_source_active(e.get(), s, 0);
    engine_process(e.get(), 64);
    EXPECT_EQ(engine_source_peak(e.get(), s), 0.0f);
    EXPECT_EQ(engine_source_rms(e.get(), s), 0.0f);
    EXPECT_EQ(engine_source_channel_peak(e.get(), s, 1), 0.5f);
    EXPECT_FLOAT_EQ(engine_source_channel_rms(e.get(), s, 0), 0.5f);
}

TEST(Tick, SinkWithoutRecountedActivityIsSkipped) {
    EnginePtr e(engine_create(48000, 64));
    OwnedRing in(1, 4096), out(1, 4096);
    const int s = engine_add_source(e.get(), "s", in.get());
    const int k = engine_add_sink(e.get(), "k", out.get());
    ASSERT_EQ(engine_add_sink_input(e.get(), k, 0, s, 0, 1.0f), 1);
    fill_ring(in, 64, 0.5f);
    engine_process(e.get(), 64);
    EXPECT_EQ(kp_ring_used(out.get()), 0u);
    EXPECT_EQ(engine_sink_peak(e.get(), k), 0.0f);
    engine_recompute_activity(e.get());
    fill_ring(in, 64, 0.5f);
    engine_process(e.get(), 64);
    EXPECT_EQ(kp_ring_used(out.get()), 64u);
    EXPECT_EQ(engine_sink_peak(e.get(), k), 0.5f);
    // Clearing the only routed channel keeps the old activity until the recount.
    engine_clear_sink_channel(e.get(), k, 0);
    EXPECT_EQ(e->sinks[k].activity, 1);
    engine_recompute_activity(e.get());
    EXPECT_EQ(e->sinks[k].activity, 0);
}

// Inputs that name a missing, negative, too-narrow or inactive source
// contribute nothing; the valid input of the same channel still mixes.
TEST(Tick, InvalidInputsAreSkipped) {
    struct Case {
        const char* what;
        int source;
        int channel;
    } cases[] = {{"source 7 of 5", 7, 0},
                 {"negative source", -3, 0},
                 {"channel 2 of 2", 0, 2},
                 {"negative channel", 0, -1},
                 {"inactive source", 4, 0}};
    for (const Case& c : cases) {
        EnginePtr e(engine_create(48000, 32));
        std::vector<std::unique_ptr<OwnedRing>> rings;
        for (int i = 0; i < 5; ++i) {
            rings.push_back(std::make_unique<OwnedRing>(2, 4096));
            ASSERT_EQ(engine_add_source(e.get(), "s", rings.back()->get()), i);
            fill_ring(*rings.back(), 32, 0.25f);
        }
        engine_set_source_active(e.get(), 4, 0);
        OwnedRing out(1, 4096);
        const int k = engine_add_sink(e.get(), "k", out.get());
        ASSERT_EQ(engine_add_sink_input(e.get(), k, 0, 1, 1, 1.0f), 1);
        ASSERT_EQ(engine_add_sink_input(e.get(), k, 0, 0, 0, 1.0f), 1);
        // Write the bad slot directly: the add call refuses negative values.
        e->sinks[k].input_source[1] = c.source;
        e->sinks[k].input_channel[1] = c.channel;
        engine_recompute_activity(e.get());
        engine_process(e.get(), 32);
        const auto mixed = drain(out, 32);
        EXPECT_EQ(mixed[0], 0.25f) << c.what;
        EXPECT_EQ(mixed[31], 0.25f) << c.what;
    }
}

TEST(Tick, ClipNeedsMoreThanFullScale) {
    for (int inputs : {2, 3}) {
        EnginePtr e(engine_create(48000, 16));
        OwnedRing in(1, 4096), out(1, 4096);
        const int s = engine_add_source(e.get(), "s", in.get());
        const int k = engine_add_sink(e.get(), "k", out.get());
        for (int i = 0; i < inputs; ++i) {
            ASSERT_EQ(engine_add_sink_input(e.get(), k, 0, s, 0, 0.5f), 1);
        }
        engine_recompute_activity(e.get());
        fill_ring(in, 16, 1.0f);
        engine_process(e.get(), 16);
        EXPECT_EQ(engine_sink_peak(e.get(), k), 0.5f * static_cast<float>(inputs));
        EXPECT_EQ(engine_sink_clipped(e.get(), k), inputs == 3 ? 1 : 0);
        EXPECT_EQ(engine_sink_channel_clipped(e.get(), k, 0), inputs == 3 ? 1 : 0);
        EXPECT_EQ(engine_source_clipped(e.get(), s), 0);
        // Sticky across quiet ticks until cleared.
        fill_ring(in, 16, 0.0f);
        engine_process(e.get(), 16);
        EXPECT_EQ(engine_sink_clipped(e.get(), k), inputs == 3 ? 1 : 0);
        engine_clear_sink_channel_clip(e.get(), k, 0);
        EXPECT_EQ(engine_sink_channel_clipped(e.get(), k, 0), 0);
        EXPECT_EQ(engine_sink_clipped(e.get(), k), inputs == 3 ? 1 : 0);
        engine_clear_sink_clip(e.get(), k);
        EXPECT_EQ(engine_sink_clipped(e.get(), k), 0);
    }
}

TEST(Tick, SourceClipFlagsAndClear) {
    EnginePtr e(engine_create(48000, 8));
    OwnedRing in(2, 64);
    const int s = engine_add_source(e.get(), "s", in.get());
    std::vector<float> v = {0.1f, 1.5f, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    kp_ring_produce(in.get(), v.data(), 8, nullptr);
    engine_process(e.get(), 8);
    EXPECT_EQ(engine_source_clipped(e.get(), s), 1);
    EXPECT_EQ(engine_source_channel_clipped(e.get(), s, 0), 0);
    EXPECT_EQ(engine_source_channel_clipped(e.get(), s, 1), 1);
    engine_clear_source_channel_clip(e.get(), s, 1);
    EXPECT_EQ(engine_source_channel_clipped(e.get(), s, 1), 0);
    EXPECT_EQ(engine_source_clipped(e.get(), s), 1);
    engine_clear_source_clip(e.get(), s);
    EXPECT_EQ(engine_source_clipped(e.get(), s), 0);
}

TEST(Tick, ShortPlainSourceIsZeroFilledUncounted) {
    EnginePtr e(engine_create(48000, 512));
    OwnedRing in(2, 4096);
    const int s = engine_add_source(e.get(), "s", in.get());
    fill_ramp(in, 100);
    engine_process(e.get(), 512);
    const float* b = e->sources[s].block;
    EXPECT_EQ(b[99 * 2 + 1], 100.25f);
    EXPECT_EQ(b[100 * 2], 0.0f);
    EXPECT_EQ(b[511 * 2 + 1], 0.0f);
    EXPECT_EQ(engine_source_underrun(e.get(), s), 0u);
}

bool all_zero(const float* block, size_t samples) {
    return std::all_of(block, block + samples, [](float v) { return v == 0.0f; });
}

// Feeds a ramp of 512 frames per tick, as a device would, until the source
// is heard; returns the ticks that took.
int feed_until_heard(Engine* e, int s, OwnedRing& in, float* next) {
    for (int ticks = 1; ticks <= 16; ++ticks) {
        fill_ramp(in, 512, *next);
        *next += 512.0f;
        engine_process(e, 512);
        if (!all_zero(e->sources[s].block, 2 * 512)) {
            return ticks;
        }
    }
    return -1;
}

// A resampled source stays silent, without counting an underrun, until its
// FIFO holds its target and one tick; then it plays from the newest frames
// that give it exactly that, so the path starts at its target latency.
TEST(Tick, ResampledSourceIsHeardOnceItsTargetIsBuffered) {
    EnginePtr e(engine_create(48000, 512));
    OwnedRing in(2, 4096);
    const int s = engine_add_source_with_rate(e.get(), "s", in.get(), 48000, 1);
    ASSERT_NE(e->sources[s].resampler, nullptr);
    float next = 1.0f;
    // Target with 512-frame bursts: the larger of a burst and a tick, the
    // filter span and half a burst (800 frames), but at least two ticks
    // (1024); a pull needs 545 more.
    EXPECT_EQ(feed_until_heard(e.get(), s, in, &next), 4);
    EXPECT_EQ(engine_source_underrun(e.get(), s), 0u);
    const float* b = e->sources[s].block;
    for (uint32_t j = 1; j < 512; ++j) {
        ASSERT_EQ(b[j * 2] - b[(j - 1) * 2], 1.0f) << j; // consecutive frames, none repeated
    }
    // 2048 frames came in; the oldest beyond 1024 + 545 were dropped once.
    EXPECT_EQ(b[0], 1.0f + 2048 - 1569 + 16);
    EXPECT_EQ(engine_source_used(e.get(), s), 2048u - 479 - 512);
}

// Once heard, a resampled source that runs short holds its last frame and
// counts the shortfall, then waits silently (uncounted) until its target is
// buffered again instead of stuttering on every tick.
TEST(Tick, ShortResampledSourceHoldsItsLastFrameAndCounts) {
    EnginePtr e(engine_create(48000, 512));
    OwnedRing in(2, 4096);
    const int s = engine_add_source_with_rate(e.get(), "s", in.get(), 48000, 1);
    float next = 1.0f;
    ASSERT_GT(feed_until_heard(e.get(), s, in, &next), 0);
    const float* b = e->sources[s].block;
    uint64_t underrun = 0;
    for (int tick = 0; tick < 8 && underrun == 0; ++tick) {
        engine_process(e.get(), 512); // nothing more arrives
        underrun = engine_source_underrun(e.get(), s);
    }
    ASSERT_GT(underrun, 0u);
    ASSERT_LT(underrun, 512u);
    const uint32_t last = 511 - static_cast<uint32_t>(underrun);
    EXPECT_EQ(b[last * 2] - b[(last - 1) * 2], 1.0f);
    for (uint32_t j = last + 1; j < 512; ++j) {
        ASSERT_EQ(b[j * 2], b[last * 2]) << j;
        ASSERT_EQ(b[j * 2 + 1], b[last * 2 + 1]) << j;
    }
    // Filling up again, silently: a device still delivering counts those
    // frames as missing, one that stopped does not.
    fill_ramp(in, 512, next);
    next += 512.0f;
    engine_process(e.get(), 512);
    EXPECT_TRUE(all_zero(b, 2 * 512));
    EXPECT_EQ(engine_source_underrun(e.get(), s), underrun + 512);
    EXPECT_GT(feed_until_heard(e.get(), s, in, &next), 1);
    const uint64_t heard = engine_source_underrun(e.get(), s);
    for (int tick = 0; tick < 100; ++tick) {
        engine_process(e.get(), 512); // the device stopped for good
    }
    const uint64_t stopped = engine_source_underrun(e.get(), s);
    EXPECT_LT(stopped - heard, 100u * 512 / 4); // counted only until it shows as idle
}

TEST(Tick, DelayLineTable) {
    struct Case {
        uint32_t setting, silent_blocks, lag;
    } cases[] = {{1024, 2, 1024}, {100, 1, 100}, {384, 1, 384}, {512, 1, 512}, {1500, 2, 1500}};
    for (const Case& c : cases) {
        EnginePtr e(engine_create(48000, 512));
        OwnedRing in(1, 4096);
        const int s = engine_add_source(e.get(), "s", in.get());
        engine_set_source_delay(e.get(), s, c.setting);
        std::vector<float> out;
        for (int block = 0; block < 5; ++block) {
            fill_ramp(in, 512, 1.0f + 512.0f * static_cast<float>(block));
            engine_process(e.get(), 512);
            out.insert(out.end(), e->sources[s].block, e->sources[s].block + 512);
        }
        for (uint32_t j = 0; j < c.lag; ++j) {
            ASSERT_EQ(out[j], 0.0f) << c.setting << " frame " << j;
        }
        EXPECT_EQ(out[c.lag], 1.0f) << c.setting; // input frame 0
        EXPECT_EQ(out[2559], 2560.0f - static_cast<float>(c.lag)) << c.setting;
        EXPECT_LE(c.silent_blocks * 512, c.lag + 511);
    }
}

TEST(Tick, SinkDelayAndMasterCyclesAboveTheLimit) {
    EnginePtr e(engine_create(48000, 512));
    OwnedRing in(1, 8192), out(1, 8192);
    const int s = engine_add_source(e.get(), "s", in.get());
    const int k = engine_add_sink(e.get(), "k", out.get());
    engine_set_route(e.get(), k, s);
    // The source's first read drops a backlog; read once so that the rest
    // of the test sees the ring as it fills.
    engine_process(e.get(), 512);
    drain(out, 512);
    fill_ramp(in, 5000);
    engine_process(e.get(), 5000); // runs 4096 frames
    EXPECT_EQ(kp_ring_used(in.get()), 904u);
    EXPECT_EQ(kp_ring_used(out.get()), 4096u);
    EXPECT_EQ(engine_sink_max_used(e.get(), k), 4096u);
    engine_set_sink_delay(e.get(), k, 1000);
    drain(out, 4096);
    engine_process(e.get(), 1000);
    const auto silent = drain(out, 1000);
    EXPECT_EQ(silent[999], 0.0f);
    fill_ramp(in, 1000, 10.0f);
    engine_process(e.get(), 1000);
    EXPECT_EQ(drain(out, 1)[0], 4097.0f); // the first frame after the delay was set
}

TEST(Tick, MetersOverBlocks) {
    const float block[] = {0.5f, -0.25f, -1.0f, 0.0f}; // 2 frames x 2 channels
    float peak = -1, rms = -1;
    compute_meter(block, 2, 2, &peak, &rms);
    EXPECT_EQ(peak, 1.0f);
    EXPECT_FLOAT_EQ(rms, std::sqrt((0.25f + 0.0625f + 1.0f) / 4.0f));
    compute_meter(block, 0, 2, &peak, &rms);
    EXPECT_EQ(peak, 0.0f);
    EXPECT_EQ(rms, 0.0f);
    EXPECT_EQ(channel_peak(block, 2, 2, 1), 0.25f);
    EXPECT_FLOAT_EQ(channel_rms(block, 2, 2, 0), std::sqrt((0.25f + 1.0f) / 2.0f));
    EXPECT_EQ(channel_rms(block, 0, 2, 0), 0.0f);
}

// The vector channel meters take several channels per pass; each channel's
// result must be bit-identical to the one-channel reference, for every width
// a chunk can have (the 32-, 16- and 8-channel blocks and the remainder) and
// a stride wider than the chunk.
TEST(Tick, ChannelMetersMatchOneChannelReferenceBitForBit) {
    constexpr uint32_t kStride = 70;
    constexpr uint32_t kFrames = 37;
    std::vector<float> block(static_cast<size_t>(kStride) * kFrames);
    uint32_t seed = 12345;
    for (float& x : block) {
        seed = seed * 1664525u + 1013904223u;
        x = (static_cast<float>(seed >> 8) / 8388608.0f - 1.0f) * 1.5f;
    }
    for (uint32_t width : {1u, 7u, 8u, 15u, 16u, 24u, 31u, 32u, 33u, 48u, 56u, 63u, 64u}) {
        for (uint32_t offset : {0u, 3u}) {
            SCOPED_TRACE(testing::Message() << "width " << width << " offset " << offset);
            std::vector<float> peaks(width, -1.0f);
            std::vector<float> rms(width, -1.0f);
            const float* start = block.data() + offset;
            channel_meters(start, kFrames, kStride, width, peaks.data(), rms.data());
            for (uint32_t c = 0; c < width; ++c) {
                EXPECT_EQ(peaks[c], channel_peak(start, kFrames, kStride, c)) << "channel " << c;
                EXPECT_EQ(rms[c], channel_rms(start, kFrames, kStride, c)) << "channel " << c;
            }
        }
        // A tight block (stride == width) ends exactly at its last channel.
        const std::vector<float> tight(block.begin(), block.begin() + width * kFrames);
        std::vector<float> peaks(width, -1.0f);
        std::vector<float> rms(width, -1.0f);
        channel_meters(tight.data(), kFrames, width, width, peaks.data(), rms.data());
        for (uint32_t c = 0; c < width; ++c) {
            EXPECT_EQ(peaks[c], channel_peak(tight.data(), kFrames, width, c)) << width;
            EXPECT_EQ(rms[c], channel_rms(tight.data(), kFrames, width, c)) << width;
        }
    }
}

// ---- Routing -----------------------------------------------------------------

struct RoutingFixture : ::testing::Test {
    EnginePtr e{engine_create(48000, 64)};
    OwnedRing out{2, 4096};
    int k = engine_add_sink(e.get(), "k", out.get());
};

TEST_F(RoutingFixture, ChannelHolds128Inputs) {
    for (int i = 0; i < 128; ++i) {
        ASSERT_EQ(engine_add_sink_input(e.get(), k, 0, i % 10, 0, 1.0f), 1);
    }
    EXPECT_EQ(engine_add_sink_input(e.get(), k, 0, 1, 0, 1.0f), 0);
    EXPECT_EQ(engine_sink_input_count(e.get(), k, 0), 128);
    EXPECT_EQ(engine_add_sink_input(e.get(), k, 2, 1, 0, 1.0f), 0);
    EXPECT_EQ(engine_add_sink_input(e.get(), k, 1, -1, 0, 1.0f), 0);
    EXPECT_EQ(engine_add_sink_input(e.get(), k, 1, 0, -1, 1.0f), 0);
    EXPECT_EQ(engine_add_sink_input(e.get(), k, 1, 40, 0, 1.0f), 1); // not there yet: accepted
}

TEST_F(RoutingFixture, GainIsClamped) {
    engine_add_sink_input(e.get(), k, 0, 0, 0, -0.5f);
    engine_add_sink_input(e.get(), k, 0, 1, 0, 2.0f);
    EXPECT_EQ(e->sinks[k].input_gain[0], 0.0f);
    EXPECT_EQ(e->sinks[k].input_gain[1], 1.0f);
    engine_set_sink_input_gain(e.get(), k, 0, 1, 0, 0.25f);
    EXPECT_EQ(e->sinks[k].input_gain[1], 0.25f);
}

TEST_F(RoutingFixture, RemovingTheMiddleInputMovesTheLastIntoItsSlot) {
    engine_add_sink_input(e.get(), k, 0, 1, 0, 0.1f);
    engine_add_sink_input(e.get(), k, 0, 2, 0, 0.2f);
    engine_add_sink_input(e.get(), k, 0, 3, 1, 0.3f);
    engine_remove_sink_input(e.get(), k, 0, 2, 0);
    EXPECT_EQ(engine_sink_input_count(e.get(), k, 0), 2);
    EXPECT_EQ(e->sinks[k].input_source[1], 3);
    EXPECT_EQ(e->sinks[k].input_channel[1], 1);
    EXPECT_EQ(e->sinks[k].input_gain[1], 0.3f);
    EXPECT_EQ(e->sinks[k].input_source[2], -1);
    EXPECT_EQ(e->sinks[k].input_gain[2], 1.0f);
    engine_remove_sink_input(e.get(), k, 0, 9, 9); // no match
    EXPECT_EQ(engine_sink_input_count(e.get(), k, 0), 2);
}

TEST_F(RoutingFixture, DuplicatesAreTouchedFirstOnly) {
    engine_add_sink_input(e.get(), k, 1, 4, 0, 0.5f);
    engine_add_sink_input(e.get(), k, 1, 4, 0, 0.6f);
    engine_set_sink_input_gain(e.get(), k, 1, 4, 0, 0.9f);
    EXPECT_EQ(e->sinks[k].input_gain[128], 0.9f);
    EXPECT_EQ(e->sinks[k].input_gain[129], 0.6f);
    engine_remove_sink_input(e.get(), k, 1, 4, 0);
    EXPECT_EQ(engine_sink_input_count(e.get(), k, 1), 1);
    EXPECT_EQ(e->sinks[k].input_gain[128], 0.6f);
}

TEST_F(RoutingFixture, FirstSourceOfAChannel) {
    int sc = 42;
    EXPECT_EQ(engine_sink_channel_source(e.get(), k, 0, &sc), -1);
    EXPECT_EQ(sc, 42);
    engine_route_channel(e.get(), k, 0, 5, 1);
    EXPECT_EQ(engine_sink_channel_source(e.get(), k, 0, &sc), 5);
    EXPECT_EQ(sc, 1);
    EXPECT_EQ(e->sinks[k].activity, 1);
    engine_route_channel_nosync(e.get(), k, 0, -1, 0);
    EXPECT_EQ(engine_sink_input_count(e.get(), k, 0), 0);
    EXPECT_EQ(e->sinks[k].activity, 1);
    engine_set_route(e.get(), k, 3);
    EXPECT_EQ(engine_sink_channel_source(e.get(), k, 1, &sc), 3);
    EXPECT_EQ(sc, 1);
    EXPECT_EQ(e->sinks[k].activity, 2);
    engine_set_route(e.get(), k, -1);
    EXPECT_EQ(e->sinks[k].activity, 0);
}

TEST(Tick, InputOfAFutureSourceMixesOnceItExists) {
    EnginePtr e(engine_create(48000, 16));
    OwnedRing out(1, 4096), in(1, 4096);
    const int k = engine_add_sink(e.get(), "k", out.get());
    engine_route_channel(e.get(), k, 0, 0, 0);
    engine_process(e.get(), 16);
    EXPECT_EQ(kp_ring_used(out.get()), 16u);
    EXPECT_EQ(drain(out, 16)[0], 0.0f);
    engine_add_source(e.get(), "s", in.get());
    fill_ring(in, 16, 0.75f);
    engine_process(e.get(), 16);
    EXPECT_EQ(drain(out, 16)[15], 0.75f);
}

// A ring that filled before its record was added or activated (a device
// open long before the engine starts, a driver producing into a card's
// segment) must not leave that backlog in the signal path: the first read
// keeps only the newest tick, or a resampled source's drift target.
TEST(Tick, FirstReadAfterActivationStartsFromFreshAudio) {
    EnginePtr e(engine_create(48000, 512));
    OwnedRing plain(1, 4096), resampled(1, 4096);
    const int p = engine_add_source(e.get(), "p", plain.get());
    const int r = engine_add_source_with_rate(e.get(), "r", resampled.get(), 48000, 1);
    fill_ramp(plain, 4096);
    fill_ramp(resampled, 4096);
    engine_process(e.get(), 512);
    EXPECT_EQ(kp_ring_used(plain.get()), 0u) << "the backlog is gone";
    EXPECT_EQ(engine_source_channel_peak(e.get(), p, 0), 4096.0f) << "the newest frames were read";
    EXPECT_LT(kp_resampler_buffered(e->sources[r].resampler), 2048u);

    // Later reads take the ring as it stands, backlog included.
    fill_ramp(plain, 2000);
    engine_process(e.get(), 512);
    EXPECT_EQ(kp_ring_used(plain.get()), 1488u);

    // Deactivated and activated again: a fresh start once more.
    engine_set_source_active(e.get(), p, 0);
    fill_ramp(plain, 1000);
    engine_set_source_active(e.get(), p, 1);
    engine_process(e.get(), 512);
    EXPECT_EQ(kp_ring_used(plain.get()), 0u);
}

TEST(Tick, SourceUsedByKind) {
    EnginePtr e(engine_create(48000, 512));
    OwnedRing a(1, 4096), b(1, 4096);
    const int g = engine_add_generator(e.get(), "g", 1);
    const int plain = engine_add_source(e.get(), "p", a.get());
    const int res = engine_add_source_with_rate(e.get(), "r", b.get(), 44100, 0);
    engine_process(e.get(), 512); // the first read, which would drop a backlog
    fill_ring(a, 700, 0.1f);
    fill_ring(b, 1000, 0.1f);
    EXPECT_EQ(engine_source_used(e.get(), g), 0u);
    EXPECT_EQ(engine_source_used(e.get(), plain), 700u);
    engine_process(e.get(), 512);
    EXPECT_EQ(engine_source_used(e.get(), plain), 188u);
    EXPECT_EQ(kp_ring_used(b.get()), 0u);
    EXPECT_EQ(engine_source_used(e.get(), res), kp_resampler_buffered(e->sources[res].resampler));
    // Still filling up to its target: it holds all it took.
    EXPECT_EQ(engine_source_used(e.get(), res), 1000u);
    engine_set_source_active(e.get(), res, 0);
    engine_reset_source(e.get(), res);
    EXPECT_EQ(engine_source_used(e.get(), res), 0u);
    EXPECT_EQ(engine_source_underrun(e.get(), res), 0u);
}

// ---- Generator ------------------------------------------------------------------

struct GeneratorFixture : ::testing::Test {
    EnginePtr e{engine_create(48000, 512)};
    int g = engine_add_generator(e.get(), "g", 2);
    const float* block() const { return e->sources[g].block; }
};

TEST_F(GeneratorFixture, SettersClampAndRefuse) {
    OwnedRing ring(1, 64);
    const int s = engine_add_source(e.get(), "s", ring.get());
    engine_set_generator_gain(e.get(), g, -1.0f);
    EXPECT_EQ(e->sources[g].gen.gain, 0.0f);
    engine_set_generator_gain(e.get(), g, 3.0f);
    EXPECT_EQ(e->sources[g].gen.gain, 1.0f);
    engine_set_generator_freq(e.get(), g, 0.2f);
    EXPECT_EQ(e->sources[g].gen.frequency, 1.0f);
    engine_set_generator_freq(e.get(), g, 30000.0f);
    EXPECT_EQ(e->sources[g].gen.frequency, 20000.0f);
    engine_set_generator_type(e.get(), g, 3);
    engine_set_generator_type(e.get(), g, 7);
    engine_set_generator_type(e.get(), g, -1);
    EXPECT_EQ(e->sources[g].gen.waveform, 3);
    engine_set_generator_type(e.get(), s, 2);
    engine_set_generator_gain(e.get(), s, 0.5f);
    engine_set_generator_freq(e.get(), s, 50.0f);
    EXPECT_EQ(e->sources[s].gen.waveform, 0);
    EXPECT_EQ(e->sources[s].gen.gain, 0.1259f);
    EXPECT_EQ(e->sources[s].gen.frequency, 1000.0f);
}

TEST_F(GeneratorFixture, SquareHalfPeriodsFollowTheAccumulatedPhase) {
    engine_set_generator_type(e.get(), g, engine_wave_square);
    engine_set_generator_gain(e.get(), g, 0.5f);
    engine_process(e.get(), 512);
    std::vector<int> runs;
    float current = block()[0];
    EXPECT_EQ(current, 0.5f);
    int run = 0;
    for (int i = 0; i < 512; ++i) {
        EXPECT_EQ(block()[i * 2], block()[i * 2 + 1]);
        if (block()[i * 2] == current) {
            ++run;
        } else {
            runs.push_back(run);
            current = block()[i * 2];
            run = 1;
        }
    }
    ASSERT_GE(runs.size(), 3u);
    EXPECT_EQ(runs[0], 25);
    EXPECT_EQ(runs[1], 23);
    EXPECT_EQ(runs[2], 24);
}

TEST_F(GeneratorFixture, SawtoothRisesFromMinusGain) {
    engine_set_generator_type(e.get(), g, engine_wave_sawtooth);
    engine_set_generator_gain(e.get(), g, 0.5f);
    engine_process(e.get(), 4);
    EXPECT_EQ(block()[0], -0.5f);
    const double inc = 1000.0 / 48000.0;
    EXPECT_EQ(block()[2], static_cast<float>(2.0 * inc - 1.0) * 0.5f);
    EXPECT_EQ(block()[6], static_cast<float>(2.0 * (inc + inc + inc) - 1.0) * 0.5f);
}

TEST_F(GeneratorFixture, NoiseChannelsDifferAndSineChannelsMatch) {
    engine_set_generator_type(e.get(), g, engine_wave_white);
    engine_set_generator_gain(e.get(), g, 1.0f);
    engine_process(e.get(), 64);
    uint32_t x = 0x12345678u;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    const float u = static_cast<float>(static_cast<double>(x) / 4294967296.0);
    EXPECT_EQ(block()[0], std::fma(2.0f, u, -1.0f));
    int same = 0;
    for (int i = 0; i < 64; ++i) {
        same += block()[i * 2] == block()[i * 2 + 1];
        EXPECT_GE(block()[i * 2], -1.0f);
        EXPECT_LE(block()[i * 2], 1.0f);
    }
    EXPECT_LT(same, 2);
    engine_set_generator_type(e.get(), g, engine_wave_pink);
    engine_process(e.get(), 64);
    EXPECT_NE(block()[10], block()[11]);
    engine_set_generator_type(e.get(), g, engine_wave_sine);
    engine_process(e.get(), 64);
    for (int i = 0; i < 64; ++i) {
        EXPECT_EQ(block()[i * 2], block()[i * 2 + 1]);
    }
}

// Golden values of the pink filter's first frames from a fresh generator.
TEST_F(GeneratorFixture, PinkFollowsTheFilter) {
    engine_set_generator_gain(e.get(), g, 1.0f);
    engine_process(e.get(), 64); // rounding of the fused terms first shows at frame 7
    uint32_t state = 0x12345678u;
    float b[7] = {};
    for (int i = 0; i < 64; ++i) {
        const float w = noise_uniform(&state);
        b[0] = std::fma(0.99886f, b[0], 0.0555179f * w);
        b[1] = std::fma(0.99332f, b[1], 0.0750759f * w);
        b[2] = std::fma(0.969f, b[2], 0.153852f * w);
        b[3] = std::fma(0.8665f, b[3], 0.3104856f * w);
        b[4] = std::fma(0.55f, b[4], 0.5329522f * w);
        b[5] = std::fma(-0.7616f, b[5], -0.016898f * w);
        const float sum = b[0] + b[1] + b[2] + b[3] + b[4] + b[5] + b[6];
        EXPECT_EQ(block()[i * 2], std::fma(0.5362f, w, sum) * 0.11f) << i;
        b[6] = 0.115926f * w;
    }
    EXPECT_EQ(
        xorshift32(&state), 0u + [] {
            uint32_t s = 0x12345678u;
            for (int i = 0; i < 65; ++i) {
                s ^= s << 13;
                s ^= s >> 17;
                s ^= s << 5;
            }
            return s;
        }());
}

} // namespace

namespace {

// The one-pass channel meters must match the per-channel reference exactly.
TEST(Tick, ChannelMetersMatchThePerChannelReference) {
    uint32_t seed = 99;
    for (uint32_t ch : {1u, 2u, 3u, 8u, 13u, 64u}) {
        for (uint32_t n : {0u, 1u, 7u, 512u}) {
            std::vector<float> block(static_cast<size_t>(ch) * (n + 1));
            for (float& x : block) {
                x = 2.0f * noise_uniform(&seed);
            }
            std::vector<float> peaks(ch), rms(ch);
            channel_meters(block.data(), n, ch, ch, peaks.data(), rms.data());
            for (uint32_t c = 0; c < ch; ++c) {
                EXPECT_EQ(peaks[c], channel_peak(block.data(), n, ch, c)) << ch << "/" << n;
                EXPECT_EQ(rms[c], channel_rms(block.data(), n, ch, c)) << ch << "/" << n;
            }
        }
    }
}

} // namespace

namespace {

// Configurations whose tick needs more than the FIFO or the ring can hold
// still lose audio, but never silently: the source counts the frames it could
// not deliver, the sink the frames its FIFO had to drop.
TEST(Tick, ConfigurationsBeyondTheBuffersCountTheirLosses) {
    EnginePtr e(engine_create(48000, 4096));
    OwnedRing in(1, 4096), out(1, 4096);
    const int s = engine_add_source_with_rate(e.get(), "s", in.get(), 48000, 1);
    const int g = engine_add_generator(e.get(), "g", 1);
    const int k = engine_add_sink(e.get(), "k", out.get());
    engine_set_sink_sample_rate(e.get(), k, 96000, 0);
    engine_set_route(e.get(), k, g);
    std::vector<float> device(8192);
    for (int t = 0; t < 8; ++t) {
        fill_ring(in, 4096, 0.5f);
        engine_process(e.get(), 4096);
        kp_ring_consume(out.get(), device.data(), 4096, nullptr); // all the ring holds
    }
    // 4096 frames at ratio 1 need 4128 in a 4096-frame FIFO: 31 short at
    // every tick after the first, which only fills the FIFO up.
    EXPECT_GE(engine_source_underrun(e.get(), s), 7u * 31u);
    // 8192 device frames per tick through a 4096-frame ring.
    EXPECT_GT(engine_sink_dropped(e.get(), k), 0u);
    engine_reset_diagnostics(e.get());
    EXPECT_EQ(engine_sink_dropped(e.get(), k), 0u);
    EXPECT_EQ(engine_source_underrun(e.get(), s), 0u);
}

} // namespace

namespace {

// The tick computes whole-record RMS values side by side at its end; each
// must equal the plain one-chain meter bit for bit.
TEST(Tick, WholeRecordMetersMatchThePlainMeter) {
    EnginePtr e(engine_create(48000, 512));
    std::vector<std::unique_ptr<OwnedRing>> rings;
    uint32_t seed = 7;
    const uint32_t widths[] = {1, 2, 8, 64, 3, 64, 16, 2, 5, 1};
    for (uint32_t ch : widths) {
        rings.push_back(std::make_unique<OwnedRing>(ch, 4096));
        engine_add_source(e.get(), "s", rings.back()->get());
        std::vector<float> v(static_cast<size_t>(ch) * 512);
        for (float& x : v) {
            x = noise_uniform(&seed);
        }
        kp_ring_produce(rings.back()->get(), v.data(), 512, nullptr);
    }
    OwnedRing out(4, 4096);
    const int k = engine_add_sink(e.get(), "k", out.get());
    engine_set_route(e.get(), k, 3);
    engine_process(e.get(), 512);
    for (int i = 0; i < static_cast<int>(std::size(widths)); ++i) {
        float peak = 0, rms = 0;
        compute_meter(e->sources[i].block, 512, widths[i], &peak, &rms);
        EXPECT_EQ(engine_source_peak(e.get(), i), peak) << i;
        EXPECT_EQ(engine_source_rms(e.get(), i), rms) << i;
    }
    float peak = 0, rms = 0;
    compute_meter(e->sinks[k].mix, 512, 4, &peak, &rms);
    EXPECT_EQ(engine_sink_peak(e.get(), k), peak);
    EXPECT_EQ(engine_sink_rms(e.get(), k), rms);
    EXPECT_GT(rms, 0.0f);
    // A tick of no frames: every chain is empty and every RMS reads 0.
    engine_process(e.get(), 0);
    for (int i = 0; i < static_cast<int>(std::size(widths)); ++i) {
        EXPECT_EQ(engine_source_rms(e.get(), i), 0.0f) << i;
    }
    EXPECT_EQ(engine_sink_rms(e.get(), k), 0.0f);
}

} // namespace

namespace {

// The mix against a plain per-sample sum in slot order, for inputs that form
// spans of whole devices, spans broken by gaps, invalid and doubled inputs,
// several inputs per channel and a span across the 64-channel chunk.
TEST(Tick, MixMatchesThePlainSumInSlotOrder) {
    EnginePtr e(engine_create(48000, 512));
    std::vector<std::unique_ptr<OwnedRing>> rings;
    uint32_t seed = 11;
    const uint32_t widths[] = {8, 5, 70};
    for (uint32_t ch : widths) {
        rings.push_back(std::make_unique<OwnedRing>(ch, 4096));
        engine_add_source(e.get(), "s", rings.back()->get());
        std::vector<float> v(static_cast<size_t>(ch) * 512);
        for (float& x : v) {
            x = noise_uniform(&seed);
        }
        kp_ring_produce(rings.back()->get(), v.data(), 512, nullptr);
    }
    engine_set_source_active(e.get(), 1, 0); // its inputs are skipped
    OwnedRing out(70, 4096);
    const int k = engine_add_sink(e.get(), "k", out.get());
    auto gain = [](int c, int j) { return 0.05f + 0.013f * static_cast<float>(c) + 0.1f * j; };
    for (int c = 0; c < 8; ++c) { // a whole device, then a second layer from the wide one
        engine_add_sink_input(e.get(), k, c, 0, c, gain(c, 0));
        engine_add_sink_input(e.get(), k, c, 2, c + 3, gain(c, 1));
    }
    engine_add_sink_input(e.get(), k, 3, 0, 3, gain(3, 2)); // doubled
    for (int c = 10; c < 20; ++c) { // a span broken by an absent source and a narrow channel
        const int source = c == 14 ? 9 : 2;
        engine_add_sink_input(e.get(), k, c, source, c == 17 ? 70 : c - 10, gain(c, 0));
    }
    for (int c = 20; c < 25; ++c) { // an inactive source
        engine_add_sink_input(e.get(), k, c, 1, c - 20, gain(c, 0));
    }
    for (int c = 56; c < 70; ++c) { // across the chunk boundary
        engine_add_sink_input(e.get(), k, c, 2, c, gain(c, 0));
    }
    engine_recompute_activity(e.get());
    engine_process(e.get(), 512);

    const EngineSink& sink = e->sinks[k];
    for (uint32_t c = 0; c < 70; ++c) {
        for (uint32_t l = 0; l < 512; ++l) {
            float m = 0.0f;
            for (int j = 0; j < sink.input_count[c]; ++j) {
                const int slot = input_slot(static_cast<int>(c), j);
                const int s = sink.input_source[slot];
                const int sc = sink.input_channel[slot];
                if (s < 0 || s >= 3 || !e->sources[s].active ||
                    static_cast<uint32_t>(sc) >= e->sources[s].channels) {
                    continue;
                }
                const EngineSource& src = e->sources[s];
                m = std::fma(src.block[l * src.channels + static_cast<uint32_t>(sc)],
                             sink.input_gain[slot], m);
            }
            ASSERT_EQ(m, sink.mix[l * 70 + c]) << "channel " << c << " frame " << l;
        }
    }
}

} // namespace
