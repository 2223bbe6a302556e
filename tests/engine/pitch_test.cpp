// Virtual-time simulation of a card path: a device on its own clock (a
// card's host cycle, running late by a seeded random amount each cycle)
// feeds a resampled source or drains a resampled sink while the engine ticks
// on a master clock of its own, also late by random amounts. From the drift
// factor in force at every tick it follows the pitch the listener hears
// against the truth: it must never be off by more than 500 ppm, after the
// start and after a hot-plug, and be within 20 ppm on average once settled
// (from 10 s on, and between 10 and 30 s);
// no frame may be lost or repeated once the path is primed.
#include "engine_internal.h"
#include "test_rings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <vector>

namespace {

constexpr uint32_t kRate = 48000;
constexpr uint32_t kRingFrames = 4096;
constexpr double kMasterPpm = 37.0; // the engine's master clock

struct Path {
    bool source;       // else sink
    double device_ppm; // the card's clock against nominal
    uint32_t device_buffer = 512;
    uint32_t tick = 512;
    double seconds = 600;
    double hotplug_at = 0;  // 0: none; else the record is gone for a second from then
    double reader_from = 0; // a sink's device starts reading only then (a recording starts)
    uint32_t seed = 1;
};

struct Pitch {
    double max_ppm = 0;      // largest deviation from the truth, any audible tick
    double mean_ppm = 0;     // mean deviation from 10 s after the start on
    double early_ppm = 0;    // mean deviation between 10 and 30 s
    uint64_t dropouts = 0;   // frames lost or repeated while primed and plugged
    double settle_level = 0; // sink ring or source FIFO level at the end, frames
};

struct EngineDeleter {
    void operator()(Engine* e) const { engine_destroy(e); }
};

// Virtual seconds as the host time that the device's ring stamps and the
// engine's ticks carry (from one second on, as 0 means "no time").
uint64_t host_ns(double seconds) {
    return static_cast<uint64_t>((seconds + 1.0) * 1e9);
}

// Runs the path; the device and the engine each wake late by up to 2 ms.
// The device stamps each of its ring's moves with its cycle's place on its
// own clock, and the engine's ticks carry theirs on the master's, however
// late either ran, as a card and the master device do.
Pitch simulate(const Path& p) {
    OwnedRing ring(1, kRingFrames);
    std::unique_ptr<Engine, EngineDeleter> engine(engine_create(kRate, p.tick));
    Engine* e = engine.get();
    int index = -1;
    if (p.source) {
        index = engine_add_source_with_rate(e, "card", ring.get(), kRate, 1);
    } else {
        const int g = engine_add_generator(e, "gen", 1);
        engine_set_generator_type(e, g, engine_wave_sine);
        index = engine_add_sink(e, "card", ring.get());
        engine_set_sink_sample_rate(e, index, kRate, 1);
        engine_set_route(e, index, g);
    }
    std::mt19937 random(p.seed);
    std::uniform_real_distribution<double> late(0.0, 0.002);
    const double device_period = p.device_buffer / (kRate * (1.0 + p.device_ppm * 1e-6));
    const double tick_period = p.tick / (kRate * (1.0 + kMasterPpm * 1e-6));
    // Pitch heard against the truth for a drift factor f.
    const double truth = p.source ? (1.0 + kMasterPpm * 1e-6) / (1.0 + p.device_ppm * 1e-6)
                                  : (1.0 + p.device_ppm * 1e-6) / (1.0 + kMasterPpm * 1e-6);
    std::vector<float> buf(p.device_buffer, 0.25f);
    uint64_t device_overrun = 0, device_underrun = 0;
    uint64_t device_cycle = 0, tick = 0;
    double next_device = 0.0, next_tick = 0.05 + late(random);
    double sum = 0, early_sum = 0;
    uint64_t samples = 0, early_samples = 0;
    uint64_t lost_mark = 0;
    bool unplugged = false, counting = false;
    Pitch out;
    auto lost_now = [&] {
        return device_overrun + device_underrun +
               (p.source ? engine_source_underrun(e, index) : engine_sink_dropped(e, index));
    };
    while (next_tick < p.seconds) {
        if (next_device <= next_tick) {
            if (p.source) {
                kp_ring_produce(ring.get(), buf.data(), p.device_buffer, &device_overrun);
                kp_ring_stamp_write(ring.get(), host_ns(device_cycle * device_period));
            } else if (next_device >= p.reader_from) {
                kp_ring_consume(ring.get(), buf.data(), p.device_buffer, &device_underrun);
                kp_ring_stamp_read(ring.get(), host_ns(device_cycle * device_period));
            }
            ++device_cycle;
            next_device = std::max(next_device, device_cycle * device_period + late(random));
            continue;
        }
        const double now = next_tick;
        if (p.hotplug_at > 0 && !unplugged && now >= p.hotplug_at && now < p.hotplug_at + 1) {
            unplugged = true; // the device's record goes away for a second
            p.source ? engine_set_source_active(e, index, 0) : engine_set_sink_active(e, index, 0);
        } else if (unplugged && now >= p.hotplug_at + 1) {
            unplugged = false;
            if (p.source) {
                engine_update_source(e, index, "card", ring.get(), kRate, 1);
            } else {
                engine_set_sink_active(e, index, 1);
            }
        }
        engine_process_at(e, p.tick, host_ns(tick * tick_period + 0.05));
        ++tick;
        next_tick = std::max(next_tick, tick * tick_period + 0.05 + late(random));
        const DriftControl& d = p.source ? e->sources[index].control : e->sinks[index].control;
        const bool audible = !unplugged && d.primed && now >= p.reader_from;
        // Lost frames count from the first primed tick of each stretch.
        if (audible && !counting) {
            lost_mark = lost_now();
        }
        if (counting && !audible) {
            out.dropouts += lost_now() - lost_mark;
        }
        counting = audible;
        if (!audible) {
            continue;
        }
        const double ppm = ((1.0 + d.correction) * truth - 1.0) * 1e6;
        out.max_ppm = std::max(out.max_ppm, std::fabs(ppm));
        if (now >= 10.0) {
            sum += ppm;
            ++samples;
            if (now < 30.0) {
                early_sum += ppm;
                ++early_samples;
            }
        }
    }
    out.early_ppm = early_samples ? early_sum / double(early_samples) : 0.0;
    if (counting) {
        out.dropouts += lost_now() - lost_mark;
    }
    out.mean_ppm = samples ? sum / double(samples) : 0.0;
    out.settle_level =
        p.source ? double(engine_source_used(e, index)) : double(engine_sink_used(e, index));
    return out;
}

void print(const Path& p, const Pitch& r) {
    std::printf("%-6s %+5.0f ppm buf %4u tick %4u hot-plug %3.0f s reader %2.0f s: max %6.1f ppm "
                "mean %+6.2f ppm (10-30 s %+7.2f) dropouts %llu level %.0f\n",
                p.source ? "source" : "sink", p.device_ppm, p.device_buffer, p.tick, p.hotplug_at,
                p.reader_from, r.max_ppm, r.mean_ppm, r.early_ppm,
                static_cast<unsigned long long>(r.dropouts), r.settle_level);
}

std::vector<Path> paths() {
    std::vector<Path> cases;
    uint32_t seed = 1;
    for (bool source : {true, false}) {
        for (double ppm : {-100.0, 0.0, 100.0}) {
            for (double hotplug : {0.0, 120.0}) {
                Path p{source, ppm};
                p.hotplug_at = hotplug;
                p.seed = seed++;
                cases.push_back(p);
            }
        }
    }
    // Recording from a card starts only after a while: what waited in the
    // ring meanwhile must not become a standing backlog.
    for (double ppm : {-100.0, 100.0}) {
        Path late{false, ppm};
        late.reader_from = 30;
        late.seed = seed++;
        cases.push_back(late);
    }
    // A card whose host cycle is larger than the tick, and one smaller.
    for (bool source : {true, false}) {
        Path big{source, 60.0, 1024, 256};
        big.seed = seed++;
        Path small{source, -60.0, 256, 1024};
        small.seed = seed++;
        cases.push_back(big);
        cases.push_back(small);
    }
    return cases;
}

TEST(PitchSimulation, PitchStaysWithinHalfAPermilleAndSettlesOnTheTruth) {
    std::vector<Path> cases = paths();
    if (kSlowBuild) {
        cases = {cases[1], cases[5], cases[6], cases[11], cases[12]}; // a few, with hot-plugs
    }
    for (const Path& p : cases) {
        const Pitch r = simulate(p);
        print(p, r);
        const std::string what = std::string(p.source ? "source " : "sink ") +
                                 std::to_string(p.device_ppm) + " ppm, seed " +
                                 std::to_string(p.seed);
        EXPECT_LE(r.max_ppm, 500.0) << what;
        EXPECT_LE(std::fabs(r.mean_ppm), 20.0) << what;
        // Settled by 10 s, also against a clock 137 ppm off, whose cycles
        // the tick's do not outpace for minutes.
        EXPECT_LE(std::fabs(r.early_ppm), 20.0) << what;
        EXPECT_EQ(r.dropouts, 0u) << what;
        if (p.device_buffer == 512 && p.tick == 512) {
            // Settled at the target (1312 frames for a sink, 1024 for a
            // source), within a burst.
            EXPECT_LE(r.settle_level, (p.source ? 1024.0 : 1312.0) + 512.0) << what;
        }
    }
}

// A card's playback routed to an output, both resampled against the engine's
// master clock: the latency the engine reports for the path (the source's
// figure plus the sink's) is what a frame takes from the card's ring to the
// output device's read, within 10 %.
struct LatencyCase {
    uint32_t card_buffer, output_buffer, tick;
    double card_ppm, output_ppm;
};

struct LatencyResult {
    double measured_ms = 0, reported_ms = 0;
};

LatencyResult measure_latency(const LatencyCase& c, uint32_t seed) {
    OwnedRing card(1, kRingFrames), output(1, kRingFrames);
    std::unique_ptr<Engine, EngineDeleter> engine(engine_create(kRate, c.tick));
    Engine* e = engine.get();
    const int src = engine_add_source_with_rate(e, "card", card.get(), kRate, 1);
    const int sink = engine_add_sink(e, "out", output.get());
    engine_set_sink_sample_rate(e, sink, kRate, 1);
    engine_set_route(e, sink, src);
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> late(0.0, 0.002);
    // Frame k of the card carries the value k; its write time is kept per burst.
    const double card_period = c.card_buffer / (kRate * (1.0 + c.card_ppm * 1e-6));
    const double output_period = c.output_buffer / (kRate * (1.0 + c.output_ppm * 1e-6));
    const double tick_period = c.tick / (kRate * (1.0 + kMasterPpm * 1e-6));
    std::vector<double> written_at;
    std::vector<float> burst(std::max(c.card_buffer, c.output_buffer));
    double next_card = 0, next_output = 0, next_tick = 0.05;
    uint64_t cards = 0, outputs = 0, ticks = 0;
    const double seconds = kSlowBuild ? 60 : 200; // frame values stay exact floats
    double sum = 0, reported = 0;
    uint64_t samples = 0, reports = 0;
    while (next_tick < seconds) {
        const double now = std::min({next_card, next_output, next_tick});
        if (now == next_card) {
            for (uint32_t j = 0; j < c.card_buffer; ++j) {
                burst[j] = static_cast<float>(cards * c.card_buffer + j);
            }
            kp_ring_produce(card.get(), burst.data(), c.card_buffer, nullptr);
            kp_ring_stamp_write(card.get(), host_ns(cards * card_period));
            written_at.push_back(now);
            ++cards;
            next_card = std::max(next_card, cards * card_period + late(random));
        } else if (now == next_output) {
            const uint32_t got =
                kp_ring_consume(output.get(), burst.data(), c.output_buffer, nullptr);
            kp_ring_stamp_read(output.get(), host_ns(outputs * output_period));
            ++outputs;
            next_output = std::max(next_output, outputs * output_period + late(random));
            for (uint32_t j = 0; now > 20 && j < got; ++j) {
                // Every frame: the mean over frames is what the buffers
                // between the two devices hold, whatever their phases.
                const auto frame = static_cast<uint64_t>(std::lround(burst[j]));
                if (burst[j] >= 1.0f && frame / c.card_buffer < written_at.size()) {
                    sum += now - written_at[frame / c.card_buffer];
                    ++samples;
                }
            }
        } else {
            engine_process_at(e, c.tick, host_ns(ticks * tick_period + 0.05));
            ++ticks;
            next_tick = std::max(next_tick, ticks * tick_period + 0.05 + late(random));
            if (now > 20) {
                reported += engine_source_latency_ms(e, src) + engine_sink_latency_ms(e, sink);
                ++reports;
            }
        }
    }
    LatencyResult r;
    r.measured_ms = samples ? sum / double(samples) * 1000.0 : 0;
    r.reported_ms = reports ? reported / double(reports) : 0;
    return r;
}

TEST(CardPathLatency, ReportedFigureIsTheMeasuredOne) {
    const LatencyCase cases[] = {{512, 512, 512, 0, 0},       {512, 512, 512, 100, -100},
                                 {512, 1024, 256, -100, 60},  {1024, 256, 512, 60, 0},
                                 {256, 512, 1024, -60, -100}, {512, 128, 128, 0, 100}};
    uint32_t seed = 100;
    for (const LatencyCase& c : cases) {
        const LatencyResult r = measure_latency(c, seed++);
        std::printf("card %4u output %4u tick %4u: measured %.2f ms, reported %.2f ms\n",
                    c.card_buffer, c.output_buffer, c.tick, r.measured_ms, r.reported_ms);
        ASSERT_GT(r.measured_ms, 0.0);
        EXPECT_NEAR(r.reported_ms, r.measured_ms, 0.1 * r.measured_ms)
            << c.card_buffer << "/" << c.output_buffer << "/" << c.tick;
    }
}

} // namespace
