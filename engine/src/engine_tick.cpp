// The tick: sources, then sinks, in one pass over n frames; the delay line,
// the meters and the engine thread that ticks on its own clock.
#include "engine_internal.h"
#include "kp_rt.h"

#include <cmath>
#include <cstring>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

constexpr uint32_t kFilterSpan = 32; // input frames one resampled output needs
constexpr uint32_t kBurstShift = 8;  // the burst peak is kept in 1/256 frames

// The kernels below are written once and compiled twice: plainly, and for
// processors with fused multiply-add, where std::fma becomes one
// instruction instead of a library call. The choice is made once at start-up
// (not with ifunc resolvers, which run before the sanitizers are ready).
#if defined(__x86_64__)
#define KP_FMA_TARGET __attribute__((target("avx2,fma")))
bool detect_fma() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}
const bool g_has_fma = detect_fma();
#else
#define KP_FMA_TARGET
constexpr bool g_has_fma = false;
#endif
#define KP_INLINE __attribute__((always_inline)) inline

// Device frames for n engine frames, rounded up.
uint64_t device_frames(uint32_t n, uint32_t device_rate, uint32_t engine_rate) {
    return (static_cast<uint64_t>(n) * device_rate + engine_rate - 1) / engine_rate;
}

// Records how far a ring position moved since the last tick. The peak decays
// with a time constant of 4096 ticks so that one late callback does not
// raise the target for good.
void burst_update(BurstMeter* m, uint64_t position) {
    if (m->primed) {
        uint64_t delta = position - m->last_position;
        if (delta > (1u << 20)) {
            delta = 1u << 20;
        }
        const uint32_t sample = static_cast<uint32_t>(delta) << kBurstShift;
        const uint32_t decayed = m->peak - (m->peak >> 12);
        m->peak = sample > decayed ? sample : decayed;
    }
    m->last_position = position;
    m->primed = 1;
}

uint32_t burst_frames(const BurstMeter& m) {
    return m.peak >> kBurstShift;
}

// The level to aim at: two ticks' worth of device frames, raised to cover
// what the other side may take or bring at once (`cover`), the filter span
// and a margin for the lateness of either side's thread (half a burst or a
// tick, whichever is larger), and limited to `limit` so that it can be
// reached at all.
uint32_t drift_target(uint32_t n, uint32_t device_rate, uint32_t engine_rate, uint64_t cover,
                      uint32_t burst, uint64_t limit) {
    const uint64_t base = 2ull * n * device_rate / engine_rate;
    const uint64_t per_tick = device_frames(n, device_rate, engine_rate);
    const uint64_t margin = (burst > per_tick ? burst : per_tick) / 2;
    uint64_t target = cover + kFilterSpan + margin;
    if (target < base) {
        target = base;
    }
    return static_cast<uint32_t>(target < limit ? target : limit);
}

void hold_or_zero(float* out, uint32_t produced, uint32_t n, uint32_t ch) {
    if (produced == 0) {
        std::memset(out, 0, static_cast<size_t>(n) * ch * sizeof(float));
        return;
    }
    const float* last = out + static_cast<size_t>(produced - 1) * ch;
    for (uint32_t l = produced; l < n; ++l) {
        std::memcpy(out + static_cast<size_t>(l) * ch, last, ch * sizeof(float));
    }
}

// Ticks without a move of the ring after which its device counts as idle
// (nobody plays into the card or records from it): a quarter second, and at
// least four of the device's bursts. A device that is merely late moves again
// well within that.
uint32_t idle_limit(uint32_t n, uint32_t engine_rate, uint32_t burst, uint64_t device_per_tick) {
    const uint32_t quarter = engine_rate / (4 * (n ? n : 1)) + 1;
    const uint64_t bursts = device_per_tick ? 4 * (burst / device_per_tick + 1) : 4;
    return bursts > quarter ? static_cast<uint32_t>(bursts) : quarter;
}

bool device_idle(const DriftControl& d, const Engine* e, uint32_t n, const BurstMeter& m,
                 uint32_t device_rate) {
    return d.idle_ticks > idle_limit(n, e->sample_rate, burst_frames(m),
                                     device_frames(n, device_rate, e->sample_rate));
}

double tick_seconds(const Engine* e, uint32_t n) {
    return static_cast<double>(n) / static_cast<double>(e->sample_rate);
}

// `lead` is the part of the level that the device's stamps account for
// (signed: what its writes added, or its reads took, since its last cycle).
void steer(kp_resampler* r, DriftControl* d, uint64_t frames, double lead, uint32_t device_rate,
           double dt) {
    kp_resampler_set_ratio_adj(r, drift_control_step(d, static_cast<double>(frames) + lead, lead,
                                                     static_cast<double>(device_rate), dt));
}

// The most the stamps may add to a level or take from it: what the device
// moves in one of its cycles or in one tick, whichever is larger. Beyond
// that the device is late (or early), and its frames are not yet anywhere.
uint32_t lead_limit(const BurstMeter& m, uint32_t n, uint32_t device_rate, uint32_t engine_rate) {
    const uint64_t per_tick = device_frames(n, device_rate, engine_rate);
    const uint32_t burst = burst_frames(m);
    return burst > per_tick ? burst : static_cast<uint32_t>(per_tick);
}

// Input frames a pull of n output frames reads: n steps and the filter span.
uint32_t pull_needs(const EngineSource* s, uint32_t n, uint32_t engine_rate) {
    const double step = static_cast<double>(s->device_rate) / static_cast<double>(engine_rate) *
                        (1.0 + s->control.correction);
    return static_cast<uint32_t>(static_cast<double>(n) * step) + 1 + kFilterSpan;
}

// Until the FIFO holds its target plus one pull, the source is silent; once
// it does, whatever is beyond that is dropped so that the path starts at
// its target latency instead of carrying a backlog. Returns true once primed.
bool prime_source(EngineSource* s, uint32_t target, uint32_t n, uint32_t engine_rate) {
    kp_resampler* r = s->resampler;
    const uint32_t full = kp_resampler_buffered(r) + kp_resampler_avail(r);
    uint32_t wanted = target + pull_needs(s, n, engine_rate);
    wanted = wanted < full ? wanted : full;
    const uint32_t fill = kp_resampler_buffered(r);
    if (fill < wanted) {
        return false;
    }
    kp_resampler_discard(r, fill - wanted);
    drift_control_prime(&s->control);
    return true;
}

void resampled_source(const Engine* e, EngineSource* s, uint32_t n) {
    kp_resampler* r = s->resampler;
    kp_ring* ring = s->ring;
    DriftControl* d = &s->control;
    const uint32_t ch = s->channels;
    const uint64_t written = kp_load_u64(&ring->positions[0]);
    drift_control_note_motion(d, s->arrivals, written);
    burst_update(&s->arrivals, written);
    const uint32_t target =
        source_drift_target(n, s->device_rate, e->sample_rate, burst_frames(s->arrivals));
    // Take everything the FIFO has room for: the FIFO's level then shows how
    // far the device runs ahead of or behind the engine, which the drift
    // control needs to see. Topping it up only to a fixed level would leave
    // the surplus of a faster device in the ring, where it overflows.
    uint64_t take = kp_resampler_avail(r);
    const uint64_t waiting = kp_ring_used(ring);
    take = take < waiting ? take : waiting;
    take = take < s->staging_frames ? take : s->staging_frames;
    const uint32_t got = kp_ring_consume(ring, s->staging, static_cast<uint32_t>(take), nullptr);
    kp_resampler_push(r, s->staging, got);
    float* out = s->delay.buffer ? s->delay_input : s->block;
    const bool idle = device_idle(*d, e, n, s->arrivals, s->device_rate);
    if (!d->primed && !prime_source(s, target, n, e->sample_rate)) {
        std::memset(out, 0, static_cast<size_t>(n) * ch * sizeof(float));
        // Silence while filling up after running dry is audio missing from
        // the path, unless the device has simply stopped playing.
        d->starved = d->starved && !idle;
        if (d->starved) {
            store_relaxed(s->underrun, load_relaxed(s->underrun) + n);
        }
    } else {
        const uint32_t produced = kp_resampler_pull(r, out, n);
        if (produced < n) {
            // Run dry: the device stopped or fell behind. Fill up again
            // before going on, rather than stutter on every later tick.
            store_relaxed(s->underrun, load_relaxed(s->underrun) + (n - produced));
            hold_or_zero(out, produced, n, ch);
            d->primed = 0;
            d->starved = 1;
        }
    }
    if (s->delay.buffer) {
        delay_line_process(&s->delay, s->delay_input, s->block, n);
    }
    if (d->primed && !idle) {
        // Between two of the device's cycles the level also counts what it
        // has produced since its last one, as its stamp tells: the level then
        // follows the device's clock smoothly, also where its cycle is as
        // long as the tick and the ring's fill at a tick would only change
        // by a whole cycle once the two have crept a cycle apart.
        const uint64_t now_written = kp_load_u64(&ring->positions[0]);
        const uint64_t level =
            kp_resampler_buffered(r) + (now_written - kp_load_u64(&ring->positions[1]));
        const double lead =
            kp_ring_writer_lead(ring, now_written, e->tick_time_ns, s->device_rate,
                                lead_limit(s->arrivals, n, s->device_rate, e->sample_rate));
        steer(r, d, level, lead, s->device_rate, tick_seconds(e, n));
        store_relaxed(s->delay_frames, drift_control_waiting(*d));
    } else if (idle) {
        store_relaxed(s->delay_frames, 0.0); // no signal takes this path now
    }
    store_relaxed(s->fifo_level, kp_resampler_buffered(r));
    store_relaxed(s->drift_factor, kp_resampler_ratio_adj(r));
}

void plain_source(EngineSource* s, uint32_t n) {
    if (s->delay.buffer) {
        kp_ring_consume(s->ring, s->delay_input, n, nullptr);
        delay_line_process(&s->delay, s->delay_input, s->block, n);
    } else {
        kp_ring_consume(s->ring, s->block, n, nullptr);
    }
}

// Whole-record RMS values still to compute this tick. Each is one chain of
// fused multiply-adds in sample order, bound by the operation's latency;
// computing them together at the end of the tick lets independent chains
// overlap while each keeps its exact order.
struct RmsJob {
    const float* block;
    size_t count; // samples
    float* out;
};

struct RmsQueue {
    RmsJob jobs[2 * engine_max_records];
    int size = 0;
};

float whole_peak(const float* block, size_t count);
void run_rms_jobs(RmsQueue* q);

void meter_record(RmsQueue* q, const float* block, uint32_t n, uint32_t ch, float* peak, float* rms,
                  uint8_t* clip, float* ch_peak, float* ch_rms, uint8_t* ch_clip) {
    const size_t count = static_cast<size_t>(n) * ch;
    const float p = whole_peak(block, count);
    store_relaxed(*peak, p);
    q->jobs[q->size++] = RmsJob{block, count, rms};
    if (p > 1.0f) {
        store_relaxed(*clip, uint8_t{1});
    }
    // Channel meters in chunks, all channels of a chunk in one pass.
    constexpr uint32_t kChunk = 64;
    float cp[kChunk];
    float cr[kChunk];
    for (uint32_t c0 = 0; c0 < ch; c0 += kChunk) {
        const uint32_t width = ch - c0 < kChunk ? ch - c0 : kChunk;
        channel_meters(block + c0, n, ch, width, cp, cr);
        for (uint32_t j = 0; j < width; ++j) {
            store_relaxed(ch_peak[c0 + j], cp[j]);
            store_relaxed(ch_rms[c0 + j], cr[j]);
            if (cp[j] > 1.0f) {
                store_relaxed(ch_clip[c0 + j], uint8_t{1});
            }
        }
    }
}

// A device's ring fills from the moment the device opens, long before the
// record that reads it is added or activated; read as it stands, that
// backlog would stay in the signal path as latency for good (a plain source
// reads one tick per tick). At the record's first read keep only the newest
// frames that read needs: one tick, or the drift target of a resampled
// source. The tick owns the read position, so it may move it.
void start_from_fresh_audio(const Engine* e, EngineSource* s, uint32_t n) {
    store_relaxed(s->fresh, 0);
    kp_ring* ring = s->ring;
    const uint64_t keep =
        s->resampler ? source_drift_target(n, s->device_rate, e->sample_rate, 0) : n;
    const uint64_t w = kp_load_u64(&ring->positions[0]); // partner: the producer's release
    const uint64_t r = load_relaxed(ring->positions[1]);
    if (w - r > keep && w - r <= ring->capacity) {
        kp_store_u64(&ring->positions[1], w - keep); // partner: the producer's acquire
    }
}

void process_source(Engine* e, RmsQueue* q, int i, uint32_t n) {
    EngineSource* s = &e->sources[i];
    if (!load_acquire(s->active)) { // partner: the control thread's release of the flag
        store_relaxed(e->source_peak[i], 0.0f);
        store_relaxed(e->source_rms[i], 0.0f);
        return;
    }
    const uint32_t ch = s->channels;
    if (!s->generator && load_relaxed(s->fresh)) {
        start_from_fresh_audio(e, s, n);
    }
    if (s->generator) {
        generate_source(s, n, ch, static_cast<double>(e->sample_rate));
    } else if (s->resampler) {
        resampled_source(e, s, n);
    } else {
        plain_source(s, n);
    }
    meter_record(q, s->block, n, ch, &e->source_peak[i], &e->source_rms[i], &e->source_clip[i],
                 s->channel_peak, s->channel_rms, s->channel_clip);
}

// Loads eight frames of both sides before storing any: block and mix are
// page-aligned buffers of the same stride, so a load right after a store to
// the same offset modulo 4096 would stall on a false dependency.
KP_INLINE void mix_input_body(float* mix, uint32_t ch, uint32_t c, const float* src, uint32_t sch,
                              uint32_t sc, float g, uint32_t n) {
    uint32_t l = 0;
    for (; l + 8 <= n; l += 8) {
        float x[8];
        float m[8];
        for (uint32_t j = 0; j < 8; ++j) {
            x[j] = src[static_cast<size_t>(l + j) * sch + sc];
            m[j] = mix[static_cast<size_t>(l + j) * ch + c];
        }
        for (uint32_t j = 0; j < 8; ++j) {
            mix[static_cast<size_t>(l + j) * ch + c] = std::fma(x[j], g, m[j]);
        }
    }
    for (; l < n; ++l) {
        float& m = mix[static_cast<size_t>(l) * ch + c];
        m = std::fma(src[static_cast<size_t>(l) * sch + sc], g, m);
    }
}

KP_FMA_TARGET void mix_input_fma(float* mix, uint32_t ch, uint32_t c, const float* src,
                                 uint32_t sch, uint32_t sc, float g, uint32_t n) {
    mix_input_body(mix, ch, c, src, sch, sc, g, n);
}

void mix_input_plain(float* mix, uint32_t ch, uint32_t c, const float* src, uint32_t sch,
                     uint32_t sc, float g, uint32_t n) {
    mix_input_body(mix, ch, c, src, sch, sc, g, n);
}

void mix_input(float* mix, uint32_t ch, uint32_t c, const float* src, uint32_t sch, uint32_t sc,
               float g, uint32_t n) {
    if (g_has_fma) {
        mix_input_fma(mix, ch, c, src, sch, sc, g, n);
    } else {
        mix_input_plain(mix, ch, c, src, sch, sc, g, n);
    }
}

// Reads one slot as the control thread wrote it: the source index last (with
// release), after invalidating it first. A source index seen twice around
// the channel and gain means the three belong together.
const EngineSource* read_slot(const Engine* e, const EngineSink* k, int slot, int source_count,
                              uint32_t* channel, float* gain) {
    const int s = load_acquire(k->input_source[slot]); // partner: write_slot's release
    if (s < 0 || s >= source_count) {
        return nullptr;
    }
    const int c = load_acquire(k->input_channel[slot]);
    const float g = load_acquire(k->input_gain[slot]);
    if (load_relaxed(k->input_source[slot]) != s) {
        return nullptr;
    }
    const EngineSource* src = &e->sources[s];
    if (!load_acquire(src->active) || c < 0 || static_cast<uint32_t>(c) >= src->channels) {
        return nullptr;
    }
    *channel = static_cast<uint32_t>(c);
    *gain = g;
    return src;
}

// Inputs that take consecutive channels of one source into consecutive sink
// channels (a whole device routed at once) form a span: one pass over the
// frames mixes them all, channels side by side. Each sample still gets one
// fused multiply-add per input.
struct MixSpan {
    const EngineSource* src = nullptr;
    uint32_t channel = 0;        // first sink channel
    uint32_t source_channel = 0; // first source channel
    uint32_t width = 0;
    float gain[64];
};

KP_INLINE void mix_span_tail(float* m, const float* x, const float* gain, uint32_t t,
                             uint32_t width) {
    for (; t < width; ++t) {
        m[t] = std::fma(x[t], gain[t], m[t]);
    }
}

KP_FMA_TARGET void mix_span_fma(float* mix, uint32_t ch, const float* src, uint32_t sch,
                                const MixSpan& sp, uint32_t frames) {
    for (uint32_t l = 0; l < frames; ++l) {
        float* m = mix + static_cast<size_t>(l) * ch + sp.channel;
        const float* x = src + static_cast<size_t>(l) * sch + sp.source_channel;
        uint32_t t = 0;
#if defined(__x86_64__)
        for (; t + 8 <= sp.width; t += 8) {
            const __m256 v = _mm256_fmadd_ps(_mm256_loadu_ps(x + t), _mm256_loadu_ps(sp.gain + t),
                                             _mm256_loadu_ps(m + t));
            _mm256_storeu_ps(m + t, v);
        }
#endif
        mix_span_tail(m, x, sp.gain, t, sp.width);
    }
}

void mix_span_plain(float* mix, uint32_t ch, const float* src, uint32_t sch, const MixSpan& sp,
                    uint32_t frames) {
    for (uint32_t l = 0; l < frames; ++l) {
        mix_span_tail(mix + static_cast<size_t>(l) * ch + sp.channel,
                      src + static_cast<size_t>(l) * sch + sp.source_channel, sp.gain, 0, sp.width);
    }
}

void mix_span(float* mix, uint32_t ch, uint32_t l0, const MixSpan& sp, uint32_t frames) {
    if (sp.width == 0) {
        return;
    }
    const uint32_t sch = sp.src->channels;
    const float* src = sp.src->block + static_cast<size_t>(l0) * sch;
    if (sp.width == 1) {
        mix_input(mix, ch, sp.channel, src, sch, sp.source_channel, sp.gain[0], frames);
    } else if (g_has_fma) {
        mix_span_fma(mix, ch, src, sch, sp, frames);
    } else {
        mix_span_plain(mix, ch, src, sch, sp, frames);
    }
}

// Mixes in runs of frames so that the part of the mix and of the source
// blocks in use stays in the first-level cache for wide sinks; within a run,
// input k of every channel is mixed before input k + 1, so each sample still
// receives its inputs in slot order. Channels are taken 64 at a time. The
// slots are read again for every run, so an edit landing mid-tick can take
// effect at a run boundary.
constexpr uint32_t kMixRunFrames = 16;
constexpr uint32_t kMixChannelChunk = 64;

void mix_sink(const Engine* e, EngineSink* k, uint32_t n, int source_count) {
    const uint32_t ch = k->channels;
    std::memset(k->mix, 0, static_cast<size_t>(n) * ch * sizeof(float));
    int counts[kMixChannelChunk];
    for (uint32_t l0 = 0; l0 < n; l0 += kMixRunFrames) {
        const uint32_t frames = n - l0 < kMixRunFrames ? n - l0 : kMixRunFrames;
        float* mix = k->mix + static_cast<size_t>(l0) * ch;
        for (uint32_t c0 = 0; c0 < ch; c0 += kMixChannelChunk) {
            const uint32_t width = ch - c0 < kMixChannelChunk ? ch - c0 : kMixChannelChunk;
            int most = 0;
            for (uint32_t c = 0; c < width; ++c) {
                const int count =
                    load_acquire(k->input_count[c0 + c]); // partner: add_sink_input's release
                counts[c] = count < engine_max_inputs ? count : engine_max_inputs;
                most = counts[c] > most ? counts[c] : most;
            }
            for (int j = 0; j < most; ++j) {
                MixSpan span;
                for (uint32_t c = 0; c < width; ++c) {
                    if (j >= counts[c]) {
                        continue;
                    }
                    uint32_t sc = 0;
                    float g = 0.0f;
                    const EngineSource* src = read_slot(
                        e, k, input_slot(static_cast<int>(c0 + c), j), source_count, &sc, &g);
                    if (!src) {
                        continue;
                    }
                    const bool extends = span.width > 0 && src == span.src &&
                                         c0 + c == span.channel + span.width &&
                                         sc == span.source_channel + span.width;
                    if (!extends) {
                        mix_span(mix, ch, l0, span, frames);
                        span.src = src;
                        span.channel = c0 + c;
                        span.source_channel = sc;
                        span.width = 0;
                    }
                    span.gain[span.width++] = g;
                }
                mix_span(mix, ch, l0, span, frames);
            }
        }
    }
}

// Silence that brings the ring to its target once this tick's frames are in:
// at a start, and when the device ran the ring dry.
void prime_sink(EngineSink* k, uint32_t target, uint64_t device_per_tick) {
    const uint64_t used = kp_ring_used(k->ring);
    const uint64_t after = used + device_per_tick;
    uint64_t silence = after < target ? target - after : 0;
    silence = silence < engine_max_frames ? silence : engine_max_frames;
    std::memset(k->staging, 0, static_cast<size_t>(silence) * k->channels * sizeof(float));
    kp_ring_produce(k->ring, k->staging, static_cast<uint32_t>(silence), nullptr);
    drift_control_prime(&k->control);
}

void resampled_sink(const Engine* e, EngineSink* k, const float* block, uint32_t n) {
    kp_resampler* r = k->resampler;
    kp_ring* ring = k->ring;
    DriftControl* d = &k->control;
    const uint64_t read = kp_load_u64(&ring->positions[1]);
    drift_control_note_motion(d, k->departures, read);
    burst_update(&k->departures, read);
    const uint32_t target = sink_drift_target(n, k->device_rate, e->sample_rate,
                                              burst_frames(k->departures), ring->capacity);
    const uint64_t per_tick = device_frames(n, k->device_rate, e->sample_rate);
    if (device_idle(*d, e, n, k->departures, k->device_rate)) {
        // Nobody reads the ring (no one records from the card): keep at
        // most the target there and only the filter's span in the FIFO, so
        // nothing piles up to be counted as lost or heard late.
        kp_resampler_push(r, block, n);
        const uint64_t used = kp_ring_used(ring);
        const uint32_t room = used < target ? static_cast<uint32_t>(target - used) : 0;
        kp_ring_produce(ring, k->staging, kp_resampler_pull(r, k->staging, room), nullptr);
        const uint32_t fill = kp_resampler_buffered(r);
        kp_resampler_discard(r, fill > kFilterSpan ? fill - kFilterSpan : 0);
        d->primed = 0;
        store_relaxed(k->delay_frames, 0.0); // no signal takes this path now
        return;
    }
    if (!d->primed || kp_ring_used(ring) == 0) {
        if (burst_frames(k->departures) == 0) {
            // The device's burst, which the target must cover, is known
            // only once it has taken from the ring; until then it gets
            // silence from the empty ring.
            return;
        }
        prime_sink(k, target, per_tick);
    }
    const uint32_t room_in_fifo = kp_resampler_avail(r);
    if (n > room_in_fifo) {
        // The ring has been full for a while: the FIFO now overwrites its
        // oldest frames. Count them rather than lose them unseen.
        store_relaxed(k->dropped, load_relaxed(k->dropped) + (n - room_in_fifo));
    }
    kp_resampler_push(r, block, n);
    uint64_t room = kp_ring_avail(ring);
    room = room < engine_max_frames ? room : engine_max_frames;
    const uint32_t produced = kp_resampler_pull(r, k->staging, static_cast<uint32_t>(room));
    kp_ring_produce(ring, k->staging, produced, nullptr);
    // What the device has taken since its last cycle, as its stamp tells,
    // no longer waits (see resampled_source).
    const uint64_t now_read = kp_load_u64(&ring->positions[1]);
    const uint64_t used = kp_load_u64(&ring->positions[0]) - now_read;
    double lead = kp_ring_reader_lead(ring, now_read, e->tick_time_ns, k->device_rate,
                                      lead_limit(k->departures, n, k->device_rate, e->sample_rate));
    lead = lead < static_cast<double>(used) ? lead : static_cast<double>(used);
    steer(r, d, used, -lead, k->device_rate, tick_seconds(e, n));
    store_relaxed(k->delay_frames, drift_control_waiting(*d));
}

void process_sink(Engine* e, RmsQueue* q, int i, uint32_t n, int source_count) {
    EngineSink* k = &e->sinks[i];
    // partners: the control thread's releases of the flag and the activity
    if (!load_acquire(k->active) || load_acquire(k->activity) <= 0) {
        store_relaxed(e->sink_peak[i], 0.0f);
        store_relaxed(e->sink_rms[i], 0.0f);
        return;
    }
    const uint32_t ch = k->channels;
    mix_sink(e, k, n, source_count);
    meter_record(q, k->mix, n, ch, &e->sink_peak[i], &e->sink_rms[i], &e->sink_clip[i],
                 k->channel_peak, k->channel_rms, k->channel_clip);
    const float* out = k->mix;
    if (k->delay.buffer) {
        delay_line_process(&k->delay, k->mix, k->delay_output, n);
        out = k->delay_output;
    }
    if (k->resampler) {
        resampled_sink(e, k, out, n);
    } else {
        kp_ring_produce(k->ring, out, n, nullptr);
    }
    const uint64_t used = kp_ring_used(k->ring);
    if (used > load_relaxed(k->highest_fill)) {
        store_relaxed(k->highest_fill, used);
    }
}

// Copies n frames between a linear block and the delay buffer at frame
// position pos (mod 16384), in at most two runs.
void delay_copy_in(DelayLine* d, uint64_t pos, const float* in, uint32_t n) {
    const uint32_t ch = d->channels;
    const uint32_t start = static_cast<uint32_t>(pos % d->buffer_frames);
    const uint32_t first = n < d->buffer_frames - start ? n : d->buffer_frames - start;
    std::memcpy(d->buffer + static_cast<size_t>(start) * ch, in,
                static_cast<size_t>(first) * ch * sizeof(float));
    std::memcpy(d->buffer, in + static_cast<size_t>(first) * ch,
                static_cast<size_t>(n - first) * ch * sizeof(float));
}

void delay_copy_out(const DelayLine* d, uint64_t pos, float* out, uint32_t n) {
    const uint32_t ch = d->channels;
    const uint32_t start = static_cast<uint32_t>(pos % d->buffer_frames);
    const uint32_t first = n < d->buffer_frames - start ? n : d->buffer_frames - start;
    std::memcpy(out, d->buffer + static_cast<size_t>(start) * ch,
                static_cast<size_t>(first) * ch * sizeof(float));
    std::memcpy(out + static_cast<size_t>(first) * ch, d->buffer,
                static_cast<size_t>(n - first) * ch * sizeof(float));
}

} // namespace

// The source's level is measured after the pull: it must carry the next
// pull (a tick's worth) when the device's next burst comes late, and a
// device whose burst is larger than a tick delivers only every few ticks.
// The level plus the next tick's intake must fit the FIFO.
uint32_t source_drift_target(uint32_t n, uint32_t device_rate, uint32_t engine_rate,
                             uint32_t burst) {
    const uint64_t per_tick = device_frames(n, device_rate, engine_rate);
    const uint64_t reserve = per_tick + kFilterSpan;
    const uint64_t limit = kResamplerFifoFrames > reserve ? kResamplerFifoFrames - reserve : 0;
    const uint64_t cover = burst > per_tick ? burst : per_tick;
    return drift_target(n, device_rate, engine_rate, cover, burst, limit);
}

// The sink's level is measured after producing, when the ring is fullest:
// until the next tick the device takes a tick's worth, and a burst more
// when its burst falls just before that tick.
uint32_t sink_drift_target(uint32_t n, uint32_t device_rate, uint32_t engine_rate, uint32_t burst,
                           uint32_t ring_capacity) {
    const uint64_t limit = ring_capacity > kFilterSpan ? ring_capacity - kFilterSpan : 0;
    const uint64_t cover = burst + device_frames(n, device_rate, engine_rate);
    return drift_target(n, device_rate, engine_rate, cover, burst, limit);
}

void delay_line_process(DelayLine* d, const float* in, float* out, uint32_t n) {
    if (!d->buffer || d->delay == 0) {
        if (in != out) {
            std::memcpy(out, in, static_cast<size_t>(n) * d->channels * sizeof(float));
        }
        return;
    }
    // The block goes in first, so a lag below n reads only frames written.
    const uint64_t dly = d->delay;
    const uint64_t w = d->written;
    delay_copy_in(d, w, in, n);
    d->written = w + n;
    // Frames whose time has not come yet are silence; the rest leave exactly
    // dly frames after they entered. (Blanking the whole block while
    // w < dly would drop the first dly mod n input frames for good.)
    const uint64_t silent = w >= dly ? 0 : (dly - w < n ? dly - w : n);
    const size_t ch = d->channels;
    std::memset(out, 0, static_cast<size_t>(silent) * ch * sizeof(float));
    if (silent < n) {
        delay_copy_out(d, w + silent - dly, out + silent * ch, n - static_cast<uint32_t>(silent));
    }
}

namespace {

// The sum must stay one chain in sample order; the peak does not depend on
// the order, so it is taken apart from the sum.
KP_INLINE float sum_of_squares(const float* block, size_t count) {
    float sum = 0.0f;
    for (size_t i = 0; i < count; ++i) {
        sum = std::fma(block[i], block[i], sum);
    }
    return sum;
}

KP_INLINE float peak_of(const float* block, size_t count) {
    float p = 0.0f;
    for (size_t i = 0; i < count; ++i) {
        const float a = std::fabs(block[i]);
        p = a > p ? a : p; // a sample replaces the peak only when larger
    }
    return p;
}

KP_INLINE float finish_rms(float sum, size_t count) {
    return count == 0 ? 0.0f : std::sqrt(sum / static_cast<float>(count));
}

KP_FMA_TARGET float peak_fma(const float* block, size_t count) {
    size_t i = 0;
    float p = 0.0f;
#if defined(__x86_64__)
    const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    __m256 v = _mm256_setzero_ps();
    for (; i + 8 <= count; i += 8) {
        v = _mm256_max_ps(_mm256_and_ps(_mm256_loadu_ps(block + i), abs_mask), v);
    }
    float lanes[8];
    _mm256_storeu_ps(lanes, v);
    for (float lane : lanes) {
        p = lane > p ? lane : p;
    }
#endif
    const float rest = peak_of(block + i, count - i);
    return rest > p ? rest : p;
}

KP_FMA_TARGET void compute_meter_fma(const float* block, uint32_t n, uint32_t channels, float* peak,
                                     float* rms) {
    const size_t count = static_cast<size_t>(n) * channels;
    *peak = peak_fma(block, count);
    *rms = finish_rms(sum_of_squares(block, count), count);
}

// A chains advance `step` samples, their sums held in registers (A is a
// constant, so the compiler keeps the arrays out of memory; a runtime count
// would leave every sum on the stack and each step waiting on a store).
template <int A> KP_INLINE void advance_chains(const float** p, float* sum, size_t step) {
    const float* q[A];
    float s[A];
    for (int j = 0; j < A; ++j) {
        q[j] = p[j];
        s[j] = sum[j];
    }
    for (size_t i = 0; i < step; ++i) {
#pragma GCC unroll 8
        for (int j = 0; j < A; ++j) {
            s[j] = std::fma(q[j][i], q[j][i], s[j]);
        }
    }
    for (int j = 0; j < A; ++j) {
        sum[j] = s[j];
    }
}

KP_INLINE void advance_chains(int active, const float** p, float* sum, size_t step) {
    switch (active) {
    case 8:
        advance_chains<8>(p, sum, step);
        break;
    case 7:
        advance_chains<7>(p, sum, step);
        break;
    case 6:
        advance_chains<6>(p, sum, step);
        break;
    case 5:
        advance_chains<5>(p, sum, step);
        break;
    case 4:
        advance_chains<4>(p, sum, step);
        break;
    case 3:
        advance_chains<3>(p, sum, step);
        break;
    case 2:
        advance_chains<2>(p, sum, step);
        break;
    default:
        advance_chains<1>(p, sum, step);
        break;
    }
}

// Up to eight chains side by side: all advance together over the shortest
// remaining length; a finished chain hands its place to the next job, so
// that the shorter chains run alongside the longest ones.
template <bool kFma> KP_INLINE void run_chains(RmsJob* jobs, int count) {
    constexpr int kLanes = 8;
    const float* p[kLanes];
    size_t left[kLanes];
    float sum[kLanes];
    RmsJob* job[kLanes];
    int next = 0;
    int active = 0;
    auto start = [&](int j) {
        job[j] = &jobs[next];
        p[j] = jobs[next].block;
        left[j] = jobs[next].count;
        sum[j] = 0.0f;
        ++next;
    };
    while (active < kLanes && next < count) {
        start(active++);
    }
    while (active > 0) {
        size_t step = left[0];
        for (int j = 1; j < active; ++j) {
            step = left[j] < step ? left[j] : step;
        }
        advance_chains(active, p, sum, step);
        for (int j = 0; j < active;) {
            p[j] += step;
            left[j] -= step;
            if (left[j] != 0) {
                ++j;
                continue;
            }
            store_relaxed(*job[j]->out, finish_rms(sum[j], job[j]->count));
            if (next < count) {
                start(j++); // an empty job finishes at the next pass, with a step of 0
                continue;
            }
            --active;
            p[j] = p[active];
            left[j] = left[active];
            sum[j] = sum[active];
            job[j] = job[active];
        }
    }
}

KP_FMA_TARGET void run_chains_fma(RmsJob* jobs, int count) {
    run_chains<true>(jobs, count);
}

void run_chains_plain(RmsJob* jobs, int count) {
    run_chains<false>(jobs, count);
}

void compute_meter_plain(const float* block, uint32_t n, uint32_t channels, float* peak,
                         float* rms) {
    const size_t count = static_cast<size_t>(n) * channels;
    *peak = peak_of(block, count);
    *rms = finish_rms(sum_of_squares(block, count), count);
}

KP_INLINE float channel_rms_body(const float* block, uint32_t n, uint32_t channels,
                                 uint32_t channel) {
    float sum = 0.0f;
    for (uint32_t l = 0; l < n; ++l) {
        const float x = block[static_cast<size_t>(l) * channels + channel];
        sum = std::fma(x, x, sum);
    }
    return std::sqrt(sum / static_cast<float>(n));
}

KP_FMA_TARGET float channel_rms_fma(const float* block, uint32_t n, uint32_t channels,
                                    uint32_t channel) {
    return channel_rms_body(block, n, channels, channel);
}

float channel_rms_plain(const float* block, uint32_t n, uint32_t channels, uint32_t channel) {
    return channel_rms_body(block, n, channels, channel);
}

} // namespace

namespace {

float whole_peak(const float* block, size_t count) {
    return g_has_fma ? peak_fma(block, count) : peak_of(block, count);
}

void run_rms_jobs(RmsQueue* q) {
    // Longest first, so that the chains of a group are of similar length.
    for (int i = 1; i < q->size; ++i) {
        const RmsJob job = q->jobs[i];
        int j = i;
        for (; j > 0 && q->jobs[j - 1].count < job.count; --j) {
            q->jobs[j] = q->jobs[j - 1];
        }
        q->jobs[j] = job;
    }
    if (g_has_fma) {
        run_chains_fma(q->jobs, q->size);
    } else {
        run_chains_plain(q->jobs, q->size);
    }
}

} // namespace

void compute_meter(const float* block, uint32_t n, uint32_t channels, float* peak, float* rms) {
    if (g_has_fma) {
        compute_meter_fma(block, n, channels, peak, rms);
    } else {
        compute_meter_plain(block, n, channels, peak, rms);
    }
}

float channel_peak(const float* block, uint32_t n, uint32_t channels, uint32_t channel) {
    float p = 0.0f;
    for (uint32_t l = 0; l < n; ++l) {
        const float a = std::fabs(block[static_cast<size_t>(l) * channels + channel]);
        if (a > p) {
            p = a;
        }
    }
    return p;
}

float channel_rms(const float* block, uint32_t n, uint32_t channels, uint32_t channel) {
    if (n == 0) {
        return 0.0f;
    }
    return g_has_fma ? channel_rms_fma(block, n, channels, channel)
                     : channel_rms_plain(block, n, channels, channel);
}

namespace {

#if defined(__x86_64__)
// V vectors of eight channels from channel c on, side by side: their sums are
// independent chains, so they overlap instead of waiting on each other.
template <int V>
KP_FMA_TARGET KP_INLINE void channel_vectors(const float* block, uint32_t n, uint32_t stride,
                                             uint32_t c, float* peaks, float* rms) {
    const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    __m256 p[V];
    __m256 sum[V];
    for (int v = 0; v < V; ++v) {
        p[v] = _mm256_setzero_ps();
        sum[v] = _mm256_setzero_ps();
    }
    for (uint32_t l = 0; l < n; ++l) {
        const float* frame = block + static_cast<size_t>(l) * stride + c;
        for (int v = 0; v < V; ++v) {
            const __m256 x = _mm256_loadu_ps(frame + 8 * v);
            p[v] = _mm256_max_ps(_mm256_and_ps(x, abs_mask), p[v]); // replaces only when larger
            sum[v] = _mm256_fmadd_ps(x, x, sum[v]);
        }
    }
    const __m256 frames = _mm256_set1_ps(static_cast<float>(n));
    for (int v = 0; v < V; ++v) {
        _mm256_storeu_ps(peaks + c + 8 * v, p[v]);
        _mm256_storeu_ps(rms + c + 8 * v, _mm256_sqrt_ps(_mm256_div_ps(sum[v], frames)));
    }
}

// The last 1..7 channels from channel c on, one per lane of a masked vector:
// the lanes past the block are neither read nor stored.
KP_FMA_TARGET KP_INLINE void channel_tail(const float* block, uint32_t n, uint32_t stride,
                                          uint32_t c, uint32_t count, float* peaks, float* rms) {
    const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    const __m256i lanes = _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(count)),
                                             _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    __m256 p = _mm256_setzero_ps();
    __m256 sum = _mm256_setzero_ps();
    for (uint32_t l = 0; l < n; ++l) {
        const __m256 x = _mm256_maskload_ps(block + static_cast<size_t>(l) * stride + c, lanes);
        p = _mm256_max_ps(_mm256_and_ps(x, abs_mask), p); // replaces only when larger
        sum = _mm256_fmadd_ps(x, x, sum);
    }
    const __m256 r = _mm256_sqrt_ps(_mm256_div_ps(sum, _mm256_set1_ps(static_cast<float>(n))));
    _mm256_maskstore_ps(peaks + c, lanes, p);
    _mm256_maskstore_ps(rms + c, lanes, r);
}
#endif

// Every channel's sum keeps its own order (frame after frame), so working
// on eight channels per vector gives exactly the per-channel results.
KP_FMA_TARGET void channel_meters_fma(const float* block, uint32_t n, uint32_t stride,
                                      uint32_t width, float* peaks, float* rms) {
    uint32_t c = 0;
#if defined(__x86_64__)
    for (; c + 32 <= width; c += 32) {
        channel_vectors<4>(block, n, stride, c, peaks, rms);
    }
    if (c + 16 <= width) {
        channel_vectors<2>(block, n, stride, c, peaks, rms);
        c += 16;
    }
    for (; c + 8 <= width; c += 8) {
        channel_vectors<1>(block, n, stride, c, peaks, rms);
    }
    if (c < width) {
        channel_tail(block, n, stride, c, width - c, peaks, rms);
        c = width;
    }
#endif
    for (; c < width; ++c) {
        peaks[c] = channel_peak(block, n, stride, c);
        rms[c] = channel_rms_body(block, n, stride, c);
    }
}

} // namespace

void channel_meters(const float* block, uint32_t n, uint32_t stride, uint32_t width, float* peaks,
                    float* rms) {
    if (n == 0) {
        for (uint32_t c = 0; c < width; ++c) {
            peaks[c] = 0.0f;
            rms[c] = 0.0f;
        }
        return;
    }
    if (g_has_fma) {
        channel_meters_fma(block, n, stride, width, peaks, rms);
        return;
    }
    for (uint32_t c = 0; c < width; ++c) {
        peaks[c] = channel_peak(block, n, stride, c);
        rms[c] = channel_rms(block, n, stride, c);
    }
}

void process_tick(Engine* e, uint32_t n) {
    // Odd while the tick runs; sequentially consistent so that the retire
    // handshake (engine_wait_tick_end) sees either this tick or none of it.
    std::atomic_ref<uint64_t>(e->tick_sequence).fetch_add(1, std::memory_order_seq_cst);
    const int sources = load_acquire(e->source_count); // partner: the add calls' release
    const int sinks = load_acquire(e->sink_count);
    RmsQueue rms;
    for (int i = 0; i < sources; ++i) {
        process_source(e, &rms, i, n);
    }
    for (int i = 0; i < sinks; ++i) {
        process_sink(e, &rms, i, n, sources);
    }
    run_rms_jobs(&rms);
    std::atomic_ref<uint64_t>(e->tick_sequence).fetch_add(1, std::memory_order_release);
}

void engine_process(Engine* e, uint32_t frames) {
    engine_process_at(e, frames, 0);
}

void engine_process_at(Engine* e, uint32_t frames, uint64_t host_time_ns) {
    if (!e) {
        return;
    }
    e->tick_time_ns = host_time_ns;
    process_tick(e, frames < engine_max_frames ? frames : engine_max_frames);
}

void* engine_thread_main(void* engine) {
    auto* e = static_cast<Engine*>(engine);
    mach_timebase_info_data_t base{};
    mach_timebase_info(&base);
    const auto period_ns = static_cast<uint64_t>(static_cast<double>(e->tick) * 1e9 /
                                                 static_cast<double>(e->sample_rate));
    const uint64_t period = period_ns * base.denom / base.numer;
    thread_time_constraint_policy_data_t policy{};
    policy.period = static_cast<uint32_t>(period);
    policy.computation = static_cast<uint32_t>(period / 2);
    policy.constraint = static_cast<uint32_t>(period * 3 / 4);
    policy.preemptible = 1;
    thread_policy_set_time_constraint(&policy); // best effort
    uint64_t next = mach_absolute_time();
    while (load_acquire(e->running)) { // partner: engine_stop's release
        // The tick's time is its place in the schedule, not when it woke.
        e->tick_time_ns = next * base.numer / base.denom;
        process_tick(e, e->tick);
        // Absolute schedule: a late tick is not re-anchored, the following
        // ones run back to back until the schedule is met again.
        next += period;
        mach_wait_until(next);
    }
    return nullptr;
}
