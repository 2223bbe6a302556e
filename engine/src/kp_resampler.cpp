/*
 * Converts a stream of interleaved float frames from one sample rate to another with a 32-tap
 * windowed-sinc filter held as a table of phases. A push copies frames into a power-of-two ring; a
 * pull walks a fractional read position over it, filters one window per output frame, then
 * releases the input it has passed. The step of that walk is the rate ratio times a drift factor,
 * which callers can nudge to hold a buffer level. The kernels share the position walk and
 * accumulate in the same order, so they agree bit for bit. Nothing here locks, so calls that
 * change one resampler must not overlap.
 */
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

// The key is the exact rate pair, not the ratio: 48000 to 44100 and 96000 to 88200 take two
// entries although their tables come out the same.
struct CoeffCacheEntry {
    uint32_t in_rate;
    uint32_t out_rate;
    float table[kResamplerPhases * kResamplerTaps];
};

// Filled only by creation on the controller's thread; entries are never
// replaced, so no lock is needed.
CoeffCacheEntry g_coeff_cache[kCacheEntries];
// Entries below this count are complete; the rest must not be read. Resamplers copy a table out,
// so none of them points into the cache.
uint32_t g_coeff_cache_count = 0;

// Rounds up by doubling: 5 goes 1, 2, 4, 8, and 0 gives 1. The bound in the loop stops at the top
// bit, because one more shift would make p zero and the loop would never end; larger inputs
// therefore get 0x80000000.
uint32_t next_pow2(uint32_t v) {
    uint32_t p = 1;
    while (p < v && p < 0x80000000u) {
        p <<= 1;
    }
    return p;
}

double sinc(double y) {
    // The limit at zero is 1; without this branch the centre tap of phase 0 would compute 0/0 and
    // put a NaN in the table.
    if (std::fabs(y) < 1e-9) {
        return 1.0;
    }
    return std::sin(kPi * y) / (kPi * y);
}

double blackman_harris(double x) {
    // The cosine sum repeats every 32 frames and would rise again beyond the edge, so it has to be
    // cut off here. Tap 0 lies at -16 or further out in every phase, so its coefficient is zero.
    if (std::fabs(x) >= 16.0) {
        return 0.0;
    }
    // The window is centred on x = 0, where the four weights add up to 1.0, and t reaches plus or
    // minus pi at the edges.
    const double t = 2.0 * kPi * x / 32.0;
    return 0.35875 + 0.48829 * std::cos(t) + 0.14128 * std::cos(2.0 * t) +
           0.01168 * std::cos(3.0 * t);
}

// Fills the table from a cached copy if this rate pair was seen before, otherwise computes it and
// stores it while there is room. Once eight pairs are held, a further pair still works but is
// recomputed at each creation.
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

// Turns a position, counted in frames from the oldest held one, into a window and a coefficient
// row, without changing the resampler. The position must be at least 16, or the window would start
// before the oldest frame.
inline bool next_step(const kp_resampler* r, double position, PullStep* step) {
    const uint64_t i = static_cast<uint64_t>(position);
    // The window covers frames i - 16 to i + 15, so i + 16 frames must be held. At position 16.0
    // that means 32 frames: 31 give no output, and a FIFO of fewer than 32 frames can never give
    // any.
    if (static_cast<uint64_t>(r->fill) < i + kHistory) {
        return false;
    }
    // Rounds the fraction to the nearest 1/256: position 17.5 gives i = 17 and phase 128. A
    // fraction of 0.999 rounds to 256, which the clamp turns into 255, the last row used.
    int phase = static_cast<int>((position - static_cast<double>(i)) * 256.0 + 0.5);
    phase = phase < 0 ? 0 : (phase > 255 ? 255 : phase);
    // Unsigned wraparound plus the mask gives the right index even when fill exceeds write_index:
    // with 8 slots, write_index 3 and fill 6, the oldest frame is in slot 5. This relies on the
    // FIFO size being a power of two.
    const uint32_t oldest = (r->write_index - r->fill) & r->mask;
    step->first = static_cast<uint32_t>(oldest + i - kHistory) & r->mask;
    step->phase = static_cast<uint32_t>(phase);
    return true;
}

// Keeps exactly 16 frames of history before the position.
inline void drop_consumed(kp_resampler* r) {
    // Position and fill shrink by the same whole number, so the next window reads the same samples
    // as before: position 20.25 with fill 40 becomes 16.25 with fill 36. The fraction must
    // survive, or the output would jump in phase.
    if (r->position >= 16.0) {
        uint64_t drop = static_cast<uint64_t>(r->position) - kHistory;
        // A very large step can carry the position past all held input. With step 50, fill 32 and
        // position 16, one frame leaves the position at 66; only 32 of the 50 frames can be
        // dropped, so the position stays at 34 and the other 18 are skipped once they arrive.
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
            // Summing in double with one rounding per tap is what the vector kernels reproduce; a
            // separate multiply and add, or another tap order, could change the low bits and break
            // the match.
            acc = std::fma(static_cast<double>(r->fifo[idx * ch + c]), static_cast<double>(coef[k]),
                           acc);
        }
        out[c] = static_cast<float>(acc);
    }
}

#if defined(__x86_64__)

// Two floats from any address (a float pair is only 4-byte aligned).
__attribute__((target("avx2,fma"))) inline __m128 load_pair(const float* p) {
    // Reads exactly eight bytes. A four-float load could run past the end of the FIFO at its last
    // frame.
    return _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
}

// Two pairs from any addresses, as one vector [p0, p1].
__attribute__((target("avx2,fma"))) inline __m128 load_two_pairs(const float* p0, const float* p1) {
    return _mm_castsi128_ps(
        _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p0)),
                           _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p1))));
}

// The same sums, several channels per vector: each lane still accumulates its
// own channel's 32 taps in order with a fused multiply-add, so the result is
// bit-identical to the plain kernel.
__attribute__((target("avx2,fma"))) void frame_avx2(const kp_resampler* r, const PullStep& s,
                                                    float* out) {
    const uint32_t ch = r->channels;
    const double* coef = r->wide_coefficients + s.phase * kResamplerTaps;
    // Each tap gets its own masked pointer, so this kernel also handles a window that wraps round
    // the end of the FIFO, which the multi-frame kernels with a single base pointer cannot.
    const float* base[kResamplerTaps];
    for (uint32_t k = 0; k < kResamplerTaps; ++k) {
        base[k] = r->fifo + static_cast<size_t>((s.first + k) & r->mask) * ch;
    }
    uint32_t c = 0;
    // The loops take channels in blocks of 8, 4, 2 and 1, carrying c onward: 7 channels run as 4 +
    // 2 + 1. No load or store reaches beyond the frame's own channels.
    for (; c + 8 <= ch; c += 8) {
        __m256d a0 = _mm256_setzero_pd();
        __m256d a1 = _mm256_setzero_pd();
        for (uint32_t k = 0; k < kResamplerTaps; ++k) {
            const __m256d w = _mm256_broadcast_sd(coef + k);
            a0 = _mm256_fmadd_pd(_mm256_cvtps_pd(_mm_loadu_ps(base[k] + c)), w, a0);
            a1 = _mm256_fmadd_pd(_mm256_cvtps_pd(_mm_loadu_ps(base[k] + c + 4)), w, a1);
        }
        _mm_storeu_ps(out + c, _mm256_cvtpd_ps(a0));
        _mm_storeu_ps(out + c + 4, _mm256_cvtpd_ps(a1));
    }
    for (; c + 4 <= ch; c += 4) {
        __m256d a = _mm256_setzero_pd();
        for (uint32_t k = 0; k < kResamplerTaps; ++k) {
            const __m256d w = _mm256_broadcast_sd(coef + k);
            a = _mm256_fmadd_pd(_mm256_cvtps_pd(_mm_loadu_ps(base[k] + c)), w, a);
        }
        _mm_storeu_ps(out + c, _mm256_cvtpd_ps(a));
    }
    for (; c + 2 <= ch; c += 2) {
        __m128d a = _mm_setzero_pd();
        for (uint32_t k = 0; k < kResamplerTaps; ++k) {
            const __m128d w = _mm_loaddup_pd(coef + k);
            const __m128 x = load_pair(base[k] + c);
            a = _mm_fmadd_pd(_mm_cvtps_pd(x), w, a);
        }
        const __m128 f = _mm_cvtpd_ps(a);
        // Stores only the two low floats; a full vector store would write two floats past this
        // pair, and past the caller's buffer on its last frame.
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + c), _mm_castps_si128(f));
    }
    for (; c < ch; ++c) {
        __m128d a = _mm_setzero_pd();
        for (uint32_t k = 0; k < kResamplerTaps; ++k) {
            const __m128d x = _mm_set_sd(static_cast<double>(base[k][c]));
            a = _mm_fmadd_sd(x, _mm_load_sd(coef + k), a);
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
            const __m128 x = load_two_pairs(x0, x1);
            const __m256d w = _mm256_set_m128d(_mm_set1_pd(static_cast<double>(w1[k])),
                                               _mm_set1_pd(static_cast<double>(w0[k])));
            a = _mm256_fmadd_pd(_mm256_cvtps_pd(x), w, a);
        }
        _mm_storeu_ps(out, _mm256_cvtpd_ps(a));
    } else { // mono
        __m128d a = _mm_setzero_pd();
        for (uint32_t k = 0; k < kResamplerTaps; ++k) {
            // The set intrinsic takes the high lane first, so frame 1 is named before frame 0. The
            // weights below must use the same order.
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

// Several output frames at once, channels four at a time: each frame keeps
// its own accumulators, so the 32-step chains of fused multiply-adds run side
// by side instead of waiting on each other. Needs windows that do not wrap.
// Channels from c0 on.
template <int M>
__attribute__((target("avx2,fma"))) void frames_avx2(const kp_resampler* r, const PullStep* s,
                                                     float* out, uint32_t c0 = 0) {
    const uint32_t ch = r->channels;
    const double* w[M];
    const float* x[M];
    for (int f = 0; f < M; ++f) {
        w[f] = r->wide_coefficients + s[f].phase * kResamplerTaps;
        // One base pointer per frame with no mask on later taps: the caller has to make sure that
        // first + 32 does not exceed the FIFO length.
        x[f] = r->fifo + static_cast<size_t>(s[f].first) * ch;
    }
    uint32_t c = c0;
    for (; c + 4 <= ch; c += 4) {
        __m256d a[M];
        for (int f = 0; f < M; ++f) {
            a[f] = _mm256_setzero_pd();
        }
        for (uint32_t k = 0; k < kResamplerTaps; ++k) {
            // Taps are whole frames apart in the interleaved FIFO, so tap k of channel c lies k *
            // ch + c floats from the window start.
            const size_t off = static_cast<size_t>(k) * ch + c;
            for (int f = 0; f < M; ++f) {
                a[f] = _mm256_fmadd_pd(_mm256_cvtps_pd(_mm_loadu_ps(x[f] + off)),
                                       _mm256_broadcast_sd(w[f] + k), a[f]);
            }
        }
        for (int f = 0; f < M; ++f) {
            _mm_storeu_ps(out + static_cast<size_t>(f) * ch + c, _mm256_cvtpd_ps(a[f]));
        }
    }
    for (; c < ch; ++c) {
        __m128d a[M];
        for (int f = 0; f < M; ++f) {
            a[f] = _mm_setzero_pd();
        }
        for (uint32_t k = 0; k < kResamplerTaps; ++k) {
            const size_t off = static_cast<size_t>(k) * ch + c;
            for (int f = 0; f < M; ++f) {
                a[f] = _mm_fmadd_sd(_mm_set_sd(static_cast<double>(x[f][off])),
                                    _mm_load_sd(w[f] + k), a[f]);
            }
        }
        for (int f = 0; f < M; ++f) {
            out[static_cast<size_t>(f) * ch + c] = static_cast<float>(_mm_cvtsd_f64(a[f]));
        }
    }
}

// Stereo: eight output frames, two per vector ([f c0, f c1, f+1 c0, f+1 c1]).
__attribute__((target("avx2,fma"))) void stereo8_avx2(const kp_resampler* r, const PullStep* s,
                                                      float* out) {
    const double* w[8];
    const float* x[8];
    for (int f = 0; f < 8; ++f) {
        w[f] = r->wide_coefficients + s[f].phase * kResamplerTaps;
        x[f] = r->fifo + static_cast<size_t>(s[f].first) * 2;
    }
    __m256d a[4];
    for (int v = 0; v < 4; ++v) {
        a[v] = _mm256_setzero_pd();
    }
    for (uint32_t k = 0; k < kResamplerTaps; ++k) {
        for (int v = 0; v < 4; ++v) {
            const int f = 2 * v;
            const __m128 xy = load_two_pairs(x[f] + 2 * k, x[f + 1] + 2 * k);
            // Both channels of a frame use the same coefficient, so each weight is duplicated
            // across its 128-bit half: frame f in the low half, frame f + 1 in the high half,
            // matching the sample pairs above.
            const __m256d wv = _mm256_insertf128_pd(
                _mm256_castpd128_pd256(_mm_loaddup_pd(w[f] + k)), _mm_loaddup_pd(w[f + 1] + k), 1);
            a[v] = _mm256_fmadd_pd(_mm256_cvtps_pd(xy), wv, a[v]);
        }
    }
    for (int v = 0; v < 4; ++v) {
        _mm_storeu_ps(out + 4 * v, _mm256_cvtpd_ps(a[v]));
    }
}

// Forced inlining puts the pull loop inside a caller that carries the target attribute. GCC does
// not inline a kernel built for wider instructions into a function without them, so a separate
// loop would pay a call per group.
#define KP_INLINE_PULL __attribute__((always_inline)) inline
#define KP_AVX512_TARGET __attribute__((target("avx512f,avx512vl,avx2,fma")))

// Exact conversions; the zero-masked forms, whose unmasked ones trip a false
// uninitialised-value warning in GCC's headers.
KP_AVX512_TARGET inline __m512d widen8(const float* p) {
    return _mm512_maskz_cvtps_pd(0xff, _mm256_loadu_ps(p));
}
KP_AVX512_TARGET inline void narrow8(float* p, __m512d v) {
    _mm256_storeu_ps(p, _mm512_maskz_cvtpd_ps(0xff, v));
}

// Eight channels per vector, of M frames at once; channels 16 at a time
// first, so that 2 x M chains of fused multiply-adds run side by side. Every
// lane accumulates its own channel's taps in order, as the plain kernel does.
// The channels left over go through the four-wide kernel.
template <int M>
KP_AVX512_TARGET void frames_avx512(const kp_resampler* r, const PullStep* s, float* out) {
    const uint32_t ch = r->channels;
    const double* w[M];
    const float* x[M];
    for (int f = 0; f < M; ++f) {
        w[f] = r->wide_coefficients + s[f].phase * kResamplerTaps;
        x[f] = r->fifo + static_cast<size_t>(s[f].first) * ch;
    }
    uint32_t c = 0;
    for (; c + 16 <= ch; c += 16) {
        __m512d a[M];
        __m512d b[M];
        for (int f = 0; f < M; ++f) {
            a[f] = _mm512_setzero_pd();
            b[f] = _mm512_setzero_pd();
        }
        for (uint32_t k = 0; k < kResamplerTaps; ++k) {
            const size_t off = static_cast<size_t>(k) * ch + c;
            for (int f = 0; f < M; ++f) {
                const __m512d wk = _mm512_set1_pd(w[f][k]);
                a[f] = _mm512_fmadd_pd(widen8(x[f] + off), wk, a[f]);
                b[f] = _mm512_fmadd_pd(widen8(x[f] + off + 8), wk, b[f]);
            }
        }
        for (int f = 0; f < M; ++f) {
            float* o = out + static_cast<size_t>(f) * ch + c;
            narrow8(o, a[f]);
            narrow8(o + 8, b[f]);
        }
    }
    for (; c + 8 <= ch; c += 8) {
        __m512d a[M];
        for (int f = 0; f < M; ++f) {
            a[f] = _mm512_setzero_pd();
        }
        for (uint32_t k = 0; k < kResamplerTaps; ++k) {
            const size_t off = static_cast<size_t>(k) * ch + c;
            for (int f = 0; f < M; ++f) {
                a[f] = _mm512_fmadd_pd(widen8(x[f] + off), _mm512_set1_pd(w[f][k]), a[f]);
            }
        }
        for (int f = 0; f < M; ++f) {
            narrow8(out + static_cast<size_t>(f) * ch + c, a[f]);
        }
    }
    // Starts the four-wide kernel at the first channel not yet done: with 13 channels, 0 to 7 are
    // done here, then 8 to 11 as one vector and 12 alone.
    if (c < ch) {
        frames_avx2<M>(r, s, out, c);
    }
}

// kWide: eight-channel vectors (AVX-512) for streams of eight channels or more.
template <bool kWide>
KP_INLINE_PULL uint32_t pull_vector(kp_resampler* r, float* out, uint32_t count) {
    // Read once per pull, so a new drift factor takes effect from the next pull.
    const double step = r->ratio * r->drift;
    const uint32_t ch = r->channels;
    // Group size must match the kernel picked below: 8 frames for stereo, 4 for three channels or
    // more, 2 for mono. It must not exceed the eight steps in s.
    const uint32_t group = ch == 2 ? 8 : (ch >= 3 ? 4 : 2);
    uint32_t produced = 0;
    PullStep s[8]{};
    // Gather a group of steps (the position walks exactly as in the plain
    // kernel), then run them together unless a window wraps the FIFO.
    while (produced + group <= count) {
        // The walk runs on a copy that is written back only after the whole group is produced, so
        // an incomplete group leaves the position untouched for the single-frame loop.
        double p = r->position;
        uint32_t m = 0;
        bool wraps = false;
        while (m < group && next_step(r, p, &s[m])) {
            // A window ending exactly at the last slot does not wrap: in a 4096-frame FIFO, first
            // = 4064 is still contiguous and 4065 is not.
            wraps = wraps || s[m].first + kResamplerTaps > r->fifo_frames;
            // Adds the step frame by frame as the plain kernel does; computing position + m * step
            // would round differently and could select another phase.
            p += step;
            ++m;
        }
        // Too little input for a whole group; the loop after this one still produces the frames
        // that are possible, so the count returned matches the plain kernel's.
        if (m < group) {
            break;
        }
        float* dst = out + static_cast<size_t>(produced) * ch;
        if (wraps) {
            // Frame by frame around the FIFO's end, then back to groups.
            for (uint32_t f = 0; f < m; ++f) {
                frame_avx2(r, s[f], dst + static_cast<size_t>(f) * ch);
            }
        } else if (ch == 2) {
            stereo8_avx2(r, s, dst);
        } else if (kWide && ch >= 8) {
            frames_avx512<4>(r, s, dst);
        } else if (ch >= 3) {
            frames_avx2<4>(r, s, dst);
        } else {
            frame_pair_avx2(r, s[0], s[1], dst);
        }
        r->position = p;
        produced += group;
    }
    PullStep one{};
    // Finishes what the groups left, either because fewer than a group's frames were still wanted
    // or because input ran short.
    while (produced < count && next_step(r, r->position, &one)) {
        frame_avx2(r, one, out + static_cast<size_t>(produced) * ch);
        r->position += step;
        ++produced;
    }
    drop_consumed(r);
    return produced;
}

using PullKernel = uint32_t (*)(kp_resampler*, float*, uint32_t);

__attribute__((target("avx2,fma"))) uint32_t pull_avx2(kp_resampler* r, float* out,
                                                       uint32_t count) {
    return pull_vector<false>(r, out, count);
}

KP_AVX512_TARGET uint32_t pull_avx512(kp_resampler* r, float* out, uint32_t count) {
    return pull_vector<true>(r, out, count);
}

// Tests the widest instruction set first. The AVX-512 path also needs AVX2 and FMA, since it hands
// leftover channels and wrapped windows to those kernels.
PullKernel choose_kernel() {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
        __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
        return pull_avx512;
    }
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
        return pull_avx2;
    }
    return kp_resampler_pull_scalar;
}

// Set during static initialisation and null before it, so kp_resampler_pull must not be called
// from another file's static initialiser that might run earlier.
const PullKernel g_pull = choose_kernel();

#endif

} // namespace

// Writes at most max kernels this CPU can run, AVX2 before AVX-512, and returns how many; with max
// = 1 the AVX-512 one is left out. These kernels do not check their arguments, unlike
// kp_resampler_pull. Other architectures get 0.
uint32_t kp_resampler_vector_kernels(kp_resampler_kernel* kernels, uint32_t max) {
    uint32_t count = 0;
#if defined(__x86_64__)
    __builtin_cpu_init();
    const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    const bool avx512 =
        avx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
    if (avx2 && count < max) {
        kernels[count++] = pull_avx2;
    }
    if (avx512 && count < max) {
        kernels[count++] = pull_avx512;
    }
#else
    (void)kernels;
    (void)max;
#endif
    return count;
}

void compute_coeff(uint32_t in_rate, uint32_t out_rate, float* table) {
    // When the rate goes down, the cutoff drops to the output's band to keep higher frequencies
    // from aliasing: 48000 to 44100 gives 0.91875. When it goes up, the input band is the limit,
    // hence the cap at 1.0.
    double cutoff = static_cast<double>(out_rate) / static_cast<double>(in_rate);
    if (cutoff > 1.0) {
        cutoff = 1.0;
    }
    for (uint32_t p = 0; p < kResamplerPhases; ++p) {
        float* row = table + p * kResamplerTaps;
        double sum = 0.0;
        for (uint32_t j = 0; j < kResamplerTaps; ++j) {
            // Distance from tap j to the read point, in input frames. Tap 16 is the frame at the
            // whole part of the position, so phase 128 puts tap 16 at -0.5 and tap 17 at +0.5.
            // This must stay in step with the window start in next_step.
            const double x = (static_cast<double>(j) - 16.0) - static_cast<double>(p) / 256.0;
            const double h = cutoff * sinc(cutoff * x) * blackman_harris(x);
            row[j] = static_cast<float>(h);
            sum += h;
        }
        // Scales each row to sum to 1, so that a constant input keeps its level in every phase;
        // unequal sums would modulate the signal as the phase moves.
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

// Returns null for zero channels, a zero output rate or a failed allocation. The caller owns the
// result and frees it with kp_resampler_destroy.
kp_resampler* kp_resampler_create(uint32_t in_rate, uint32_t out_rate, uint32_t channels,
                                  uint32_t fifo_frames) {
    if (channels == 0 || out_rate == 0) {
        return nullptr;
    }
    // The size is rounded up to a power of two because indices wrap with a mask: a request for
    // 3000 frames gives 4096.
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
    // The volatile writes cannot be optimised away, so memory is touched every 4096 bytes here at
    // creation instead of first by a push.
    auto* bytes = reinterpret_cast<volatile unsigned char*>(r->fifo);
    for (size_t b = 0; b < samples * sizeof(float); b += 4096) {
        bytes[b] = 0;
    }
    r->channels = channels;
    r->fifo_frames = frames;
    r->mask = frames - 1;
    r->ratio = static_cast<double>(in_rate) / static_cast<double>(out_rate);
    r->drift = 1.0;
    // The first output is centred on the 17th frame pushed; the 16 before it serve as its history.
    r->position = 16.0;
    build_coeff(in_rate, out_rate, r->coefficients);
    // Float to double is exact, so kernels reading this copy form the same products as those
    // converting the float table, without a conversion per tap.
    for (uint32_t i = 0; i < kResamplerPhases * kResamplerTaps; ++i) {
        r->wide_coefficients[i] = static_cast<double>(r->coefficients[i]);
    }
    return r;
}

void kp_resampler_destroy(kp_resampler* r) {
    if (r) {
        delete[] r->fifo;
        delete r;
    }
}

// Returns to the state after creation but keeps the rates and tables. Old samples may stay in the
// FIFO, since windows reach only frames counted by fill. A factor from kp_resampler_set_ratio_adj
// is lost too.
void kp_resampler_reset(kp_resampler* r) {
    if (r) {
        r->write_index = 0;
        r->fill = 0;
        r->position = 16.0;
        r->drift = 1.0;
    }
}

// Never refuses input: when the FIFO is full, the oldest frames are overwritten. The position is
// counted from the oldest frame, so reading then jumps forward by the number lost.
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
        // Advances as if the skipped frames had been written, so the index ends where a full copy
        // would have left it.
        r->write_index = (r->write_index + skip) & r->mask;
        count = r->fifo_frames;
        r->fill = r->fifo_frames;
    }
    // With 8 slots, write_index 6 and count 5, two frames go to slots 6 and 7 and three to slots 0
    // to 2, leaving write_index at 3. Without a wrap the second copy has length zero.
    const uint32_t first =
        count < r->fifo_frames - r->write_index ? count : r->fifo_frames - r->write_index;
    std::memcpy(r->fifo + static_cast<size_t>(r->write_index) * ch, frames,
                static_cast<size_t>(first) * ch * sizeof(float));
    std::memcpy(r->fifo, frames + static_cast<size_t>(first) * ch,
                static_cast<size_t>(count - first) * ch * sizeof(float));
    r->write_index = (r->write_index + count) & r->mask;
    // Comparing with the free room keeps fill from passing the FIFO size: with 8 slots, fill 6 and
    // count 5, it stops at 8.
    const uint32_t room = r->fifo_frames - r->fill;
    r->fill = count < room ? r->fill + count : r->fifo_frames;
}

// Produces up to count frames and returns fewer when the held input runs out. The position is
// kept, so a later pull continues without a gap.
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

// Moves the drift factor towards 1 plus or minus gain times the relative level error. With a
// non-negative sign, a level above target raises the factor and input is consumed faster; a
// negative sign reverses this.
void kp_resampler_update_drift(kp_resampler* r, uint32_t level, uint32_t target, int32_t sign,
                               double gain) {
    if (!r || target == 0) {
        return;
    }
    double e =
        (static_cast<double>(level) - static_cast<double>(target)) / static_cast<double>(target);
    // Limits the error to one target's worth, so the goal stays within gain of 1.0 however far the
    // level is off.
    e = e < -1.0 ? -1.0 : (e > 1.0 ? 1.0 : e);
    const double s = sign >= 0 ? 1.0 : -1.0;
    // Closes 0.2 percent of the gap per call, so the speed of the response depends on how often
    // this is called. Level 1500, target 1000 and gain 0.005 give a goal of 1.0025, and drift goes
    // from 1.0 to 1.000005.
    r->drift = r->drift + (1.0 + s * e * gain - r->drift) * 0.002;
}

void kp_resampler_set_ratio_adj(kp_resampler* r, double factor) {
    // Factors outside 0.5 to 2.0 are ignored, not clamped, and NaN fails both comparisons. An
    // accepted factor applies without smoothing, but later drift updates pull it back towards 1.
    if (r && factor >= 0.5 && factor <= 2.0) {
        r->drift = factor;
    }
}

// Drops the oldest frames and returns how many, which is less than asked when fewer are held. The
// position keeps its value, fraction included.
uint32_t kp_resampler_discard(kp_resampler* r, uint32_t frames) {
    if (!r) {
        return 0;
    }
    // The oldest held frame is at (write index - fill): a smaller fill moves
    // it, and the read position counted from it, forward in the stream.
    const uint32_t dropped = frames < r->fill ? frames : r->fill;
    r->fill -= dropped;
    return dropped;
}

// Includes the 16 history frames behind the read position, so a non-zero result does not mean that
// a pull can produce output.
uint32_t kp_resampler_buffered(const kp_resampler* r) {
    return r ? r->fill : 0;
}

double kp_resampler_ratio_adj(const kp_resampler* r) {
    return r ? r->drift : 0.0;
}

// Free room in frames; pushing more than this overwrites the oldest input.
uint32_t kp_resampler_avail(const kp_resampler* r) {
    return r ? r->fifo_frames - r->fill : 0;
}
