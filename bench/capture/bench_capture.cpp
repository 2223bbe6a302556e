// Cost of converting one captured buffer into the capture ring, per format,
// against copying the same frames into the ring directly (the floor).
#include "AppStreamOutput.h"
#include "kp_scripted_provider.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdlib>

using namespace sc;

namespace {

constexpr uint32_t kFrames = 1024;

class NullStream : public SCStream {
  public:
    std::optional<NSError> addStreamOutput(std::shared_ptr<SCStreamOutput>, SCStreamOutputType,
                                           SampleHandlerQueue) override {
        return std::nullopt;
    }
    void startCapture(SCCompletion) override {}
    void stopCapture(SCCompletion) override {}
};

struct Ring {
    uint64_t positions[8] = {};
    std::vector<float> data = std::vector<float>(16384 * 2);
    kp_ring ring{positions, data.data(), 2, 16384};
    // The engine's side, reduced to its position: everything is taken at once.
    void takeAll() { kp_store_u64(&positions[1], kp_load_u64(&positions[0])); }
};

double sample(uint32_t f, uint32_t c) {
    return 0.001 * double((f * 7 + c * 13) % 1000) - 0.5;
}

void Convert(benchmark::State& state, PcmLayout layout) {
    Ring ring;
    auto output = std::make_shared<AppStreamOutput>(&ring.ring, 2);
    NullStream stream;
    auto sbuf = makePcmSampleBuffer(layout, kFrames, sample);
    for (auto _ : state) {
        output->stream(stream, *sbuf, SCStreamOutputType::audio);
        ring.takeAll();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kFrames);
}

void BM_CopyIntoRing(benchmark::State& state) {
    Ring ring;
    std::vector<float> block(kFrames * 2, 0.25f);
    for (auto _ : state) {
        kp_ring_produce(&ring.ring, block.data(), kFrames, nullptr);
        ring.takeAll();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kFrames);
}

} // namespace

BENCHMARK(BM_CopyIntoRing);
BENCHMARK_CAPTURE(Convert, FloatPlanarStereo, PcmLayout{PcmKind::float32, 2, false});
BENCHMARK_CAPTURE(Convert, FloatInterleavedStereo, PcmLayout{PcmKind::float32, 2, true});
BENCHMARK_CAPTURE(Convert, Int16InterleavedStereo, PcmLayout{PcmKind::int16, 2, true});
BENCHMARK_CAPTURE(Convert, FloatInterleavedSixChannels, PcmLayout{PcmKind::float32, 6, true});
BENCHMARK_CAPTURE(Convert, FloatPlanarNineBuffers, PcmLayout{PcmKind::float32, 9, false});

int main(int argc, char** argv) {
    // The log and its delayed report need a private folder and an event loop.
    QTemporaryDir home;
    for (const char* var : {"XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME"}) {
        ::setenv(var, home.path().toLocal8Bit().constData(), 1);
    }
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
