// Device I/O costs: one hal_io_proc cycle at 512 frames for 2 and 64
// channels each way (as a share of the 48 kHz period), and how far the
// simulated devices' cycle starts fall behind their schedule.

#include "hal_device.h"
#include "hal_test_support.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <thread>

using namespace kp::hal;
using namespace kp::hal::test;

namespace {

constexpr UInt32 kFrames = 512;
constexpr double kPeriodNs = 1e9 * kFrames / 48000.0;

void BM_IoProcCycle(benchmark::State& state) {
    const auto channels = UInt32(state.range(0));
    SimulatedBackend* sim = installManual({simDevice("b", {channels}, {channels}, 48000, kFrames)});
    HalDevice* dev = hal_device_open(sim->deviceID("b"), 4096);
    kp_ring* src = hal_device_source_ring(dev);
    kp_ring* sink = hal_device_sink_ring(dev);
    Buffers in({{channels, kFrames}}), out({{channels, kFrames}});
    std::fill(in.data(0).begin(), in.data(0).end(), 0.25f);
    const auto began = std::chrono::steady_clock::now();
    for (auto _ : state) {
        // The engine's side, done on this thread between cycles: the source
        // ring emptied, the sink ring holding one cycle.
        src->positions[1] = src->positions[0];
        sink->positions[0] = sink->positions[1] + kFrames;
        hal_io_proc(0, nullptr, in.list(), nullptr, out.list(), nullptr, dev);
        benchmark::DoNotOptimize(out.data(0).data());
    }
    const double ns =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - began).count();
    hal_device_close(dev);
    state.counters["percent_of_period"] = 100.0 * ns / double(state.iterations()) / kPeriodNs;
}
BENCHMARK(BM_IoProcCycle)->Arg(2)->Arg(64);

OSStatus idleProc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*,
                  const AudioTimeStamp*, AudioBufferList*, const AudioTimeStamp*, void*) {
    return 0;
}

// Runs a simulated device on its own thread for a few seconds and reports
// the median and 99th percentile of its cycles' lateness in microseconds.
void BM_SimulatedCycleJitter(benchmark::State& state) {
    const auto frames = UInt32(state.range(0));
    SimulatedBackend::Options o;
    o.devices = std::vector<SimDeviceConfig>{simDevice("j", {2}, {2}, 48000, frames)};
    auto backend = std::make_unique<SimulatedBackend>(o);
    SimulatedBackend* sim = backend.get();
    std::vector<std::unique_ptr<Backend>> list;
    list.push_back(std::move(backend));
    setBackends(std::move(list));
    std::vector<int64_t> late;
    for (auto _ : state) {
        AudioDeviceIOProcID proc = nullptr;
        AudioDeviceCreateIOProcID(sim->deviceID("j"), idleProc, nullptr, &proc);
        AudioDeviceStart(sim->deviceID("j"), proc);
        std::this_thread::sleep_for(std::chrono::seconds(3));
        AudioDeviceDestroyIOProcID(sim->deviceID("j"), proc);
        late = sim->cycleLateness("j");
    }
    std::sort(late.begin(), late.end());
    if (late.empty())
        return;
    state.counters["cycles"] = double(late.size());
    state.counters["median_us"] = double(late[late.size() / 2]) / 1000.0;
    state.counters["p99_us"] = double(late[late.size() * 99 / 100]) / 1000.0;
    state.counters["period_us"] = 1e6 * frames / 48000.0;
}
BENCHMARK(BM_SimulatedCycleJitter)
    ->Arg(128)
    ->Arg(512)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

} // namespace

namespace {

// The general path: 64 channels as 32 stereo streams each way, interleaved
// through the scratch buffers.
void BM_IoProcCycleStereoStreams(benchmark::State& state) {
    const std::vector<UInt32> streams(32, 2);
    SimulatedBackend* sim = installManual({simDevice("s", streams, streams, 48000, kFrames)});
    HalDevice* dev = hal_device_open(sim->deviceID("s"), 4096);
    kp_ring* src = hal_device_source_ring(dev);
    kp_ring* sink = hal_device_sink_ring(dev);
    std::vector<Buffers::Shape> shapes(32, Buffers::Shape{2, kFrames});
    Buffers in(shapes), out(shapes);
    const auto began = std::chrono::steady_clock::now();
    for (auto _ : state) {
        src->positions[1] = src->positions[0];
        sink->positions[0] = sink->positions[1] + kFrames;
        hal_io_proc(0, nullptr, in.list(), nullptr, out.list(), nullptr, dev);
        benchmark::DoNotOptimize(out.data(0).data());
    }
    const double ns =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - began).count();
    hal_device_close(dev);
    state.counters["percent_of_period"] = 100.0 * ns / double(state.iterations()) / kPeriodNs;
}
BENCHMARK(BM_IoProcCycleStereoStreams);

} // namespace
