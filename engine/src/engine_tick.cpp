// The tick: sources, then sinks, in one pass over n frames; the delay line,
// the meters and the engine thread that ticks on its own clock.
#include "engine_internal.h"
#include "kp_rt.h"

#include <cmath>
#include <cstring>

namespace {

constexpr double kDriftGain = 0.01;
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

// The level to aim at: two ticks' worth of device frames, raised to cover a
// device burst plus one tick plus the filter span (a device whose I/O buffer
// is larger than the tick moves a whole buffer at once), and limited to
// `limit` so that it can be reached at all.
uint32_t drift_target(uint32_t n, uint32_t device_rate, uint32_t engine_rate, uint32_t burst,
                      uint64_t limit) {
    const uint64_t base = 2ull * n * device_rate / engine_rate;
    uint64_t target = burst + device_frames(n, device_rate, engine_rate) + kFilterSpan;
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

void resampled_source(const Engine* e, EngineSource* s, uint32_t n) {
    kp_resampler* r = s->resampler;
    kp_ring* ring = s->ring;
    const uint32_t ch = s->channels;
    burst_update(&s->arrivals, kp_load_u64(&ring->positions[0]));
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
    const uint32_t produced = kp_resampler_pull(r, out, n);
    if (produced < n) {
        store_relaxed(s->underrun, load_relaxed(s->underrun) + (n - produced));
        hold_or_zero(out, produced, n, ch);
    }
    if (s->delay.buffer) {
        delay_line_process(&s->delay, s->delay_input, s->block, n);
    }
    if (got > 0) {
        kp_resampler_update_drift(r, kp_resampler_buffered(r), target, 1, kDriftGain);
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

void meter_record(const float* block, uint32_t n, uint32_t ch, float* peak, float* rms,
                  uint8_t* clip, float* ch_peak, float* ch_rms, uint8_t* ch_clip) {
    float p = 0.0f;
    float q = 0.0f;
    compute_meter(block, n, ch, &p, &q);
    store_relaxed(*peak, p);
    store_relaxed(*rms, q);
    if (p > 1.0f) {
        store_relaxed(*clip, uint8_t{1});
    }
    for (uint32_t c = 0; c < ch; ++c) {
        const float cp = channel_peak(block, n, ch, c);
        store_relaxed(ch_peak[c], cp);
        store_relaxed(ch_rms[c], channel_rms(block, n, ch, c));
        if (cp > 1.0f) {
            store_relaxed(ch_clip[c], uint8_t{1});
        }
    }
}

void process_source(Engine* e, int i, uint32_t n) {
    EngineSource* s = &e->sources[i];
    if (!load_acquire(s->active)) { // partner: the control thread's release of the flag
        store_relaxed(e->source_peak[i], 0.0f);
        store_relaxed(e->source_rms[i], 0.0f);
        return;
    }
    const uint32_t ch = s->channels;
    if (s->generator) {
        generate_source(s, n, ch, static_cast<double>(e->sample_rate));
    } else if (s->resampler) {
        resampled_source(e, s, n);
    } else {
        plain_source(s, n);
    }
    meter_record(s->block, n, ch, &e->source_peak[i], &e->source_rms[i], &e->source_clip[i],
                 s->channel_peak, s->channel_rms, s->channel_clip);
}

KP_INLINE void mix_input_body(float* mix, uint32_t ch, uint32_t c, const float* src, uint32_t sch,
                              uint32_t sc, float g, uint32_t n) {
    for (uint32_t l = 0; l < n; ++l) {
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

void mix_sink(const Engine* e, EngineSink* k, uint32_t n, int source_count) {
    const uint32_t ch = k->channels;
    for (uint32_t c = 0; c < ch; ++c) {
        for (uint32_t l = 0; l < n; ++l) {
            k->mix[static_cast<size_t>(l) * ch + c] = 0.0f;
        }
        const int count = load_acquire(k->input_count[c]); // partner: add_sink_input's release
        for (int j = 0; j < count && j < engine_max_inputs; ++j) {
            uint32_t sc = 0;
            float g = 0.0f;
            const EngineSource* src =
                read_slot(e, k, input_slot(static_cast<int>(c), j), source_count, &sc, &g);
            if (src) {
                mix_input(k->mix, ch, c, src->block, src->channels, sc, g, n);
            }
        }
    }
}

void resampled_sink(const Engine* e, EngineSink* k, const float* block, uint32_t n) {
    kp_resampler* r = k->resampler;
    kp_ring* ring = k->ring;
    burst_update(&k->departures, kp_load_u64(&ring->positions[1]));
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
    const uint32_t target = sink_drift_target(n, k->device_rate, e->sample_rate,
                                              burst_frames(k->departures), ring->capacity);
    kp_resampler_update_drift(r, static_cast<uint32_t>(kp_ring_used(ring)), target, 1, kDriftGain);
}

void process_sink(Engine* e, int i, uint32_t n, int source_count) {
    EngineSink* k = &e->sinks[i];
    // partners: the control thread's releases of the flag and the activity
    if (!load_acquire(k->active) || load_acquire(k->activity) <= 0) {
        store_relaxed(e->sink_peak[i], 0.0f);
        store_relaxed(e->sink_rms[i], 0.0f);
        return;
    }
    const uint32_t ch = k->channels;
    mix_sink(e, k, n, source_count);
    meter_record(k->mix, n, ch, &e->sink_peak[i], &e->sink_rms[i], &e->sink_clip[i],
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

// The source's level is measured after the pull, so the level plus the next
// tick's intake must fit the FIFO.
uint32_t source_drift_target(uint32_t n, uint32_t device_rate, uint32_t engine_rate,
                             uint32_t burst) {
    const uint64_t reserve = device_frames(n, device_rate, engine_rate) + kFilterSpan;
    const uint64_t limit = kResamplerFifoFrames > reserve ? kResamplerFifoFrames - reserve : 0;
    return drift_target(n, device_rate, engine_rate, burst, limit);
}

// The sink's level is measured after producing, when the ring is fullest.
uint32_t sink_drift_target(uint32_t n, uint32_t device_rate, uint32_t engine_rate, uint32_t burst,
                           uint32_t ring_capacity) {
    const uint64_t limit = ring_capacity > kFilterSpan ? ring_capacity - kFilterSpan : 0;
    return drift_target(n, device_rate, engine_rate, burst, limit);
}

void delay_line_process(DelayLine* d, const float* in, float* out, uint32_t n) {
    if (!d->buffer || d->delay == 0) {
        if (in != out) {
            std::memcpy(out, in, static_cast<size_t>(n) * d->channels * sizeof(float));
        }
        return;
    }
    const uint64_t dly = d->delay > n ? d->delay : n;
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

KP_INLINE void compute_meter_body(const float* block, uint32_t n, uint32_t channels, float* peak,
                                  float* rms) {
    const size_t count = static_cast<size_t>(n) * channels;
    float p = 0.0f;
    float sum = 0.0f;
    for (size_t i = 0; i < count; ++i) {
        const float a = std::fabs(block[i]);
        if (a > p) {
            p = a;
        }
        sum = std::fma(block[i], block[i], sum);
    }
    *peak = p;
    *rms = count == 0 ? 0.0f : std::sqrt(sum / static_cast<float>(count));
}

KP_FMA_TARGET void compute_meter_fma(const float* block, uint32_t n, uint32_t channels, float* peak,
                                     float* rms) {
    compute_meter_body(block, n, channels, peak, rms);
}

void compute_meter_plain(const float* block, uint32_t n, uint32_t channels, float* peak,
                         float* rms) {
    compute_meter_body(block, n, channels, peak, rms);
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

void process_tick(Engine* e, uint32_t n) {
    // Odd while the tick runs; sequentially consistent so that the retire
    // handshake (engine_wait_tick_end) sees either this tick or none of it.
    std::atomic_ref<uint64_t>(e->tick_sequence).fetch_add(1, std::memory_order_seq_cst);
    const int sources = load_acquire(e->source_count); // partner: the add calls' release
    const int sinks = load_acquire(e->sink_count);
    for (int i = 0; i < sources; ++i) {
        process_source(e, i, n);
    }
    for (int i = 0; i < sinks; ++i) {
        process_sink(e, i, n, sources);
    }
    std::atomic_ref<uint64_t>(e->tick_sequence).fetch_add(1, std::memory_order_release);
}

void engine_process(Engine* e, uint32_t frames) {
    if (!e) {
        return;
    }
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
        process_tick(e, e->tick);
        // Absolute schedule: a late tick is not re-anchored, the following
        // ones run back to back until the schedule is met again.
        next += period;
        mach_wait_until(next);
    }
    return nullptr;
}
