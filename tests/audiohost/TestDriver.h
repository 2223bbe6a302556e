/*
 * TestDriver wires context, plugin and device together without a host, so its streams exist as
 * soon as it is constructed. TestIO is where the samples end up and come from; its counters are
 * atomic so that a test can poll them while cycles run on another thread, whereas lastMix is a
 * plain vector, to be read only when no cycle is running. TestRing joins sample storage with the
 * descriptor that points to it.
 */
#pragma once
// A small in-process driver for the host's tests: one 2-channel device with
// an output and an input stream. Its handler keeps the last mix and answers
// each recording client with a value of its own; it never allocates.

#include "aspl/ASPL.h"
#include "kp_transport.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <unistd.h>
#include <vector>

class TestIO : public aspl::IORequestHandler {
  public:
    // Room for 4096 frames of 2 channels. Up to that size the assign below reuses the memory,
    // which the test that counts allocations relies on.
    TestIO() { lastMix.reserve(2 * 4096); }
    void OnWriteMixedOutput(const std::shared_ptr<aspl::Stream>&, Float64, Float64,
                            const void* bytes, UInt32 count) override {
        const auto* f = static_cast<const float*>(bytes);
        lastMix.assign(f, f + count / sizeof(float));
        mixes.fetch_add(1, std::memory_order_relaxed);
    }
    void OnReadClientInput(const std::shared_ptr<aspl::Client>& client,
                           const std::shared_ptr<aspl::Stream>&, Float64, Float64, void* bytes,
                           UInt32 count) override {
        auto* f = static_cast<float*>(bytes);
        std::fill(f, f + count / sizeof(float), float(client->GetClientID()));
        reads.fetch_add(1, std::memory_order_relaxed);
    }
    std::vector<float> lastMix;
    std::atomic<int> mixes{0};
    std::atomic<int> reads{0};
};

struct TestDriver {
    TestDriver() {
        aspl::DeviceParameters params;
        params.Name = "Test Card";
        params.DeviceUID = "test-card";
        params.Manufacturer = "Tests";
        params.SampleRate = 48000;
        device = std::make_shared<aspl::Device>(context, params);
        device->SetAvailableSampleRatesAsync({{48000, 48000}});
        for (auto direction : {aspl::Direction::Output, aspl::Direction::Input}) {
            aspl::StreamParameters p;
            p.Direction = direction;
            p.Format.mSampleRate = 48000;
            streams.push_back(device->AddStreamWithControlsAsync(p));
        }
        device->SetIOHandler(io);
        // Comes last, so the plugin receives a device that already has its streams and handler.
        plugin->AddDevice(device);
    }
    AudioServerPlugInDriverRef ref() { return driver.GetReference(); }

    std::shared_ptr<aspl::Context> context = std::make_shared<aspl::Context>();
    std::shared_ptr<aspl::Plugin> plugin = std::make_shared<aspl::Plugin>(context);
    aspl::Driver driver{context, plugin};
    std::shared_ptr<aspl::Device> device;
    std::vector<std::shared_ptr<aspl::Stream>> streams;
    std::shared_ptr<TestIO> io = std::make_shared<TestIO>();
};

// ring points into this object's own positions and data, so a TestRing must not be copied or moved
// while in use and must outlive its client.
struct TestRing {
    explicit TestRing(uint32_t channels = 2, uint32_t capacity = 4096)
        : data(size_t(channels) * capacity, 0.0f), ring{positions, data.data(), channels,
                                                        capacity} {}
    uint64_t positions[2] = {0, 0};
    std::vector<float> data;
    // Declared after data because its initializer takes data.data().
    kp_ring ring;
};
