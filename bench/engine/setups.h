#pragma once
// Engine setups shared by the benchmarks: the typical one (ten virtual
// cards, three devices, two dozen routes) and the master-clock one in which
// every endpoint is resampled.

#include "engine.h"

#include <memory>
#include <vector>

struct BenchRing {
    std::vector<uint64_t> positions = std::vector<uint64_t>(2, 0);
    std::vector<float> data;
    kp_ring ring{};
    uint32_t rate;
    BenchRing(uint32_t channels, uint32_t rate_) : data(channels * 4096u), rate(rate_) {
        ring = kp_ring{positions.data(), data.data(), channels, 4096};
    }
};

struct BenchSetup {
    Engine* engine = nullptr;
    std::vector<std::unique_ptr<BenchRing>> sources; // produced by the "devices"
    std::vector<std::unique_ptr<BenchRing>> sinks;   // consumed by the "devices"
    std::vector<float> scratch = std::vector<float>(64 * 4096, 0.1f);
    int resampled_channels = 0;

    BenchSetup(const BenchSetup&) = delete;
    BenchSetup& operator=(const BenchSetup&) = delete;
    ~BenchSetup() { engine_destroy(engine); }

    // Everything resampled (force) when `all_resampled`; else only devices
    // whose rate differs from the engine's.
    explicit BenchSetup(bool all_resampled, uint32_t tick = 512) {
        engine = engine_create(48000, tick);
        const int force = all_resampled ? 1 : 0;
        struct Endpoint {
            uint32_t in, out, rate;
        };
        std::vector<Endpoint> endpoints;
        for (uint32_t i = 0; i < kp_virtual_card_count; ++i) {
            const uint32_t ch = kp_virtual_spec_at(i)->channels;
            endpoints.push_back({ch, ch, 48000});
        }
        endpoints.push_back({0, 2, 48000}); // stereo output
        endpoints.push_back({1, 0, 48000}); // microphone
        endpoints.push_back({8, 8, 44100}); // interface at another rate
        std::vector<int> source_index, sink_index;
        for (const Endpoint& ep : endpoints) {
            if (ep.in) {
                sources.push_back(std::make_unique<BenchRing>(ep.in, ep.rate));
                const int s = engine_add_source_with_rate(engine, "src", &sources.back()->ring,
                                                          ep.rate, force);
                source_index.push_back(s);
                if (force || ep.rate != 48000) {
                    resampled_channels += static_cast<int>(ep.in);
                }
            }
            if (ep.out) {
                sinks.push_back(std::make_unique<BenchRing>(ep.out, ep.rate));
                const int k = engine_add_sink(engine, "sink", &sinks.back()->ring);
                engine_set_sink_sample_rate(engine, k, ep.rate, force);
                sink_index.push_back(k);
                if (force || ep.rate != 48000) {
                    resampled_channels += static_cast<int>(ep.out);
                }
            }
        }
        const int gen = engine_add_generator(engine, "gen", 1);
        (void)gen;
        if (all_resampled) {
            // Every sink channel fed, so that every sink is mixed and resampled.
            for (size_t k = 0; k < sink_index.size(); ++k) {
                const int s = source_index[k % source_index.size()];
                for (uint32_t c = 0; c < sinks[k]->ring.channels; ++c) {
                    engine_add_sink_input(
                        engine, sink_index[k], static_cast<int>(c), s,
                        static_cast<int>(c % sources[k % sources.size()]->ring.channels), 0.5f);
                }
            }
        } else {
            // Two dozen routes: cards to the output and the interface, the mic
            // and the interface to cards, the generator to one card.
            int routes = 0;
            for (int i = 0; routes < 24; ++i) {
                const int k = sink_index[static_cast<size_t>(i) % sink_index.size()];
                const int s = source_index[static_cast<size_t>(i * 7 + 3) % source_index.size()];
                routes += engine_add_sink_input(engine, k, i % 2, s, 0, 0.7f);
            }
        }
        engine_recompute_activity(engine);
    }

    // The devices' side of one period: fill sources, drain sinks.
    void play_devices(uint32_t n) {
        for (auto& r : sources) {
            const uint32_t frames =
                static_cast<uint32_t>(static_cast<uint64_t>(n) * r->rate / 48000);
            kp_ring_produce(&r->ring, scratch.data(), frames, nullptr);
        }
        for (auto& r : sinks) {
            const uint32_t frames =
                static_cast<uint32_t>(static_cast<uint64_t>(n) * r->rate / 48000);
            kp_ring_consume(&r->ring, scratch.data(), frames, nullptr);
        }
    }
};
