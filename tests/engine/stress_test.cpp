// A control thread edits records and routes while another thread ticks and a
// third plays the devices on the far side of the rings. Run under
// ThreadSanitizer: no race reports, no crash, and the sequence count moves.
#include "engine.h"
#include "test_rings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace {

struct EngineDeleter {
    void operator()(Engine* e) const { engine_destroy(e); }
};

TEST(EngineStress, ControlEditsWhileTicking) {
    std::unique_ptr<Engine, EngineDeleter> e(engine_create(48000, 64));
    std::vector<std::unique_ptr<OwnedRing>> in, out;
    // Six rings each way for three sources and three sinks: the spare ones give the reopen cases
    // below somewhere to move a record.
    for (uint32_t ch : {1u, 2u, 2u, 4u, 1u, 2u}) {
        in.push_back(std::make_unique<OwnedRing>(ch, 4096));
        out.push_back(std::make_unique<OwnedRing>(ch, 4096));
    }
    // Indexed by the record's engine index, with -1 for a generator, which has no ring. The sizes
    // of these lists also serve as the record counts in the edit loop, so each added record needs
    // an entry.
    std::vector<int> source_ring, sink_ring; // ring index each record uses
    for (int i = 0; i < 3; ++i) {
        // The fatal assertions stay ahead of the thread starts: one that returned early later on
        // would destroy a joinable std::thread and terminate the process.
        ASSERT_EQ(engine_add_source_with_rate(e.get(), "s", in[i]->get(), i == 1 ? 44100 : 0, 0),
                  i);
        source_ring.push_back(i);
        ASSERT_EQ(engine_add_sink(e.get(), "k", out[i]->get()), i);
        sink_ring.push_back(i);
    }
    const int gen = engine_add_generator(e.get(), "g", 2);
    source_ring.push_back(-1);

    std::atomic<bool> stop{false};
    std::thread ticker([&] {
        uint32_t n = 16;
        while (!stop.load(std::memory_order_acquire)) {
            engine_process(e.get(), n);
            // Tick lengths run 16, 53, 90 and so on up to 534, then wrap to 59. They stay within
            // 37 to 548 after the first, so most ticks are longer than the 64 frames given at
            // creation.
            n = n % 512 + 37;
        }
    });
    std::thread devices([&] {
        // Room for 200 frames of the widest ring: 4 * 200 = 800 of 1024 samples. The buffer is
        // shared by both directions, so frames taken from a sink can be fed to the next source.
        std::vector<float> buf(4 * 256, 0.3f);
        while (!stop.load(std::memory_order_acquire)) {
            for (size_t r = 0; r < in.size(); ++r) {
                kp_ring_produce(in[r]->get(), buf.data(), 200, nullptr);
                kp_ring_consume(out[r]->get(), buf.data(), 200, nullptr);
            }
            std::this_thread::yield();
        }
    });

    // The seed fixes the sequence of edits; only their interleaving with the other two threads
    // varies between runs.
    std::mt19937 rng(1234);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    for (int step = 0; step < 4000; ++step) {
        const int sources = static_cast<int>(source_ring.size());
        const int sinks = static_cast<int>(sink_ring.size());
        const int k = pick(sinks);
        const int s = pick(sources);
        switch (pick(12)) {
        case 0:
        case 1:
            // Channels 0 to 3 are picked whatever the width of the record, so narrow sinks and
            // sources also get channels they don't have.
            engine_add_sink_input(e.get(), k, pick(4), s, pick(4), 0.5f);
            break;
        case 2:
            engine_remove_sink_input(e.get(), k, pick(4), s, pick(4));
            break;
        case 3:
            engine_set_sink_input_gain(e.get(), k, pick(4), s, pick(4), 0.25f);
            engine_recompute_activity(e.get());
            break;
        case 4:
            engine_set_source_active(e.get(), s, pick(2));
            engine_set_sink_active(e.get(), k, pick(2));
            break;
        case 5: { // reopen a source's device on another ring
            if (s == gen) {
                break;
            }
            engine_set_source_active(e.get(), s, 0);
            // Deactivating alone doesn't stop a tick already under way. Waiting for its end makes
            // sure the ticker has let go of the old ring before it is detached.
            engine_wait_tick_end(e.get());
            const int r = pick(static_cast<int>(in.size()));
            // Each ring has one consumer: only move to a ring no record uses.
            bool used = false;
            for (int x : source_ring) {
                // The source's own ring counts as used too, so drawing it leads to the other
                // branch and the source stays where it is.
                used = used || x == r;
            }
            if (!used) {
                engine_detach_source_ring(e.get(), s);
                engine_update_source(e.get(), s, "moved", in[r]->get(), pick(2) ? 44100 : 0, 0);
                source_ring[s] = r;
            } else {
                engine_set_source_delay(e.get(), s, pick(2) ? 0 : 300);
                engine_reset_source(e.get(), s);
                // Reactivation comes last, so that the delay change and the reset happen while
                // ticks pass the source over.
                engine_set_source_active(e.get(), s, 1);
            }
            break;
        }
        case 6: {
            engine_set_sink_active(e.get(), k, 0);
            // The same order as for sources: here the ticker is the ring's producer, and two sinks
            // on one ring would break its single-producer rule.
            engine_wait_tick_end(e.get());
            const int r = pick(static_cast<int>(out.size()));
            bool used = false;
            for (int x : sink_ring) {
                used = used || x == r;
            }
            if (!used) {
                engine_detach_sink_ring(e.get(), k);
                engine_update_sink(e.get(), k, "moved", out[r]->get(), pick(2) ? 96000 : 0, 0);
                sink_ring[k] = r;
            } else {
                engine_set_sink_delay(e.get(), k, pick(2) ? 0 : 700);
                engine_set_sink_active(e.get(), k, 1);
            }
            engine_recompute_activity(e.get());
            break;
        }
        case 7:
            engine_set_generator_type(e.get(), gen, pick(5));
            engine_set_generator_gain(e.get(), gen, 0.5f);
            engine_set_generator_freq(e.get(), gen, 440.0f);
            break;
        case 8:
            // The cap bounds the growth of the engine. The new record can be picked from the next
            // step on, because the counts are taken at the top of the loop.
            if (sources < 200 && pick(4) == 0) {
                source_ring.push_back(-1);
                engine_add_generator(e.get(), "g2", 1 + pick(3));
            }
            break;
        // The values are discarded; what matters is reading them while the ticker may be writing
        // them.
        case 9:
            (void)engine_source_peak(e.get(), s);
            (void)engine_sink_channel_rms(e.get(), k, 0);
            (void)engine_source_used(e.get(), s);
            (void)engine_sink_max_used(e.get(), k);
            (void)engine_source_ratio_adj(e.get(), s);
            break;
        case 10:
            engine_clear_source_clip(e.get(), s);
            engine_clear_sink_clip(e.get(), k);
            engine_reset_diagnostics(e.get());
            break;
        default:
            engine_set_route(e.get(), k, pick(3) == 0 ? -1 : s);
            break;
        }
    }
    const uint64_t before = engine_tick_sequence(e.get());
    // The sequence rises by two per tick and is odd while one runs. From 10, reaching 14 takes two
    // whole ticks; from 11, reaching 15 still includes one that began after the edits ended.
    while (engine_tick_sequence(e.get()) < before + 4) {
        std::this_thread::yield();
    }
    // Set only after that wait, which needs a running ticker. Both threads are joined before the
    // engine and rings they refer to go out of scope.
    stop.store(true, std::memory_order_release);
    ticker.join();
    devices.join();
    // With the ticker joined no tick can be half done, so an odd count would mean a begin without
    // its end.
    EXPECT_EQ(engine_tick_sequence(e.get()) % 2, 0u);
}

} // namespace
