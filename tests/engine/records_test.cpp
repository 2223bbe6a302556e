/*
 * Checks how an engine keeps its table of sources (generators share it) and its table of sinks:
 * limits, defaults, names, delays, resamplers, inputs, and what activation, update and detaching
 * do to a record. Nearly all tests run without the clock thread, so calls take effect in a fixed
 * order and results are read straight from the Engine struct as well as through the public
 * getters. The usual sequence is add a record, deactivate it, then update, detach or reactivate
 * it, and inspect its fields. Only the last test starts the clock.
 */
#include "engine_internal.h"
#include "test_rings.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

// Lets a test return early from a failed ASSERT without leaking the engine. Tests that use rings
// declare them before the engine, and since locals are destroyed in reverse order, the engine goes
// first and its records never outlive the rings they point to.
struct EngineDeleter {
    void operator()(Engine* e) const { engine_destroy(e); }
};
using EnginePtr = std::unique_ptr<Engine, EngineDeleter>;

EnginePtr make_engine(uint32_t rate = 48000, uint32_t tick = 512) {
    return EnginePtr(engine_create(rate, tick));
}

// Zero selects a default for either argument, 48000 for the rate and 512 for the tick. A tick
// above 4096 is clamped, so 5000 becomes 4096 while its rate of 44100 is kept; 4096 and 1 pass
// unchanged.
TEST(EngineCreate, DefaultsAndLimits) {
    struct Case {
        uint32_t rate, tick, want_rate, want_tick;
    } cases[] = {{0, 0, 48000, 512},
                 {44100, 5000, 44100, 4096},
                 {96000, 4096, 96000, 4096},
                 {48000, 1, 48000, 1}};
    for (const Case& c : cases) {
        auto e = make_engine(c.rate, c.tick);
        // An ASSERT, not an EXPECT, because the lines below dereference the engine.
        ASSERT_TRUE(e);
        EXPECT_EQ(engine_sample_rate(e.get()), c.want_rate);
        EXPECT_EQ(e->tick, c.want_tick);
        EXPECT_EQ(e->source_capacity, 256);
        EXPECT_EQ(e->sink_capacity, 256);
    }
}

// One table of bad calls, each with its neutral answer.
TEST(EngineCalls, BadHandlesAndIndicesGetNeutralAnswers) {
    OwnedRing ring(2, 64);
    auto e = make_engine();
    Engine* none = nullptr;
    // A sentinel: the failing engine_sink_channel_source calls must leave the output argument
    // untouched, which is checked after the loop.
    int out = 77;
    for (Engine* x : {none, e.get()}) {
        // Uses none in both rounds, because with the real engine this call would succeed and add
        // source 0. The later checks rely on both tables staying empty, so that even index 0 is
        // out of range.
        EXPECT_EQ(engine_add_source(none, "a", ring.get()), -1);
        EXPECT_EQ(engine_add_source(x, "a", nullptr), -1);
        EXPECT_EQ(engine_add_sink(x, "a", nullptr), -1);
        EXPECT_EQ(engine_add_generator(x, "g", 0), -1);
        EXPECT_EQ(engine_add_generator(x, "g", 65), -1);
        EXPECT_EQ(engine_update_source(x, 0, "a", ring.get(), 0, 0), -1);
        EXPECT_EQ(engine_update_sink(x, -1, "a", ring.get(), 0, 0), -1);
        EXPECT_EQ(engine_add_sink_input(x, 0, 0, 0, 0, 1.0f), 0);
        EXPECT_EQ(engine_sink_input_count(x, 0, 0), 0);
        EXPECT_EQ(engine_sink_channel_source(x, 0, 0, &out), -1);
        EXPECT_EQ(engine_source_peak(x, 3), 0.0f);
        EXPECT_EQ(engine_sink_channel_rms(x, 0, 1), 0.0f);
        EXPECT_EQ(engine_source_clipped(x, 0), 0);
        EXPECT_EQ(engine_source_underrun(x, 0), 0u);
        EXPECT_EQ(engine_source_used(x, 0), 0u);
        EXPECT_EQ(engine_sink_used(x, 0), 0u);
        EXPECT_EQ(engine_sink_max_used(x, 0), 0u);
        EXPECT_EQ(engine_source_ratio_adj(x, 0), 0.0);
        // These calls return nothing, so the check is simply that they come back, on a null engine
        // as on an empty one. The last one processes 64 frames with no records at all.
        engine_set_source_active(x, 0, 1);
        engine_set_sink_delay(x, 5, 100);
        engine_clear_source_clip(x, 0);
        engine_recompute_activity(x);
        engine_set_route(x, 0, 0);
        engine_set_generator_gain(x, 0, 0.5f);
        engine_process(x, 64);
    }
    EXPECT_EQ(out, 77);
    EXPECT_EQ(engine_start(none), -1);
    engine_stop(none);
    EXPECT_EQ(engine_sample_rate(none), 0u);
    EXPECT_EQ(engine_tick_sequence(none), 0u);
    engine_wait_tick_end(none);
    engine_destroy(none);
}

TEST(EngineRecords, TablesHold256OfEachKind) {
    OwnedRing ring(1, 64);
    auto e = make_engine();
    for (int i = 0; i < 256; ++i) {
        // Sources and sinks are numbered separately, each from 0, so both adds return the same i.
        // A null name is accepted.
        ASSERT_EQ(engine_add_source(e.get(), nullptr, ring.get()), i);
        ASSERT_EQ(engine_add_sink(e.get(), nullptr, ring.get()), i);
    }
    EXPECT_EQ(engine_add_source(e.get(), "x", ring.get()), -1);
    // Fails although no generator was added: generators take their slots from the source table,
    // which is full.
    EXPECT_EQ(engine_add_generator(e.get(), "x", 1), -1);
    EXPECT_EQ(engine_add_sink(e.get(), "x", ring.get()), -1);
    EXPECT_EQ(e->source_count, 256);
    EXPECT_EQ(e->sink_count, 256);
}

TEST(EngineRecords, NamesAreTruncatedAndDefaulted) {
    OwnedRing ring(2, 64);
    auto e = make_engine();
    // 100 characters come back as the first 63.
    const std::string longName(100, 'n');
    const int a = engine_add_source(e.get(), longName.c_str(), ring.get());
    const int b = engine_add_source(e.get(), nullptr, ring.get());
    const int k = engine_add_sink(e.get(), nullptr, ring.get());
    // The name must be stored literally; treated as a format string, it would read arguments that
    // do not exist.
    const int f = engine_add_source(e.get(), "%s%n%x", ring.get());
    EXPECT_EQ(std::string(e->sources[a].name), longName.substr(0, 63));
    EXPECT_EQ(std::string(e->sources[b].name), "source");
    EXPECT_EQ(std::string(e->sinks[k].name), "sink");
    EXPECT_EQ(std::string(e->sources[f].name), "%s%n%x");
    engine_rename_source(e.get(), a, nullptr);
    EXPECT_EQ(std::string(e->sources[a].name), "source");
}

TEST(EngineRecords, GeneratorDefaults) {
    auto e = make_engine();
    EXPECT_EQ(engine_add_generator(e.get(), "g", 64), 0);
    const GeneratorState& g = e->sources[0].gen;
    EXPECT_EQ(g.waveform, engine_wave_pink);
    EXPECT_EQ(g.gain, 0.1259f);
    EXPECT_EQ(g.frequency, 1000.0f);
    // Each channel gets its own noise seed, the base plus the channel number times a fixed step,
    // modulo 2^32. Channel 1 gets 0xB06BD031, and channel 2 already wraps to 0x4EA349EA.
    EXPECT_EQ(g.noise[0], 0x12345678u);
    EXPECT_EQ(g.noise[1], 0x12345678u + 0x9E3779B9u);
    EXPECT_EQ(g.noise[63], static_cast<uint32_t>(0x12345678u + 63u * 0x9E3779B9u));
    EXPECT_EQ(e->sources[0].channels, 64u);
    EXPECT_EQ(e->sources[0].active, 1);
}

TEST(EngineRecords, DelayRule) {
    OwnedRing ring(2, 64);
    auto e = make_engine(48000, 512);
    const int s = engine_add_source(e.get(), "s", ring.get());
    const int g = engine_add_generator(e.get(), "g", 1);
    struct Case {
        // The cases run in order on one source, so the delay also shrinks from 12288 to 1024 and
        // back up. Requests above 12288 are clamped to it, and the final 0 must release both
        // buffers that the earlier cases allocated.
        uint32_t request, stored;
    } cases[] = {{100, 100}, {20000, 12288}, {1024, 1024}, {12288, 12288}, {0, 0}};
    for (const Case& c : cases) {
        engine_set_source_delay(e.get(), s, c.request);
        EXPECT_EQ(e->sources[s].delay.delay, c.stored) << c.request;
        EXPECT_EQ(e->sources[s].delay.buffer != nullptr, c.stored != 0);
        EXPECT_EQ(e->sources[s].delay_input != nullptr, c.stored != 0);
    }
    // A generator ignores the request and gets no buffer.
    engine_set_source_delay(e.get(), g, 1024);
    EXPECT_EQ(e->sources[g].delay.buffer, nullptr);
    const int k = engine_add_sink(e.get(), "k", ring.get());
    engine_set_sink_delay(e.get(), k, 3000);
    EXPECT_EQ(e->sinks[k].delay.delay, 3000u);
    EXPECT_NE(e->sinks[k].delay_output, nullptr);
}

TEST(EngineRecords, RateRule) {
    OwnedRing ring(2, 1024);
    auto e = make_engine(48000, 512);
    // The last argument forces a resampler even at the engine's own rate; without it, only a
    // differing rate such as 44100 creates one.
    const int same = engine_add_source_with_rate(e.get(), "a", ring.get(), 48000, 0);
    const int forced = engine_add_source_with_rate(e.get(), "b", ring.get(), 48000, 1);
    const int other = engine_add_source_with_rate(e.get(), "c", ring.get(), 44100, 0);
    EXPECT_EQ(e->sources[same].resampler, nullptr);
    EXPECT_NE(e->sources[forced].resampler, nullptr);
    ASSERT_NE(e->sources[other].resampler, nullptr);
    EXPECT_EQ(e->sources[other].staging_frames, 1024u); // the ring's capacity
    EXPECT_EQ(engine_source_ratio_adj(e.get(), other), 1.0);
    engine_set_source_sample_rate(e.get(), other, 0, 1); // rate 0: same as the engine
    EXPECT_EQ(e->sources[other].resampler, nullptr);
    const int k = engine_add_sink(e.get(), "k", ring.get());
    engine_set_sink_sample_rate(e.get(), k, 48000, 0);
    EXPECT_EQ(e->sinks[k].resampler, nullptr);
    engine_set_sink_sample_rate(e.get(), k, 48000, 1);
    EXPECT_NE(e->sinks[k].resampler, nullptr);
    const int g = engine_add_generator(e.get(), "g", 1);
    // Neither a differing rate nor the force flag gives a generator a resampler.
    engine_set_source_sample_rate(e.get(), g, 44100, 1);
    EXPECT_EQ(e->sources[g].resampler, nullptr);
}

TEST(EngineRecords, UpdateSourceKeepsOrDropsTheDelayByChannelCount) {
    OwnedRing two(2, 64), twoB(2, 64), four(4, 64);
    auto e = make_engine();
    const int s = engine_add_source(e.get(), "s", two.get());
    engine_set_source_delay(e.get(), s, 1024);
    // The update must work on an inactive record, and it also makes the record active again.
    engine_set_source_active(e.get(), s, 0);
    EXPECT_EQ(engine_update_source(e.get(), s, "s2", twoB.get(), 0, 0), 0);
    EXPECT_EQ(e->sources[s].delay.delay, 1024u);
    EXPECT_EQ(e->sources[s].active, 1);
    EXPECT_EQ(e->sources[s].ring, twoB.get());
    engine_set_source_active(e.get(), s, 0);
    // Going from two channels to four discards the delay, while the new rate of 44100 brings in a
    // resampler in the same call.
    EXPECT_EQ(engine_update_source(e.get(), s, "s4", four.get(), 44100, 0), 0);
    EXPECT_EQ(e->sources[s].delay.buffer, nullptr);
    EXPECT_EQ(e->sources[s].channels, 4u);
    EXPECT_NE(e->sources[s].resampler, nullptr);
    EXPECT_EQ(std::string(e->sources[s].name), "s4");
}

TEST(EngineRecords, UpdateSinkEmptiesInputsOnlyForANewChannelCount) {
    OwnedRing two(2, 64), twoB(2, 64), one(1, 64);
    auto e = make_engine();
    const int src = engine_add_source(e.get(), "s", two.get());
    const int k = engine_add_sink(e.get(), "k", two.get());
    engine_set_route(e.get(), k, src);
    // Routing the two-channel source to the two-channel sink gives one input per channel, hence 2.
    EXPECT_EQ(e->sinks[k].activity, 2);
    engine_set_sink_active(e.get(), k, 0);
    EXPECT_EQ(engine_update_sink(e.get(), k, "k", twoB.get(), 0, 0), 0);
    EXPECT_EQ(engine_sink_input_count(e.get(), k, 1), 1);
    // The inputs survive the ring swap, yet activity reads 0 after the sink was deactivated and
    // updated.
    EXPECT_EQ(e->sinks[k].activity, 0);
    engine_set_sink_active(e.get(), k, 0);
    EXPECT_EQ(engine_update_sink(e.get(), k, "k", one.get(), 0, 0), 0);
    EXPECT_EQ(e->sinks[k].channels, 1u);
    EXPECT_EQ(engine_sink_input_count(e.get(), k, 0), 0);
    // Emptied slots go back to source -1 and unity gain, including slot 127, far beyond the single
    // channel now in use.
    EXPECT_EQ(e->sinks[k].input_source[0], -1);
    EXPECT_EQ(e->sinks[k].input_gain[127], 1.0f);
}

TEST(EngineRecords, DetachedRecordsCannotBeActivated) {
    OwnedRing ring(2, 64), other(2, 64);
    auto e = make_engine();
    const int s = engine_add_source(e.get(), "s", ring.get());
    const int k = engine_add_sink(e.get(), "k", ring.get());
    const int g = engine_add_generator(e.get(), "g", 1);
    engine_set_source_active(e.get(), s, 0);
    engine_set_sink_active(e.get(), k, 0);
    engine_detach_source_ring(e.get(), s);
    engine_detach_sink_ring(e.get(), k);
    engine_detach_source_ring(e.get(), g);
    // Detaching swaps in a shared empty ring instead of a null pointer. A generator has no ring,
    // so its pointer stays null.
    EXPECT_EQ(e->sources[s].ring, &g_empty_ring);
    EXPECT_EQ(e->sinks[k].ring, &g_empty_ring);
    EXPECT_EQ(e->sources[g].ring, nullptr);
    // Activation is refused while the empty ring is in place; only an update with a real ring
    // brings the source back.
    engine_set_source_active(e.get(), s, 1);
    engine_set_sink_active(e.get(), k, 1);
    EXPECT_EQ(e->sources[s].active, 0);
    EXPECT_EQ(e->sinks[k].active, 0);
    EXPECT_EQ(engine_update_source(e.get(), s, "s", other.get(), 0, 0), 0);
    EXPECT_EQ(e->sources[s].active, 1);
}

TEST(EngineRecords, ActivationZeroesTheBlockAndSinkMeters) {
    OwnedRing ring(2, 64);
    auto e = make_engine();
    const int s = engine_add_source(e.get(), "s", ring.get());
    const int k = engine_add_sink(e.get(), "k", ring.get());
    engine_set_source_active(e.get(), s, 0);
    engine_set_sink_active(e.get(), k, 0);
    // Plants stale values while the records are inactive, so the zeros below can only come from
    // activation.
    e->sources[s].block[5] = 3.0f;
    e->sinks[k].mix[7] = 2.0f;
    e->sinks[k].channel_peak[1] = 0.5f;
    engine_set_source_active(e.get(), s, 1);
    // Any nonzero flag counts as on and is stored as 1.
    engine_set_sink_active(e.get(), k, 7);
    EXPECT_EQ(e->sources[s].block[5], 0.0f);
    EXPECT_EQ(e->sinks[k].mix[7], 0.0f);
    EXPECT_EQ(e->sinks[k].channel_peak[1], 0.0f);
    EXPECT_EQ(e->sinks[k].active, 1);
}

TEST(EngineClock, StartTwiceFailsAndStopIsIdempotent) {
    auto e = make_engine(48000, 64);
    // Stopping before any start must be harmless.
    engine_stop(e.get());
    ASSERT_EQ(engine_start(e.get()), 0);
    EXPECT_EQ(engine_start(e.get()), -1);
    // Spins until the clock thread has moved the sequence by two; a tick of 64 frames at 48000 Hz
    // lasts about 1.3 ms.
    while (engine_tick_sequence(e.get()) < 2) {
    }
    engine_stop(e.get());
    engine_stop(e.get());
    // An even sequence means no tick was left half done when the clock stopped.
    EXPECT_EQ(engine_tick_sequence(e.get()) % 2, 0u);
}

} // namespace
