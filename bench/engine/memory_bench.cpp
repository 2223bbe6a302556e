// Memory the engine holds, from the sizes of its allocations: this binary
// replaces the global allocator with one that counts live bytes.
#include "setups.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<long long> g_live{0};

void* counted(std::size_t size) {
    auto* p = static_cast<std::size_t*>(std::malloc(size + 16));
    if (!p) {
        return nullptr;
    }
    *p = size;
    g_live += static_cast<long long>(size);
    return reinterpret_cast<char*>(p) + 16;
}

void release(void* q) {
    if (q) {
        auto* p = reinterpret_cast<std::size_t*>(static_cast<char*>(q) - 16);
        g_live -= static_cast<long long>(*p);
        std::free(p);
    }
}

} // namespace

void* operator new(std::size_t n) {
    void* p = counted(n);
    if (!p) {
        throw std::bad_alloc();
    }
    return p;
}
void* operator new[](std::size_t n) {
    return operator new(n);
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    return counted(n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    return counted(n);
}
void operator delete(void* p) noexcept {
    release(p);
}
void operator delete[](void* p) noexcept {
    release(p);
}
void operator delete(void* p, std::size_t) noexcept {
    release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    release(p);
}

namespace {

// Bytes held by the engine alone: what engine_destroy gives back (rings
// belong to their owners and are not freed by it).
long long engine_bytes(Engine* e) {
    const long long before = g_live.load();
    engine_destroy(e);
    return before - g_live.load();
}

template <class Build> void measure(benchmark::State& state, Build build) {
    long long bytes = 0;
    for (auto _ : state) {
        bytes = engine_bytes(build());
    }
    state.counters["MiB"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
}

void BM_MemoryEmptyEngine(benchmark::State& state) {
    measure(state, [] { return engine_create(48000, 512); });
}

void BM_MemoryTypical(benchmark::State& state) {
    long long bytes = 0;
    for (auto _ : state) {
        BenchSetup setup(false);
        bytes = engine_bytes(setup.engine);
        setup.engine = nullptr;
    }
    state.counters["MiB"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
}

void BM_MemoryMasterClockAllResampled(benchmark::State& state) {
    long long bytes = 0;
    for (auto _ : state) {
        BenchSetup setup(true);
        bytes = engine_bytes(setup.engine);
        setup.engine = nullptr;
    }
    state.counters["MiB"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
}

// A full engine (256 sources and 256 sinks of 64 channels) needs hundreds of
// megabytes to gigabytes; the machine running the benchmarks is shared, so
// 32 of each are built and the per-record part is scaled to 256 (it is
// linear in the record count).
constexpr int kBuilt = 32;

template <class Add> void measure_full(benchmark::State& state, Add add) {
    static uint64_t positions[2];
    static std::vector<float> data(64 * 4096);
    static kp_ring ring{positions, data.data(), 64, 4096};
    long long empty = 0, built = 0;
    for (auto _ : state) {
        empty = engine_bytes(engine_create(48000, 512));
        Engine* e = engine_create(48000, 512);
        for (int i = 0; i < kBuilt; ++i) {
            add(e, &ring);
        }
        built = engine_bytes(e);
    }
    const double full =
        static_cast<double>(empty) + static_cast<double>(built - empty) * (256.0 / kBuilt);
    state.counters["MiB"] = full / (1024.0 * 1024.0);
    state.counters["MiB_per_pair"] =
        static_cast<double>(built - empty) / kBuilt / (1024.0 * 1024.0);
}

void BM_MemoryFull64Channels(benchmark::State& state) {
    measure_full(state, [](Engine* e, kp_ring* ring) {
        engine_add_source(e, "s", ring);
        engine_add_sink(e, "k", ring);
    });
}

void BM_MemoryFull64ChannelsResampledDelayed(benchmark::State& state) {
    measure_full(state, [](Engine* e, kp_ring* ring) {
        const int s = engine_add_source_with_rate(e, "s", ring, 44100, 0);
        const int k = engine_add_sink(e, "k", ring);
        engine_set_sink_sample_rate(e, k, 44100, 0);
        engine_set_source_delay(e, s, 1024);
        engine_set_sink_delay(e, k, 1024);
    });
}

BENCHMARK(BM_MemoryEmptyEngine)->Iterations(1);
BENCHMARK(BM_MemoryTypical)->Iterations(1);
BENCHMARK(BM_MemoryMasterClockAllResampled)->Iterations(1);
BENCHMARK(BM_MemoryFull64Channels)->Iterations(1);
BENCHMARK(BM_MemoryFull64ChannelsResampledDelayed)->Iterations(1);

} // namespace
