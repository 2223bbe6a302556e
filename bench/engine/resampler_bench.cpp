// Resampler cost per output sample per channel, 44.1 -> 48 kHz, against
// libsamplerate (fastest sinc), speexdsp (quality 3) and soxr (low quality),
// and the signal-to-noise ratio of each for a 1 kHz and a 10 kHz tone.
#include "resampler_internal.h"

#include <benchmark/benchmark.h>
#include <samplerate.h>
#include <soxr.h>
#include <speex/speex_resampler.h>

#include <cmath>
#include <memory>
#include <vector>

namespace {

constexpr uint32_t kIn = 44100;
constexpr uint32_t kOut = 48000;
// One block gives about 1024 x 48000 / 44100 = 1114.6 output frames, so the output buffers of
// twice the block size leave ample room.
constexpr uint32_t kBlock = 1024; // input frames per call

// One converter behind a common face: feed `frames` input frames, get the
// output frames appended to `out`.
struct Converter {
    virtual ~Converter() = default;
    // `capacity` and the result count frames, not floats; `in` and `out` are interleaved. State
    // carries over between calls, so consecutive blocks form one continuous signal.
    virtual size_t process(const float* in, uint32_t frames, float* out, size_t capacity) = 0;
};

struct Ours : Converter {
    kp_resampler* r;
    // Chooses the pull function in process; pushing is the same for both variants.
    bool scalar;
    uint32_t ch;
    Ours(uint32_t channels, bool scalar_)
        : r(kp_resampler_create(kIn, kOut, channels, 4096)), scalar(scalar_), ch(channels) {}
    ~Ours() override { kp_resampler_destroy(r); }
    size_t process(const float* in, uint32_t frames, float* out, size_t capacity) override {
        kp_resampler_push(r, in, frames);
        const auto cap = static_cast<uint32_t>(capacity);
        return scalar ? kp_resampler_pull_scalar(r, out, cap) : kp_resampler_pull(r, out, cap);
    }
};

struct Libsamplerate : Converter {
    SRC_STATE* s;
    Libsamplerate(uint32_t channels) {
        int err = 0;
        s = src_new(SRC_SINC_FASTEST, static_cast<int>(channels), &err);
    }
    ~Libsamplerate() override { src_delete(s); }
    size_t process(const float* in, uint32_t frames, float* out, size_t capacity) override {
        SRC_DATA d{};
        d.data_in = in;
        d.input_frames = frames;
        d.data_out = out;
        d.output_frames = static_cast<long>(capacity);
        // The ratio is output over input, about 1.088. The zeroed `end_of_input` tells the library
        // that more blocks follow.
        d.src_ratio = static_cast<double>(kOut) / kIn;
        src_process(s, &d);
        return static_cast<size_t>(d.output_frames_gen);
    }
};

struct Speex : Converter {
    SpeexResamplerState* s;
    Speex(uint32_t channels) {
        int err = 0;
        s = speex_resampler_init(channels, kIn, kOut, 3, &err);
        // Leaves out the zeros the filter's delay would otherwise put at the start of the output.
        speex_resampler_skip_zeros(s);
    }
    ~Speex() override { speex_resampler_destroy(s); }
    size_t process(const float* in, uint32_t frames, float* out, size_t capacity) override {
        spx_uint32_t in_len = frames;
        auto out_len = static_cast<spx_uint32_t>(capacity);
        // `in_len` and `out_len` are in-out: they enter as the space on offer per channel and
        // return as the frames used and written.
        speex_resampler_process_interleaved_float(s, in, &in_len, out, &out_len);
        return out_len;
    }
};

struct Soxr : Converter {
    soxr_t s;
    Soxr(uint32_t channels) {
        soxr_error_t err;
        const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        const soxr_quality_spec_t q = soxr_quality_spec(SOXR_LQ, 0);
        // Both sides are interleaved 32-bit float like the other converters. The null runtime spec
        // means soxr's default, a single thread, which keeps the cost comparison even.
        s = soxr_create(kIn, kOut, channels, &err, &io, &q, nullptr);
    }
    ~Soxr() override { soxr_delete(s); }
    size_t process(const float* in, uint32_t frames, float* out, size_t capacity) override {
        size_t done_in = 0, done_out = 0;
        soxr_process(s, in, frames, &done_in, out, capacity, &done_out);
        return done_out;
    }
};

// The numeric values are the benchmark arguments and appear in the reported names. BM_Snr runs the
// range from kOurs to kSoxr, so a new kind has to lie within it and be added to the list in Args.
enum Kind { kOurs, kOursScalar, kLibsamplerate, kSpeex, kSoxr };

std::unique_ptr<Converter> make(Kind kind, uint32_t channels) {
    switch (kind) {
    case kOurs:
        return std::make_unique<Ours>(channels, false);
    case kOursScalar:
        return std::make_unique<Ours>(channels, true);
    case kLibsamplerate:
        return std::make_unique<Libsamplerate>(channels);
    case kSpeex:
        return std::make_unique<Speex>(channels);
    // Covers kSoxr and also any value without a case of its own.
    default:
        return std::make_unique<Soxr>(channels);
    }
}

// A sine of amplitude 0.5, starting at phase zero, with the same sample in every channel of a
// frame.
std::vector<float> tone(double hz, uint32_t frames, uint32_t channels, double rate) {
    std::vector<float> v(static_cast<size_t>(frames) * channels);
    for (uint32_t f = 0; f < frames; ++f) {
        const auto x = static_cast<float>(0.5 * std::sin(2.0 * M_PI * hz * f / rate));
        for (uint32_t c = 0; c < channels; ++c) {
            v[static_cast<size_t>(f) * channels + c] = x;
        }
    }
    return v;
}

// Times process alone, since the converter and the tone are made before the loop. The same block
// is fed again and again, so its phase jumps at the seams; that is no matter here, as the samples
// themselves are not judged.
void BM_Resample(benchmark::State& state) {
    const auto kind = static_cast<Kind>(state.range(0));
    const auto channels = static_cast<uint32_t>(state.range(1));
    auto conv = make(kind, channels);
    const auto in = tone(1000.0, kBlock, channels, kIn);
    std::vector<float> out(static_cast<size_t>(kBlock) * 2 * channels);
    size_t produced = 0;
    for (auto _ : state) {
        produced += conv->process(in.data(), kBlock, out.data(), kBlock * 2);
        benchmark::DoNotOptimize(out.data());
    }
    // Reported value: nanoseconds per output sample per channel.
    state.counters["ns_per_sample"] =
        benchmark::Counter(static_cast<double>(produced * channels) * 1e-9,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Signal-to-noise ratio of a 0.5-amplitude tone after conversion: least-
// squares fit of a sine at the tone's frequency, residual counted as noise.
double snr_db(Kind kind, double hz) {
    auto conv = make(kind, 1);
    const uint32_t seconds_frames = kIn * 2;
    const auto in = tone(hz, seconds_frames, 1, kIn);
    std::vector<float> out;
    std::vector<float> buf(kBlock * 2);
    // Whole blocks only: 86 of them fit into the 88200 input frames, and the last 136 frames are
    // not fed.
    for (uint32_t i = 0; i + kBlock <= seconds_frames; i += kBlock) {
        const size_t n = conv->process(in.data() + i, kBlock, buf.data(), buf.size());
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<long>(n));
    }
    // Leaves out the first quarter second, 12000 output samples, so that the converter's start-up
    // does not count as noise.
    const size_t skip = kOut / 4;
    // Sums for the normal equations of out = a sin + b cos. Fitting both terms absorbs whatever
    // delay and gain the converter adds, so neither is mistaken for noise.
    double ss = 0, sc = 0, cc = 0, ys = 0, yc = 0;
    for (size_t i = skip; i < out.size(); ++i) {
        const double w = 2.0 * M_PI * hz * static_cast<double>(i) / kOut;
        const double s = std::sin(w), c = std::cos(w);
        ss += s * s;
        sc += s * c;
        cc += c * c;
        ys += out[i] * s;
        yc += out[i] * c;
    }
    // Solves the two equations in a and b by Cramer's rule; `det` is the determinant of their
    // symmetric matrix.
    const double det = ss * cc - sc * sc;
    const double a = (ys * cc - yc * sc) / det;
    const double b = (yc * ss - ys * sc) / det;
    double signal = 0, noise = 0;
    for (size_t i = skip; i < out.size(); ++i) {
        const double w = 2.0 * M_PI * hz * static_cast<double>(i) / kOut;
        const double fit = a * std::sin(w) + b * std::cos(w);
        signal += fit * fit;
        noise += (out[i] - fit) * (out[i] - fit);
    }
    // A ratio of powers, hence the factor 10: a residual with a millionth of the signal's power
    // gives 60 dB.
    return 10.0 * std::log10(signal / noise);
}

// Each tone gets a fresh converter inside snr_db, so the first leaves no state for the second. The
// figures come from the last iteration, and one is enough because the input is fixed.
void BM_Snr(benchmark::State& state) {
    const auto kind = static_cast<Kind>(state.range(0));
    double s1 = 0, s10 = 0;
    for (auto _ : state) {
        s1 = snr_db(kind, 1000.0);
        s10 = snr_db(kind, 10000.0);
    }
    state.counters["snr_1k_db"] = s1;
    state.counters["snr_10k_db"] = s10;
}

// Registers every kind with 2, 8 and 64 channels, 15 runs in all, so that the cost per channel can
// be compared as the count grows.
void Args(benchmark::internal::Benchmark* b) {
    b->ArgNames({"kind", "ch"});
    for (int kind : {kOurs, kOursScalar, kLibsamplerate, kSpeex, kSoxr}) {
        for (int ch : {2, 8, 64}) {
            b->Args({kind, ch});
        }
    }
}

BENCHMARK(BM_Resample)->Apply(Args)->MinTime(0.2);
BENCHMARK(BM_Snr)->ArgName("kind")->DenseRange(kOurs, kSoxr)->Iterations(1);

} // namespace

// kind: 0 ours, 1 ours (scalar reference), 2 libsamplerate, 3 speexdsp, 4 soxr
