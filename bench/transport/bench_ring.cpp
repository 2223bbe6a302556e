/*
 * Measures the cost of moving float frames through a kp_ring, first on one thread and then between
 * two. Both benchmarks build a 4096-frame ring over their own memory, pass blocks through the
 * produce and consume calls, and report frames per second for 2 and 64 channels.
 */
#include "kp_transport.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// The ring points into this object's own positions and samples, so a copy would still refer to the
// original's memory. Use it in place.
struct BenchRing {
    uint64_t positions[2] = {0, 0};
    std::vector<float> data;
    kp_ring ring{};
    // The cast makes the product 64 bits wide before it is taken. 64 channels x 4096 frames are
    // 262144 floats, or 1 MiB.
    BenchRing(uint32_t channels, uint32_t capacity) : data(size_t{channels} * capacity) {
        ring = {positions, data.data(), channels, capacity};
    }
};

// One 512-frame block produced and consumed on one thread: the cost a tick
// pays per ring it touches.
void BM_RoundTrip512(benchmark::State& state) {
    const auto channels = static_cast<uint32_t>(state.range(0));
    BenchRing r(channels, 4096);
    std::vector<float> in(512 * channels, 0.25f), out(512 * channels);
    for (auto _ : state) {
        // Each iteration takes out what it put in, so the ring does not fill up. After 4096 / 512
        // = 8 iterations the blocks have gone once around the memory.
        kp_ring_produce(&r.ring, in.data(), 512, nullptr);
        kp_ring_consume(&r.ring, out.data(), 512, nullptr);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * 512,
                                                    benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RoundTrip512)->Arg(2)->Arg(64);

// A producer thread and a consumer thread streaming 256-frame blocks through
// a 4096-frame ring: sustained throughput across cores.
void BM_Throughput(benchmark::State& state) {
    const auto channels = static_cast<uint32_t>(state.range(0));
    constexpr uint32_t kBlock = 256;
    BenchRing r(channels, 4096);
    std::atomic<bool> stop{false};
    std::thread producer([&] {
        std::vector<float> in(kBlock * channels, 0.5f);
        // The flag carries no data, so relaxed order is enough. A full ring makes the producer
        // yield and look at the flag again, so it can still end after the consumer has stopped.
        while (!stop.load(std::memory_order_relaxed)) {
            if (kp_ring_produce(&r.ring, in.data(), kBlock, nullptr) == 0) {
                std::this_thread::yield();
            }
        }
    });
    std::vector<float> out(kBlock * channels);
    uint64_t moved = 0;
    for (auto _ : state) {
        uint32_t got = 0;
        while (got == 0) {
            // Spins until frames arrive. A block may be short, so the frames really received are
            // added up instead of 256 per iteration.
            got = kp_ring_consume(&r.ring, out.data(), kBlock, nullptr);
        }
        moved += got;
    }
    stop = true;
    // The thread must have ended before the ring and its memory go out of scope.
    producer.join();
    state.counters["frames/s"] =
        benchmark::Counter(static_cast<double>(moved), benchmark::Counter::kIsRate);
}
// Wall-clock time is the basis here, because the work is spread over two threads and the CPU time
// of one would not give the throughput.
BENCHMARK(BM_Throughput)->Arg(2)->Arg(64)->UseRealTime();

} // namespace
