// Virtual-time drift simulation: a device whose clock runs off the engine's
// (or the master device's) feeds a resampled source or drains a resampled
// sink for minutes of simulated time; after the drift control has settled no
// frame may be lost or repeated.
//
// It also runs the source and sink steps exactly as first designed (FIFO
// topped up to n + target, targets of two ticks) to show the faults that
// the engine mends.
#include "engine_internal.h"
#include "test_rings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t kRingFrames = 4096;

struct Config {
    uint32_t device_rate;
    double device_ppm;
    bool source; // else sink
    bool master; // engine ticked by a master device at 48 kHz +37 ppm
    uint32_t tick = 512;
    uint32_t device_buffer = 512;
    double seconds = 600;
    double settle_seconds = 120;
    uint32_t engine_rate = 48000;
    double device_start = 0; // seconds; the engine starts at 0.1
    double mean_from = 10;   // seconds after the device's start
};

struct Result {
    uint64_t lost = 0;        // after settling
    uint64_t repeated = 0;    // after settling
    uint64_t lost_before = 0; // while settling (start-up backlog included)
    uint64_t repeated_before = 0;
    uint64_t level_min = ~0ull, level_max = 0; // FIFO (source) or ring (sink) after settling
    uint64_t ring_max = 0;
    double drift = 0;
    // The drift factor over the whole run (the pitch heard against a device
    // on the engine's own clock): its extremes, and its mean after the first
    // ten seconds.
    double drift_min = 1, drift_max = 1, drift_mean = 0;
};

void print(const char* what, const Config& c, const Result& r) {
    std::printf(
        "%-9s engine %5u, %6u Hz %+5.0f ppm %-6s %-6s tick %4u buf %4u: lost %llu repeated %llu "
        "(settling: %llu/%llu) level %llu..%llu ring max %llu drift %.6f\n",
        what, c.engine_rate, c.device_rate, c.device_ppm, c.source ? "source" : "sink",
        c.master ? "master" : "engine", c.tick, c.device_buffer,
        static_cast<unsigned long long>(r.lost), static_cast<unsigned long long>(r.repeated),
        static_cast<unsigned long long>(r.lost_before),
        static_cast<unsigned long long>(r.repeated_before),
        static_cast<unsigned long long>(r.level_min), static_cast<unsigned long long>(r.level_max),
        static_cast<unsigned long long>(r.ring_max), r.drift);
}

// The two ends under test. `tick` runs one engine tick; the counters report
// what was lost and repeated on the engine's side; `level` is the buffer the
// drift control watches.
struct EngineSide {
    virtual ~EngineSide() = default;
    virtual void tick(uint32_t n) = 0;
    virtual uint64_t lost() const = 0;
    virtual uint64_t repeated() const = 0;
    virtual uint64_t level() const = 0;
    virtual double drift() const = 0;
};

struct EngineDeleter {
    void operator()(Engine* e) const { engine_destroy(e); }
};

// The real engine: one resampled source, or a generator routed into one
// resampled sink. The controller forces a resampler for a device on its own
// clock even at the engine's nominal rate.
struct RealEngine : EngineSide {
    std::unique_ptr<Engine, EngineDeleter> e;
    bool source;
    int index = -1;
    RealEngine(kp_ring* ring, const Config& c)
        : e(engine_create(c.engine_rate, c.tick)), source(c.source) {
        if (source) {
            index = engine_add_source_with_rate(e.get(), "dev", ring, c.device_rate, 1);
        } else {
            const int g = engine_add_generator(e.get(), "gen", 1);
            engine_set_generator_type(e.get(), g, engine_wave_square);
            index = engine_add_sink(e.get(), "dev", ring);
            engine_set_sink_sample_rate(e.get(), index, c.device_rate, 1);
            engine_set_route(e.get(), index, g);
        }
    }
    void tick(uint32_t n) override { engine_process(e.get(), n); }
    uint64_t lost() const override { return source ? 0 : engine_sink_dropped(e.get(), index); }
    uint64_t repeated() const override {
        return source ? engine_source_underrun(e.get(), index) : 0;
    }
    uint64_t level() const override {
        return source ? engine_source_used(e.get(), index) : engine_sink_used(e.get(), index);
    }
    double drift() const override {
        return source ? engine_source_ratio_adj(e.get(), index)
                      : kp_resampler_ratio_adj(e->sinks[index].resampler);
    }
};

struct ResamplerDeleter {
    void operator()(kp_resampler* r) const { kp_resampler_destroy(r); }
};

// The source and sink steps as first designed, on a bare resampler.
struct AsDesigned : EngineSide {
    kp_ring* ring;
    Config c;
    std::unique_ptr<kp_resampler, ResamplerDeleter> r;
    std::vector<float> staging = std::vector<float>(kRingFrames);
    std::vector<float> block = std::vector<float>(kRingFrames, 0.5f);
    uint64_t underrun = 0, dropped = 0;
    AsDesigned(kp_ring* ring_, const Config& config) : ring(ring_), c(config) {
        r.reset(c.source ? kp_resampler_create(c.device_rate, c.engine_rate, 1, kRingFrames)
                         : kp_resampler_create(c.engine_rate, c.device_rate, 1, kRingFrames));
    }
    void tick(uint32_t n) override {
        const uint32_t target = static_cast<uint32_t>(2ull * n * c.device_rate / c.engine_rate);
        if (c.source) {
            const uint32_t top = std::min<uint32_t>(n + target, 4096);
            const uint32_t fill = kp_resampler_buffered(r.get());
            const uint32_t want = fill >= top ? 0 : top - fill;
            const uint32_t take =
                static_cast<uint32_t>(std::min<uint64_t>(want, kp_ring_used(ring)));
            const uint32_t got = kp_ring_consume(ring, staging.data(), take, nullptr);
            kp_resampler_push(r.get(), staging.data(), got);
            const uint32_t produced = kp_resampler_pull(r.get(), block.data(), n);
            underrun += n - produced;
            if (got > 0) {
                kp_resampler_update_drift(r.get(), kp_resampler_buffered(r.get()), target, 1, 0.01);
            }
        } else {
            const uint32_t room_in_fifo = kp_resampler_avail(r.get());
            dropped += n > room_in_fifo ? n - room_in_fifo : 0; // lost without a trace
            kp_resampler_push(r.get(), block.data(), n);
            const uint32_t room =
                static_cast<uint32_t>(std::min<uint64_t>(kp_ring_avail(ring), 4096));
            const uint32_t produced = kp_resampler_pull(r.get(), staging.data(), room);
            kp_ring_produce(ring, staging.data(), produced, nullptr);
            kp_resampler_update_drift(r.get(), static_cast<uint32_t>(kp_ring_used(ring)), target, 1,
                                      0.01);
        }
    }
    uint64_t lost() const override { return dropped; }
    uint64_t repeated() const override { return underrun; }
    uint64_t level() const override {
        return c.source ? kp_resampler_buffered(r.get()) : kp_ring_used(ring);
    }
    double drift() const override { return kp_resampler_ratio_adj(r.get()); }
};

// Runs the device and the engine in virtual time. The device starts a tenth
// of a second before the engine (as a device handle does: its callback runs
// from the moment it is opened).
template <class Side> Result simulate(const Config& c) {
    OwnedRing ring(1, kRingFrames);
    Side side(ring.get(), c);
    const double device_hz = c.device_rate * (1.0 + c.device_ppm * 1e-6);
    const double engine_hz = c.master ? c.engine_rate * (1.0 + 37e-6) : c.engine_rate;
    const double device_period = c.device_buffer / device_hz;
    const double tick_period = c.tick / engine_hz;
    std::vector<float> buf(c.device_buffer, 0.25f);
    uint64_t device_overrun = 0, device_underrun = 0;
    double t_device = c.device_start;
    double t_engine = 0.1;
    uint64_t lost_at_settle = 0, repeated_at_settle = 0;
    bool settled = false;
    double drift_sum = 0;
    uint64_t drift_ticks = 0;
    Result r;
    while (t_engine < c.seconds) {
        if (t_device <= t_engine) {
            if (c.source) {
                kp_ring_produce(ring.get(), buf.data(), c.device_buffer, &device_overrun);
            } else {
                kp_ring_consume(ring.get(), buf.data(), c.device_buffer, &device_underrun);
            }
            t_device += device_period;
            continue;
        }
        side.tick(c.tick);
        const double factor = side.drift();
        r.drift_min = std::min(r.drift_min, factor);
        r.drift_max = std::max(r.drift_max, factor);
        if (t_engine >= c.device_start + c.mean_from) {
            drift_sum += factor;
            ++drift_ticks;
        }
        t_engine += tick_period;
        const uint64_t lost = side.lost() + device_overrun;
        const uint64_t repeated = side.repeated() + (t_engine > 0.2 ? device_underrun : 0);
        if (!settled && t_engine >= c.settle_seconds) {
            settled = true;
            lost_at_settle = lost;
            repeated_at_settle = repeated;
        }
        if (t_engine <= 0.2) {
            device_underrun = 0; // the sink was silent before the engine's first output
        }
        if (settled) {
            const uint64_t level = side.level();
            r.level_min = std::min(r.level_min, level);
            r.level_max = std::max(r.level_max, level);
            r.ring_max = std::max(r.ring_max, kp_ring_used(ring.get()));
        }
        r.lost = lost - lost_at_settle;
        r.repeated = repeated - repeated_at_settle;
        r.lost_before = lost_at_settle;
        r.repeated_before = repeated_at_settle;
    }
    r.drift = side.drift();
    r.drift_mean = drift_ticks ? drift_sum / double(drift_ticks) : 1.0;
    return r;
}

std::vector<Config> matrix() {
    std::vector<Config> cases;
    for (bool master : {false, true}) {
        for (bool source : {true, false}) {
            for (uint32_t rate : {44100u, 48000u, 96000u}) {
                for (double ppm : {100.0, -100.0}) {
                    Config c{rate, ppm, source, master};
                    c.device_buffer = rate == 96000 ? 1024 : 512;
                    cases.push_back(c);
                }
            }
        }
    }
    return cases;
}

TEST(DriftSimulation, NoFrameLostOrRepeatedAfterSettling) {
    std::vector<Config> cases = matrix();
    if (kSlowBuild) {
        // Sanitizer and debug builds: a few minutes of the harder cases.
        cases = {cases[0], cases[8], cases[16]};
        for (Config& c : cases) {
            c.seconds = 120;
            c.settle_seconds = 80;
        }
    }
    // The cases are independent: run them on four threads. Every rate pair's
    // coefficients are cached first, so creation on the threads only reads
    // the cache.
    for (const Config& c : cases) {
        kp_resampler_destroy(kp_resampler_create(c.device_rate, c.engine_rate, 1, 0));
        kp_resampler_destroy(kp_resampler_create(c.engine_rate, c.device_rate, 1, 0));
    }
    std::vector<Result> results(cases.size());
    std::atomic<size_t> next{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w) {
        workers.emplace_back([&] {
            for (size_t i = next++; i < cases.size(); i = next++) {
                results[i] = simulate<RealEngine>(cases[i]);
            }
        });
    }
    for (std::thread& t : workers) {
        t.join();
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        const Config& c = cases[i];
        const Result& r = results[i];
        print("engine", c, r);
        EXPECT_EQ(r.lost, 0u) << c.device_rate << " " << c.device_ppm
                              << (c.source ? " source" : " sink");
        EXPECT_EQ(r.repeated, 0u) << c.device_rate << " " << c.device_ppm
                                  << (c.source ? " source" : " sink");
    }
}

// A small tick against a device with a larger I/O buffer, and a large tick
// at 96 kHz: the targets must cover one device burst and still fit the ring.
TEST(DriftSimulation, DeviceBuffersAndTicksOfOtherSizes) {
    struct Case {
        uint32_t rate, tick, buffer;
        bool source;
    } cases[] = {{48000, 64, 1024, false},  {48000, 64, 1024, true},  {44100, 128, 2048, false},
                 {96000, 1024, 512, false}, {96000, 1024, 512, true}, {96000, 1800, 256, false}};
    for (const Case& k : cases) {
        if (kSlowBuild && (k.source || k.rate == 44100)) {
            continue; // slow builds: the three sink cases only
        }
        Config c{k.rate, 60.0, k.source, false, k.tick, k.buffer};
        c.seconds = kSlowBuild ? 75 : 200;
        c.settle_seconds = kSlowBuild ? 50 : 120;
        const Result r = simulate<RealEngine>(c);
        print("engine", c, r);
        EXPECT_EQ(r.lost, 0u) << k.rate << "/" << k.tick << "/" << k.buffer;
        EXPECT_EQ(r.repeated, 0u) << k.rate << "/" << k.tick << "/" << k.buffer;
    }
}

// The steps as first designed lose audio in these configurations for as
// long as they run; these expectations document the faults.
TEST(DriftSimulation, FaultsOfTheFirstDesign) {
    const double seconds = kSlowBuild ? 60 : 200;
    // A source device faster than the engine: the surplus stays in the ring,
    // which overflows.
    // (At 1000 ppm the ring fills within the run; at 100 ppm it takes minutes.)
    Config fast_source{48000, 1000.0, true, false};
    // 48 kHz into 44.1: the same, biased by n + target instead of n x ratio.
    Config ratio_source{48000, 0.0, true, false};
    // A small tick against a larger device buffer: the sink ring runs dry.
    Config small_tick_sink{48000, 0.0, false, false, 64, 1024};
    // A large tick at 96 kHz: the target is beyond the ring, the FIFO overflows.
    Config big_tick_sink{96000, 0.0, false, false, 1800, 256};
    for (Config* c : {&fast_source, &ratio_source, &small_tick_sink, &big_tick_sink}) {
        c->seconds = seconds;
        c->settle_seconds = seconds / 3;
    }
    ratio_source.engine_rate = 44100;
    const Result a = simulate<AsDesigned>(fast_source);
    print("designed", fast_source, a);
    EXPECT_GT(a.lost, 0u);
    const Result a2 = simulate<AsDesigned>(ratio_source);
    print("designed", ratio_source, a2);
    EXPECT_GT(a2.lost, 0u);
    const Result b = simulate<AsDesigned>(small_tick_sink);
    print("designed", small_tick_sink, b);
    EXPECT_GT(b.repeated, 0u);
    const Result d = simulate<AsDesigned>(big_tick_sink);
    print("designed", big_tick_sink, d);
    EXPECT_GT(d.lost, 0u);
    for (Config* c : {&fast_source, &ratio_source, &small_tick_sink, &big_tick_sink}) {
        const Result m = simulate<RealEngine>(*c);
        print("engine", *c, m);
        EXPECT_EQ(m.lost, 0u);
        EXPECT_EQ(m.repeated, 0u);
    }
}

// A card on the engine's own clock that someone starts playing into: the
// first design fills its FIFO from empty by running the resampler up to 1 %
// slow (the drift factor's error is clipped at -1 and its gain is 0.01), and
// the frames it so gains stay in the mean over the first minute, several
// hundred ppm flat; the engine fills up once before it is heard and never
// bends by more than a few hundred ppm.
TEST(DriftSimulation, PitchOfTheFirstDesignBendsByAPercentAtTheStart) {
    Config c{48000, 0.0, true, false};
    c.device_start = 1;
    c.mean_from = 0;
    c.seconds = 61;
    c.settle_seconds = 60;
    const Result designed = simulate<AsDesigned>(c);
    std::printf("designed: drift %.6f..%.6f, mean over the minute %+.0f ppm\n", designed.drift_min,
                designed.drift_max, (designed.drift_mean - 1) * 1e6);
    EXPECT_LT(designed.drift_min, 0.997); // 0.4 % flat here
    EXPECT_LT(designed.drift_mean, 1 - 200e-6);
    const Result engine = simulate<RealEngine>(c);
    std::printf("engine:   drift %.6f..%.6f, mean over the minute %+.0f ppm\n", engine.drift_min,
                engine.drift_max, (engine.drift_mean - 1) * 1e6);
    EXPECT_GT(engine.drift_min, 1 - 500e-6);
    EXPECT_LT(engine.drift_max, 1 + 500e-6);
    EXPECT_LT(std::fabs(engine.drift_mean - 1), 20e-6);
}

// The loop alone against a device 100 ppm fast: once settled, a stall
// takes 2000 frames out of the level. The level comes back at the
// proportional part's limit, and the pitch stays within 500 ppm of the
// device's own throughout: the integrator does not wind up meanwhile.
TEST(DriftControlLoop, AStallsLostFramesComeBackWithoutWindingUpTheIntegrator) {
    constexpr double kRate = 48000, kOffset = 100e-6, kDt = 512 / kRate;
    DriftControl d{};
    drift_control_prime(&d);
    double level = 1024, factor = 1.0;
    double worst = 0;
    bool back = false;
    for (int tick = 0; tick < int(900 / kDt); ++tick) {
        const double t = tick * kDt;
        if (tick == int(60 / kDt)) {
            level -= 2000; // the stall
        }
        level += kRate * kDt * (kOffset - (factor - 1.0));
        factor = drift_control_step(&d, level, 0.0, kRate, kDt);
        if (t > 60) {
            worst = std::max(worst, std::fabs(factor - 1.0 - kOffset));
            back = back || std::fabs(level - d.setpoint) < 48;
        }
    }
    EXPECT_LT(worst, 500e-6) << "largest pitch deviation after the stall";
    EXPECT_TRUE(back) << "the level never came back";
    EXPECT_NEAR(factor - 1.0, kOffset, 5e-6);
}

} // namespace
