// Tick cost at 512 frames and 48 kHz, as a share of the 10.67 ms period.
#include "setups.h"

#include <benchmark/benchmark.h>

namespace {

void run(benchmark::State& state, bool all_resampled) {
    BenchSetup setup(all_resampled);
    const double period_s = 512.0 / 48000.0;
    for (int i = 0; i < 50; ++i) { // let FIFOs and drift settle
        setup.play_devices(512);
        engine_process(setup.engine, 512);
    }
    for (auto _ : state) {
        state.PauseTiming();
        setup.play_devices(512);
        state.ResumeTiming();
        engine_process(setup.engine, 512);
    }
    // Reported value = elapsed / (iterations x period / 100): percent of the period.
    state.counters["period_pct"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * period_s / 100.0,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["resampled_ch"] = setup.resampled_channels;
}

void BM_TickTypical(benchmark::State& state) {
    run(state, false);
}
void BM_TickMasterClockAllResampled(benchmark::State& state) {
    run(state, true);
}

BENCHMARK(BM_TickTypical)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_TickMasterClockAllResampled)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

} // namespace
