#include "resampler_internal.h"

#include <cmath>
#include <cstring>
#include <new>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

constexpr uint32_t kCacheEntries = 8;
constexpr double kPi = 3.14159265358979323846;
constexpr uint32_t kHistory = 16; // frames kept before the read position

struct CoeffCacheEntry {
    uint32_t in_rate;
    uint32_t out_rate;
    float table[kResamplerPhases * kResamplerTaps];
};

// Filled only by creation on the controller's thread; entries are never
// replaced, so no lock is needed.
CoeffCacheEntry g_coeff_cache[kCacheEntries];
uint32_t g_coeff_cache_count = 0;

uint32_t next_pow2(uint32_t v) {
    uint32_t p = 1;
    while (p < v && p < 0x80000000u) {
        p <<= 1;
    }
    return p;
}

double sinc(double y) {
    if (std::fabs(y) < 1e-9) {
        return 1.0;
    }
    return std::sin(kPi * y) / (kPi * y);
}

double blackman_harris(double x) {
    if (std::fabs(x) >= 16.0) {
        return 0.0;
    }
    const double t = 2.0 * kPi * x / 32.0;
    return 0.35875 + 0.48829 * std::cos(t) + 0.14128 * std::cos(2.0 * t) +
           0.01168 * std::cos(3.0 * t);
}

void build_coeff(uint32_t in_rate, uint32_t out_rate, float* table) {
    for (uint32_t e = 0; e < g_coeff_cache_count; ++e) {
        if (g_coeff_cache[e].in_rate == in_rate && g_coeff_cache[e].out_rate == out_rate) {
            std::memcpy(table, g_coeff_cache[e].table, sizeof g_coeff_cache[e].table);
            return;
        }
    }
    compute_coeff(in_rate, out_rate, table);
    if (g_coeff_cache_count < kCacheEntries) {
        CoeffCacheEntry& entry = g_coeff_cache[g_coeff_cache_count];
        entry.in_rate = in_rate;
        entry.out_rate = out_rate;
        std::memcpy(entry.table, table, sizeof entry.table);
        ++g_coeff_cache_count;
    }
}

// Which output frames a pull may produce and where each reads: the walk of
// the read position is the same for every kernel.
struct PullStep {
    uint32_t first; // FIFO frame of tap 0
    uint32_t phase; // coefficient row
};

inline bool next_step(const kp_resampler* r, double position, PullStep* step) {
    const uint64_t i = static_cast<uint64_t>(position);
    if (static_cast<uint64_t>(r->fill) < i + kHistory) {
        return false;
    }
    int phase = static_cast<int>((position - static_cast<double>(i)) * 256.0 + 0.5);
    phase = phase < 0 ? 0 : (phase > 255 ? 255 : phase);
    const uint32_t oldest = (r->write_index - r->fill) & r->mask;
    step->first = static_cast<uint32_t>(oldest + i - kHistory) & r->mask;
    step->phase = static_cast<uint32_t>(phase);
    return true;
}

// Keeps exactly 16 frames of history before the position.
inline void drop_consumed(kp_resampler* r) {
    if (r->position >= 16.0) {
        uint64_t drop = static_cast<uint64_t>(r->position) - kHistory;
        if (drop > r->fill) {
            drop = r->fill;
        }
        r->position -= static_cast<double>(drop);
        r->fill -= static_cast<uint32_t>(drop);
    }
}

// One output frame, channels [c0, ch), with the plain kernel.
inline void frame_scalar(const kp_resampler* r, const PullStep& s, uint32_t c0, float* out) {
    const uint32_t ch = r->channels;
    const float* coef = r->coefficients + s.phase * kResamplerTaps;
    for (uint32_t c = c0; c < ch; ++c) {
        double acc = 0.0;
        for (uint32_t k = 0; k < kResamplerTaps; ++k) {
            const uint32_t idx = (s.first + k) & r->mask;
            acc = std::fma(static_cast<double>(r->fifo[idx * ch + c]), static_cast<double>(coef[k]),
                           acc);
        }
        out[c] = static_cast<float>(acc);
    }
}

#if defined(__x86_64__)

// The same sums, several channels per vector: each lane still accumulates its
// own channel's 32 taps in order with a fused multiply-add, so the result is
// bit-identical to the plain kernel.
__attribute__((target("avx2,fma"))) void frame_avx2(const kp_resampler* r, const PullStep& s,
                                                    float* out) {
    const uint32_t ch = r->channels;
    const float* coef = r->coefficients + s.phase * kResamplerTaps;
    const float* base[kResamplerTaps];
    for (uint32_t k = 0; k < kResamplerTaps; ++k) {
        base[k] = r->fifo + static_cast<size_t>((s.first + k) & r->mask) * ch;
    }
    uint32_t c = 0;
    for (; c + 8 <= ch; c += 8) {
        __m256d a0 = _mm256_setzero_pd();
        __m256d a1 = _mm256_setzero_pd();
        for (uint32_t k = 0; k < kResamplerTaps; ++k) {
            const __m256d w = _mm256_set1_pd(static_cast<double>(coef[k]));
            a0 = _mm256_fmadd_pd(_mm256_cvtps_pd(_mm_loadu_ps(base[k] + c)), w, a0);
            a1 = _mm256_fmadd_pd(_mm256_cvtps_pd(_mm_loadu_ps(base[k] + c + 4)), w, a1);
        }
        _mm_storeu_ps(out + c, _mm256_cvtpd_ps(a0));
        _mm_storeu_ps(out + c + 4, _mm256_cvtpd_ps(a1));
    }
    for (; c + 4 <= ch; c += 4) {
        __m256d a = _mm256_setzero_pd();
        for (uint32_t k = 0; k < kResamplerTaps; ++k) {
            const __m256d w = _mm256_set1_pd(static_cast<double>(coef[k]));
            a = _mm256_fmadd_pd(_mm256_cvtps_pd(_mm_loadu_ps(base[k] + c)), w, a);
        }
        _mm_storeu_ps(out + c, _mm256_cvtpd_ps(a));
    }
    for (; c + 2 <= ch; c += 2) {
        __m128d a = _mm_setzero_pd();
        for (uint32_t k = 0; k < kResamplerTaps; ++k) {
            const __m128d w = _mm_set1_pd(static_cast<double>(coef[k]));
            const __m128 x =
                _mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(base[k] + c)));
            a = _mm_fmadd_pd(_mm_cvtps_pd(x), w, a);
        }
        const __m128 f = _mm_cvtpd_ps(a);
        _mm_store_sd(reinterpret_cast<double*>(out + c), _mm_castps_pd(f));
    }
    for (; c < ch; ++c) {
        __m128d a = _mm_setzero_pd();
        for (uint32_t k = 0; k < kResamplerTaps; ++k) {
            const __m128d x = _mm_set_sd(static_cast<double>(base[k][c]));
            a = _mm_fmadd_sd(x, _mm_set_sd(static_cast<double>(coef[k])), a);
        }
        out[c] = static_cast<float>(_mm_cvtsd_f64(a));
    }
}

// Mono and stereo streams have too few channels to fill a vector, so two
// consecutive output frames share one: lanes [frame 0 | frame 1] for mono
// (two of four lanes), [f0 c0, f0 c1, f1 c0, f1 c1] for stereo.
__attribute__((target("avx2,fma"))) void frame_pair_avx2(const kp_resampler* r, const PullStep& s0,
                                                         const PullStep& s1, float* out) {
    const uint32_t ch = r->channels;
    const float* w0 = r->coefficients + s0.phase * kResamplerTaps;
    const float* w1 = r->coefficients + s1.phase * kResamplerTaps;
    if (ch == 2) {
        __m256d a = _mm256_setzero_pd();
        for (uint32_t k = 0; k < kResamplerTaps; ++k) {
            const float* x0 = r->fifo + static_cast<size_t>((s0.first + k) & r->mask) * 2;
            const float* x1 = r->fifo + static_cast<size_t>((s1.first + k) & r->mask) * 2;
            const __m128 lo = _mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(x0)));
            const __m128 x = _mm_loadh_pi(lo, reinterpret_cast<const __m64*>(x1));
            const __m256d w = _mm256_set_m128d(_mm_set1_pd(static_cast<double>(w1[k])),
                                               _mm_set1_pd(static_cast<double>(w0[k])));
            a = _mm256_fmadd_pd(_mm256_cvtps_pd(x), w, a);
        }
        _mm_storeu_ps(out, _mm256_cvtpd_ps(a));
    } else { // mono
        __m128d a = _mm_setzero_pd();
        for (uint32_t k = 0; k < kResamplerTaps; ++k) {
            const __m128d x = _mm_set_pd(static_cast<double>(r->fifo[(s1.first + k) & r->mask]),
                                         static_cast<double>(r->fifo[(s0.first + k) & r->mask]));
            const __m128d w = _mm_set_pd(static_cast<double>(w1[k]), static_cast<double>(w0[k]));
            a = _mm_fmadd_pd(x, w, a);
        }
        const __m128 f = _mm_cvtpd_ps(a);
        out[0] = _mm_cvtss_f32(f);
        out[1] = _mm_cvtss_f32(_mm_shuffle_ps(f, f, 1));
    }
}

__attribute__((target("avx2,fma"))) uint32_t pull_avx2(kp_resampler* r, float* out,
                                                       uint32_t count) {
    const double step = r->ratio * r->drift;
    const uint32_t ch = r->channels;
    uint32_t produced = 0;
    PullStep s0{};
    PullStep s1{};
    if (ch <= 2) {
        while (produced + 2 <= count && next_step(r, r->position, &s0) &&
               next_step(r, r->position + step, &s1)) {
            frame_pair_avx2(r, s0, s1, out + static_cast<size_t>(produced) * ch);
            r->position = (r->position + step) + step;
            produced += 2;
        }
    }
    while (produced < count && next_step(r, r->position, &s0)) {
        frame_avx2(r, s0, out + static_cast<size_t>(produced) * ch);
        r->position += step;
        ++produced;
    }
    drop_consumed(r);
    return produced;
}

using PullKernel = uint32_t (*)(kp_resampler*, float*, uint32_t);

PullKernel choose_kernel() {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
        return pull_avx2;
    }
    return kp_resampler_pull_scalar;
}

const PullKernel g_pull = choose_kernel();

#endif

} // namespace

void compute_coeff(uint32_t in_rate, uint32_t out_rate, float* table) {
    double cutoff = static_cast<double>(out_rate) / static_cast<double>(in_rate);
    if (cutoff > 1.0) {
        cutoff = 1.0;
    }
    for (uint32_t p = 0; p < kResamplerPhases; ++p) {
        float* row = table + p * kResamplerTaps;
        double sum = 0.0;
        for (uint32_t j = 0; j < kResamplerTaps; ++j) {
            const double x = (static_cast<double>(j) - 16.0) - static_cast<double>(p) / 256.0;
            const double h = cutoff * sinc(cutoff * x) * blackman_harris(x);
            row[j] = static_cast<float>(h);
            sum += h;
        }
        if (std::fabs(sum) > 1e-9) {
            for (uint32_t j = 0; j < kResamplerTaps; ++j) {
                row[j] = static_cast<float>(static_cast<double>(row[j]) / sum);
            }
        }
    }
}

uint32_t kp_resampler_cache_count() {
    return g_coeff_cache_count;
}

kp_resampler* kp_resampler_create(uint32_t in_rate, uint32_t out_rate, uint32_t channels,
                                  uint32_t fifo_frames) {
    if (channels == 0 || out_rate == 0) {
        return nullptr;
    }
    const uint32_t frames = fifo_frames == 0 ? 4096 : next_pow2(fifo_frames);
    auto* r = new (std::nothrow) kp_resampler{};
    if (!r) {
        return nullptr;
    }
    const size_t samples = static_cast<size_t>(frames) * channels;
    r->fifo = new (std::nothrow) float[samples]();
    if (!r->fifo) {
        delete r;
        return nullptr;
    }
    auto* bytes = reinterpret_cast<volatile unsigned char*>(r->fifo);
    for (size_t b = 0; b < samples * sizeof(float); b += 4096) {
        bytes[b] = 0;
    }
    r->channels = channels;
    r->fifo_frames = frames;
    r->mask = frames - 1;
    r->ratio = static_cast<double>(in_rate) / static_cast<double>(out_rate);
    r->drift = 1.0;
    r->position = 16.0;
    build_coeff(in_rate, out_rate, r->coefficients);
    return r;
}

void kp_resampler_destroy(kp_resampler* r) {
    if (r) {
        delete[] r->fifo;
        delete r;
    }
}

void kp_resampler_reset(kp_resampler* r) {
    if (r) {
        r->write_index = 0;
        r->fill = 0;
        r->position = 16.0;
        r->drift = 1.0;
    }
}

void kp_resampler_push(kp_resampler* r, const float* frames, uint32_t count) {
    if (!r || !frames || count == 0) {
        return;
    }
    const uint32_t ch = r->channels;
    // Only the newest fifo_frames frames can survive; copy those in at most
    // two runs (before and after the wrap).
    if (count > r->fifo_frames) {
        const uint32_t skip = count - r->fifo_frames;
        frames += static_cast<size_t>(skip) * ch;
        r->write_index = (r->write_index + skip) & r->mask;
        count = r->fifo_frames;
        r->fill = r->fifo_frames;
    }
    const uint32_t first =
        count < r->fifo_frames - r->write_index ? count : r->fifo_frames - r->write_index;
    std::memcpy(r->fifo + static_cast<size_t>(r->write_index) * ch, frames,
                static_cast<size_t>(first) * ch * sizeof(float));
    std::memcpy(r->fifo, frames + static_cast<size_t>(first) * ch,
                static_cast<size_t>(count - first) * ch * sizeof(float));
    r->write_index = (r->write_index + count) & r->mask;
    const uint32_t room = r->fifo_frames - r->fill;
    r->fill = count < room ? r->fill + count : r->fifo_frames;
}

uint32_t kp_resampler_pull_scalar(kp_resampler* r, float* out, uint32_t count) {
    if (!r || !out || count == 0) {
        return 0;
    }
    const double step = r->ratio * r->drift;
    uint32_t produced = 0;
    PullStep s{};
    while (produced < count && next_step(r, r->position, &s)) {
        frame_scalar(r, s, 0, out + static_cast<size_t>(produced) * r->channels);
        r->position += step;
        ++produced;
    }
    drop_consumed(r);
    return produced;
}

uint32_t kp_resampler_pull(kp_resampler* r, float* out, uint32_t count) {
    if (!r || !out || count == 0) {
        return 0;
    }
#if defined(__x86_64__)
    return g_pull(r, out, count);
#else
    return kp_resampler_pull_scalar(r, out, count);
#endif
}

void kp_resampler_update_drift(kp_resampler* r, uint32_t level, uint32_t target, int32_t sign,
                               double gain) {
    if (!r || target == 0) {
        return;
    }
    double e =
        (static_cast<double>(level) - static_cast<double>(target)) / static_cast<double>(target);
    e = e < -1.0 ? -1.0 : (e > 1.0 ? 1.0 : e);
    const double s = sign >= 0 ? 1.0 : -1.0;
    r->drift = r->drift + (1.0 + s * e * gain - r->drift) * 0.002;
}

uint32_t kp_resampler_buffered(const kp_resampler* r) {
    return r ? r->fill : 0;
}

double kp_resampler_ratio_adj(const kp_resampler* r) {
    return r ? r->drift : 0.0;
}

uint32_t kp_resampler_avail(const kp_resampler* r) {
    return r ? r->fifo_frames - r->fill : 0;
}
