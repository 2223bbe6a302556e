// Engine lifecycle and records: creation, the add, update, rate, delay and
// detach calls, and the engine thread's start and stop.
#include "engine_internal.h"

#include <cstdio>
#include <cstring>
#include <thread>

namespace {

// Storage behind g_empty_ring: two index words and four samples, which is two channels times two
// frames. It is static, so a detached record points at memory that lasts as long as the program.
uint64_t g_empty_ring_idx[2];
float g_empty_ring_data[4];

// The acquire pairs with the release in add_source, so an index below the count names a record
// that was completely filled in. The count only grows, so an index that passed once stays valid
// until the engine is destroyed. Inactive and detached records pass too; callers check for those
// themselves.
bool valid_source(const Engine* e, int index) {
    return e && index >= 0 && index < load_acquire(e->source_count);
}

bool valid_sink(const Engine* e, int index) {
    return e && index >= 0 && index < load_acquire(e->sink_count);
}

// Cuts the name to 63 characters plus the terminator. Only a null name takes the fallback; an
// empty one is stored as it is.
void store_name(char* field, const char* name, const char* fallback) {
    std::snprintf(field, kNameSize, "%s", name ? name : fallback);
}

// Turns the line off and frees both of its buffers. It also works on a line that was never set,
// since deleting null does nothing, and set_delay relies on that when only one of the two
// allocations succeeded.
void free_delay(DelayLine* d, float** side_block) {
    free_array(d->buffer);
    free_array(*side_block);
    d->delay = 0;
    d->written = 0;
}

// Leaves both pointers null, so it serves to clear a half-made pair in make_resampler as well as
// to drop a working one.
void free_resampling(kp_resampler** resampler, float** staging) {
    kp_resampler_destroy(*resampler);
    *resampler = nullptr;
    free_array(*staging);
}

// Returns true when a resampler and its staging buffer were made.
bool make_resampler(uint32_t in_rate, uint32_t out_rate, uint32_t channels, uint32_t staging_frames,
                    kp_resampler** resampler, float** staging) {
    *resampler = kp_resampler_create(in_rate, out_rate, channels, kResamplerFifoFrames);
    const size_t samples = static_cast<size_t>(staging_frames) * channels;
    *staging = *resampler ? alloc_zeroed<float>(samples) : nullptr;
    // The two are only useful together: if either is missing the other is freed, and no record
    // ends up with a resampler that has nowhere to stage its samples.
    if (!*resampler || !*staging) {
        free_resampling(resampler, staging);
        return false;
    }
    touch_pages(*staging, samples * sizeof(float));
    return true;
}

// Compares the address, not the contents, so a caller's ring that merely holds no data is not
// taken for a detached one.
bool is_detached(const kp_ring* ring) {
    return ring == &g_empty_ring;
}

// Rebuilds the rate conversion from nothing and forgets all that was measured about the old
// device. With an engine at 48000, a device at 44100 gets a resampler, one at 48000 gets it only
// with force, and a rate of 0 (the engine's own) gets none even with force. The old resampler is
// destroyed here, so no tick may be using the record.
void apply_source_rate(Engine* e, EngineSource* s, uint32_t device_rate, int force) {
    if (s->generator) {
        return;
    }
    free_resampling(&s->resampler, &s->staging);
    // Stays 0 unless the pair below is made, so a nonzero count implies that staging exists.
    s->staging_frames = 0;
    s->device_rate = device_rate;
    s->arrivals = BurstMeter{};
    s->control = DriftControl{};
    store_relaxed(s->delay_frames, 0.0);
    store_relaxed(s->fifo_level, 0u);
    // 1.0 is the neutral factor: no correction on top of the nominal rate ratio.
    store_relaxed(s->drift_factor, 1.0);
    if (device_rate != 0 && (force || device_rate != e->sample_rate)) {
        // As large as the ring, so that staging can take everything the ring holds at once.
        const uint32_t frames = s->ring ? s->ring->capacity : engine_max_frames;
        if (make_resampler(device_rate, e->sample_rate, s->channels, frames, &s->resampler,
                           &s->staging)) {
            s->staging_frames = frames;
        }
    }
}

// The sink's counterpart of apply_source_rate. The conversion runs the other way, from the
// engine's rate to the device's, and staging is sized by the largest tick rather than by the ring.
void apply_sink_rate(Engine* e, EngineSink* k, uint32_t device_rate, int force) {
    free_resampling(&k->resampler, &k->staging);
    k->device_rate = device_rate;
    k->departures = BurstMeter{};
    k->control = DriftControl{};
    store_relaxed(k->delay_frames, 0.0);
    if (device_rate != 0 && (force || device_rate != e->sample_rate)) {
        make_resampler(e->sample_rate, device_rate, k->channels, engine_max_frames, &k->resampler,
                       &k->staging);
    }
}

// A delay shorter than a tick is kept as asked: the line takes a block in
// before it gives one out, so any lag is exact. (Raising it to the tick would
// make a latency-aligned member end late by the difference.)
uint32_t clamp_delay(uint32_t frames) {
    return frames > engine_max_delay ? engine_max_delay : frames;
}

// Sets, changes or, with 0, removes a delay. Existing buffers are reused without comparing channel
// counts, so whoever changes a record's channels must call free_delay first, as both update
// functions do.
void set_delay(DelayLine* d, float** side_block, uint32_t channels, uint32_t frames) {
    frames = clamp_delay(frames);
    if (frames == 0) {
        free_delay(d, side_block);
        return;
    }
    if (!d->buffer) {
        d->buffer = alloc_zeroed<float>(static_cast<size_t>(channels) * kDelayBufferFrames);
        d->channels = channels;
        d->buffer_frames = kDelayBufferFrames;
    }
    if (!*side_block) {
        *side_block = alloc_zeroed<float>(static_cast<size_t>(channels) * engine_max_frames);
    }
    // A line with only one of its two buffers is unusable, so a failed allocation switches the
    // delay off altogether.
    if (!d->buffer || !*side_block) {
        free_delay(d, side_block);
        return;
    }
    d->delay = frames;
    // The count runs from the moment the delay was set, so a changed delay starts over and does
    // not count what the buffer held under the old one.
    d->written = 0;
}

// Frees only what alloc_source_buffers made. The resampler and the delay have their own release
// functions, and their lifetimes differ: a new rate or delay leaves these buffers alone.
void free_source_buffers(EngineSource* s) {
    free_array(s->block);
    free_array(s->channel_peak);
    free_array(s->channel_rms);
    free_array(s->channel_clip);
}

// Allocates the block and the three channel arrays; false (all freed) on failure.
bool alloc_source_buffers(EngineSource* s, uint32_t channels) {
    const size_t samples = static_cast<size_t>(channels) * engine_max_frames;
    s->block = alloc_zeroed<float>(samples);
    s->channel_peak = alloc_zeroed<float>(channels);
    s->channel_rms = alloc_zeroed<float>(channels);
    s->channel_clip = alloc_zeroed<uint8_t>(channels);
    if (!s->block || !s->channel_peak || !s->channel_rms || !s->channel_clip) {
        free_source_buffers(s);
        return false;
    }
    touch_pages(s->block, samples * sizeof(float));
    return true;
}

// Buffers of a sink for one channel count, allocated apart from the record so
// that an update can fail without losing the old ones.
struct SinkArrays {
    int32_t* input_source = nullptr;
    int32_t* input_channel = nullptr;
    float* input_gain = nullptr;
    int32_t* input_count = nullptr;
    float* mix = nullptr;
    float* channel_peak = nullptr;
    float* channel_rms = nullptr;
    uint8_t* channel_clip = nullptr;

    // Works on a partly filled set, because unset members are null. It nulls only this copy of the
    // pointers: after SinkArrays::of(k).release() the record still holds the freed addresses until
    // install overwrites them or the record itself goes.
    void release() {
        free_array(input_source);
        free_array(input_channel);
        free_array(input_gain);
        free_array(input_count);
        free_array(mix);
        free_array(channel_peak);
        free_array(channel_rms);
        free_array(channel_clip);
    }

    // All or nothing. For two channels this makes 2 x 128 = 256 input slots and a mix of 2 x 4096
    // = 8192 samples.
    bool allocate(uint32_t channels) {
        const size_t slots = static_cast<size_t>(channels) * engine_max_inputs;
        const size_t samples = static_cast<size_t>(channels) * engine_max_frames;
        input_source = alloc_zeroed<int32_t>(slots);
        input_channel = alloc_zeroed<int32_t>(slots);
        input_gain = alloc_zeroed<float>(slots);
        input_count = alloc_zeroed<int32_t>(channels);
        mix = alloc_zeroed<float>(samples);
        channel_peak = alloc_zeroed<float>(channels);
        channel_rms = alloc_zeroed<float>(channels);
        channel_clip = alloc_zeroed<uint8_t>(channels);
        if (!input_source || !input_channel || !input_gain || !input_count || !mix ||
            !channel_peak || !channel_rms || !channel_clip) {
            release();
            return false;
        }
        // Zeroed memory would not do for an empty slot, since 0 is a valid source and channel
        // index; -1 marks it as free.
        for (size_t i = 0; i < slots; ++i) {
            input_source[i] = -1;
            input_channel[i] = -1;
            input_gain[i] = 1.0f;
        }
        touch_pages(mix, samples * sizeof(float));
        return true;
    }

    // Passes ownership to the record. Nothing is freed here, so arrays the record already has must
    // be released first. The struct has no destructor, so letting the local copy go out of scope
    // afterwards frees nothing.
    void install(EngineSink* k) const {
        k->input_source = input_source;
        k->input_channel = input_channel;
        k->input_gain = input_gain;
        k->input_count = input_count;
        k->mix = mix;
        k->channel_peak = channel_peak;
        k->channel_rms = channel_rms;
        k->channel_clip = channel_clip;
    }

    // Copies the pointers only; the record keeps its own, and both name the same memory.
    static SinkArrays of(EngineSink* k) {
        SinkArrays a;
        a.input_source = k->input_source;
        a.input_channel = k->input_channel;
        a.input_gain = k->input_gain;
        a.input_count = k->input_count;
        a.mix = k->mix;
        a.channel_peak = k->channel_peak;
        a.channel_rms = k->channel_rms;
        a.channel_clip = k->channel_clip;
        return a;
    }
};

void reset_source_meters(Engine* e, int index) {
    store_relaxed(e->source_peak[index], 0.0f);
    store_relaxed(e->source_rms[index], 0.0f);
    store_relaxed(e->source_clip[index], uint8_t{0});
}

void reset_sink_meters(Engine* e, int index) {
    store_relaxed(e->sink_peak[index], 0.0f);
    store_relaxed(e->sink_rms[index], 0.0f);
    store_relaxed(e->sink_clip[index], uint8_t{0});
}

void generator_defaults(GeneratorState* g) {
    g->waveform = engine_wave_pink;
    g->gain = 0.1259f;
    g->frequency = 1000.0f;
    g->phase = 0.0;
    // Gives each of the 64 noise states its own seed. The sum wraps modulo 2^32, and the odd
    // multiplier keeps the seeds distinct: k = 0 gives 0x12345678, k = 1 gives 0xB06BD031.
    for (uint32_t k = 0; k < 64; ++k) {
        g->noise[k] = 0x12345678u + k * 0x9E3779B9u;
    }
    std::memset(g->pink, 0, sizeof g->pink);
}

// Fills the slot just past the last record and publishes it by raising the count as the very last
// step. A failure returns before that, so the slot stays invisible and the next add reuses it. Two
// adds must not run at once, as both would pick the same index.
int add_source(Engine* e, const char* name, kp_ring* ring, bool generator, uint32_t channels,
               uint32_t device_rate, int force) {
    const int index = load_acquire(e->source_count);
    if (index < 0 || index >= e->source_capacity) {
        return -1;
    }
    EngineSource* s = &e->sources[index];
    // The record is not yet published: the tick never looks at it.
    std::memset(static_cast<void*>(s), 0, sizeof *s);
    store_name(s->name, name, "source");
    s->ring = ring;
    s->generator = generator ? 1 : 0;
    s->active = 1;
    s->fresh = 1;
    s->channels = channels;
    if (!alloc_source_buffers(s, channels)) {
        return -1;
    }
    generator_defaults(&s->gen);
    // Needs generator, ring and channels set already: it returns early for a generator and sizes
    // staging from the other two.
    apply_source_rate(e, s, device_rate, force);
    reset_source_meters(e, index);
    store_release(e->source_count, index + 1); // partner: the tick's acquire of the count
    return index;
}

} // namespace

// Placeholder for a record whose real ring was taken away. It has two channels, so a two-channel
// sink would match it by channel count; activation therefore tests for it by address.
kp_ring g_empty_ring = {g_empty_ring_idx, g_empty_ring_data, 2, 2};

// Reads each byte and writes it back, so the contents stay as they were; volatile keeps the
// compiler from dropping the apparently useless store. For 10000 bytes it touches offsets 0, 4096
// and 8192.
void touch_pages(void* p, size_t bytes) {
    auto* b = static_cast<volatile unsigned char*>(p);
    for (size_t i = 0; i < bytes; i += kPageBytes) {
        b[i] = b[i];
    }
}

// A rate of 0 becomes 48000 and a tick of 0 becomes 512. A tick above engine_max_frames is lowered
// to it, because the blocks and mixes are allocated for that many frames.
Engine* engine_create(uint32_t rate, uint32_t tick) {
    auto* e = new (std::nothrow) Engine{};
    if (!e) {
        return nullptr;
    }
    e->sample_rate = rate == 0 ? 48000 : rate;
    e->tick = tick == 0 ? 512 : (tick > engine_max_frames ? engine_max_frames : tick);
    // The record arrays get their full size here and never move, so a pointer to a record stays
    // good while others are added.
    e->sources = alloc_zeroed<EngineSource>(engine_max_records);
    e->sinks = alloc_zeroed<EngineSink>(engine_max_records);
    e->source_peak = alloc_zeroed<float>(engine_max_records);
    e->source_rms = alloc_zeroed<float>(engine_max_records);
    e->sink_peak = alloc_zeroed<float>(engine_max_records);
    e->sink_rms = alloc_zeroed<float>(engine_max_records);
    e->source_clip = alloc_zeroed<uint8_t>(engine_max_records);
    e->sink_clip = alloc_zeroed<uint8_t>(engine_max_records);
    e->source_capacity = engine_max_records;
    e->sink_capacity = engine_max_records;
    if (!e->sources || !e->sinks || !e->source_peak || !e->source_rms || !e->sink_peak ||
        !e->sink_rms || !e->source_clip || !e->sink_clip) {
        // The engine was value-initialised, so whatever was not allocated is null, the counts are
        // 0 and no thread is running; engine_destroy can take it at any stage.
        engine_destroy(e);
        return nullptr;
    }
    return e;
}

// Stops the thread first, since the tick works on the records freed below. The rings are not
// freed; they remain the caller's.
void engine_destroy(Engine* e) {
    if (!e) {
        return;
    }
    engine_stop(e);
    // Only published records are visited. A failed add has already freed its own buffers, so
    // nothing is left in the slots beyond the count.
    const int sources = e->sources ? load_acquire(e->source_count) : 0;
    for (int i = 0; i < sources; ++i) {
        EngineSource* s = &e->sources[i];
        free_source_buffers(s);
        free_resampling(&s->resampler, &s->staging);
        free_delay(&s->delay, &s->delay_input);
    }
    const int sinks = e->sinks ? load_acquire(e->sink_count) : 0;
    for (int i = 0; i < sinks; ++i) {
        EngineSink* k = &e->sinks[i];
        SinkArrays::of(k).release();
        free_resampling(&k->resampler, &k->staging);
        free_delay(&k->delay, &k->delay_output);
    }
    free_array(e->sources);
    free_array(e->sinks);
    free_array(e->source_peak);
    free_array(e->source_rms);
    free_array(e->sink_peak);
    free_array(e->sink_rms);
    free_array(e->source_clip);
    free_array(e->sink_clip);
    delete e;
}

// Returns 0 on success, and -1 for a null engine, one that is already running, or a thread that
// could not be created.
int engine_start(Engine* e) {
    if (!e || load_acquire(e->running) != 0) {
        return -1;
    }
    // Must come before the thread is created: a thread that found 0 in its loop would end at once.
    store_release(e->running, 1); // partner: the engine thread's acquire in its loop
    if (pthread_create(&e->thread, nullptr, engine_thread_main, e) != 0) {
        // Taken back so that engine_stop does not join a thread that was never made.
        store_release(e->running, 0);
        return -1;
    }
    return 0;
}

// Does nothing on an engine that is not running, so repeated calls do no harm. Otherwise it blocks
// until the engine thread has returned, and so must not be called from that thread.
void engine_stop(Engine* e) {
    if (!e || load_acquire(e->running) == 0) {
        return;
    }
    store_release(e->running, 0);
    pthread_join(e->thread, nullptr);
}

uint32_t engine_sample_rate(const Engine* e) {
    return e ? e->sample_rate : 0;
}

uint64_t engine_tick_sequence(const Engine* e) {
    return e ? load_acquire(e->tick_sequence) : 0;
}

// Call it after the store that takes a record away from the tick, and before changing or freeing
// what the tick used through it. Must not be called from within a tick, which would wait for
// itself.
void engine_wait_tick_end(const Engine* e) {
    if (!e) {
        return;
    }
    // A read-modify-write, not a load: it takes its place in the count's
    // modification order next to the tick's increment at its start. Either
    // the tick's increment came first (we see it odd and wait), or ours did,
    // and then the tick's increment reads ours and sees every store the
    // caller made before this call. A plain load could be satisfied before
    // the caller's release store of a flag became visible, so that a tick
    // starting just then still saw the record active.
    const uint64_t seen = std::atomic_ref<uint64_t>(const_cast<uint64_t&>(e->tick_sequence))
                              .fetch_add(0, std::memory_order_acq_rel);
    if ((seen & 1u) == 0) {
        return;
    }
    // Waits for a change, not for an even value. Having seen 7, it returns at 8, but also at 9 if
    // the next tick has already begun: that tick started after the caller's stores and need not be
    // waited for.
    while (load_acquire(e->tick_sequence) == seen) {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
}

// Rate 0 stands for the engine's own rate, so no resampler is made.
int engine_add_source(Engine* e, const char* name, kp_ring* ring) {
    return engine_add_source_with_rate(e, name, ring, 0, 0);
}

int engine_add_source_with_rate(Engine* e, const char* name, kp_ring* ring, uint32_t device_rate,
                                int force) {
    if (!e || !ring) {
        return -1;
    }
    return add_source(e, name, ring, false, ring->channels, device_rate, force);
}

// A generator has no ring and no device rate; its channel count comes from the caller and is
// therefore checked here.
int engine_add_generator(Engine* e, const char* name, int channels) {
    if (!e || channels < 1 || channels > engine_max_generator_channels) {
        return -1;
    }
    return add_source(e, name, nullptr, true, static_cast<uint32_t>(channels), 0, 0);
}

// Publishes a record the same way as add_source, with the count raised last. The cleared
// device_rate means the engine's rate; engine_set_sink_sample_rate adds a conversion later. The
// ring stays the caller's and must outlive its use here.
int engine_add_sink(Engine* e, const char* name, kp_ring* ring) {
    if (!e || !ring) {
        return -1;
    }
    const int index = load_acquire(e->sink_count);
    if (index < 0 || index >= e->sink_capacity) {
        return -1;
    }
    EngineSink* k = &e->sinks[index];
    std::memset(static_cast<void*>(k), 0, sizeof *k);
    store_name(k->name, name, "sink");
    k->ring = ring;
    k->channels = ring->channels;
    k->active = 1;
    SinkArrays arrays;
    // The arrays have already been freed at this point and the count is unchanged, so the slot is
    // free for the next add.
    if (!arrays.allocate(k->channels)) {
        return -1;
    }
    arrays.install(k);
    reset_sink_meters(e, index);
    store_release(e->sink_count, index + 1); // partner: the tick's acquire of the count
    return index;
}

// Activation can be refused without notice, and starts the record from silence with its drift
// measurements cleared. Deactivation only clears the flag and does not wait: a tick already under
// way may still use the ring, so call engine_wait_tick_end before freeing it.
void engine_set_source_active(Engine* e, int index, int flag) {
    if (!valid_source(e, index)) {
        return;
    }
    EngineSource* s = &e->sources[index];
    if (flag) {
        // A record without buffers (failed update) or without a ring of its
        // own (detached) would have the tick read what is not there.
        if (!s->block || s->channels == 0 ||
            (!s->generator && (!s->ring || is_detached(s->ring)))) {
            return;
        }
        if (load_relaxed(s->active)) {
            return; // already active: its block is the tick's
        }
        // A tick that saw the record active before it was deactivated may
        // still be writing its block; zero it only once that tick is over.
        engine_wait_tick_end(e);
        s->arrivals = BurstMeter{};
        s->control = DriftControl{};
        store_relaxed(s->delay_frames, 0.0);
        std::memset(s->block, 0,
                    static_cast<size_t>(s->channels) * engine_max_frames * sizeof(float));
        // Relaxed is enough, because the release store of active below makes it visible to a tick
        // that sees the flag raised.
        store_relaxed(s->fresh, 1);
    }
    store_release(s->active, flag ? 1 : 0); // partner: the tick's acquire of the flag
}

void engine_set_sink_active(Engine* e, int index, int flag) {
    if (!valid_sink(e, index)) {
        return;
    }
    EngineSink* k = &e->sinks[index];
    if (flag) {
        // A ring with another channel count than the mix would be written with frames of the wrong
        // width, so a mismatch refuses activation too.
        if (!k->mix || k->channels == 0 || !k->ring || is_detached(k->ring) ||
            k->ring->channels != k->channels) {
            return;
        }
        if (load_relaxed(k->active)) {
            return;
        }
        // As for a source: a tick that still saw the sink active may be writing the mix cleared
        // below.
        engine_wait_tick_end(e);
        k->departures = BurstMeter{};
        k->control = DriftControl{};
        store_relaxed(k->delay_frames, 0.0);
        std::memset(k->mix, 0,
                    static_cast<size_t>(k->channels) * engine_max_frames * sizeof(float));
        for (uint32_t c = 0; c < k->channels; ++c) {
            store_relaxed(k->channel_peak[c], 0.0f);
            store_relaxed(k->channel_rms[c], 0.0f);
        }
    }
    store_release(k->active, flag ? 1 : 0);
}

// Gives an existing record a new ring and activates it; a generator becomes a ring source. Buffers
// are freed and cleared without waiting for the tick, so the record must be inactive and the
// running tick over before the call. Invalid arguments leave the record untouched, while a failed
// allocation leaves it inactive.
int engine_update_source(Engine* e, int index, const char* name, kp_ring* ring,
                         uint32_t device_rate, int force) {
    if (!ring || !valid_source(e, index)) {
        return -1;
    }
    EngineSource* s = &e->sources[index];
    // With the same channel count the buffers and the delay survive. With another one the delay is
    // dropped and has to be set again.
    if (ring->channels != s->channels) {
        free_source_buffers(s);
        free_delay(&s->delay, &s->delay_input);
        s->channels = ring->channels;
        if (!alloc_source_buffers(s, s->channels)) {
            // Leave nothing that activation could find usable: no channels,
            // no resampler, and the placeholder ring instead of the old one.
            s->channels = 0;
            free_resampling(&s->resampler, &s->staging);
            s->ring = &g_empty_ring;
            store_release(s->active, 0);
            return -1;
        }
    }
    s->ring = ring;
    // Cleared before apply_source_rate, which would otherwise return early and leave a former
    // generator without its resampler.
    s->generator = 0;
    store_name(s->name, name, "source");
    apply_source_rate(e, s, device_rate, force);
    // Removes what the previous ring or generator left in the block, so it cannot be heard under
    // the new one.
    std::memset(s->block, 0, static_cast<size_t>(s->channels) * engine_max_frames * sizeof(float));
    store_relaxed(s->underrun, uint64_t{0});
    reset_source_meters(e, index);
    store_relaxed(s->fresh, 1);
    store_release(s->active, 1);
    return 0;
}

// The sink's counterpart of engine_update_source, with the same need for an inactive record. An
// unchanged channel count keeps the input slots and so the routing; a new count starts with all
// slots empty, and the routes must be made again.
int engine_update_sink(Engine* e, int index, const char* name, kp_ring* ring, uint32_t device_rate,
                       int force) {
    if (!ring || !valid_sink(e, index)) {
        return -1;
    }
    EngineSink* k = &e->sinks[index];
    if (ring->channels != k->channels) {
        // Done before the allocation is tried, so the delay is gone even when the update then
        // fails.
        free_delay(&k->delay, &k->delay_output);
        SinkArrays fresh;
        if (!fresh.allocate(ring->channels)) {
            // The old arrays stay, but the old ring may be freed by the
            // caller: detach so that the record cannot be activated on it.
            k->ring = &g_empty_ring;
            free_resampling(&k->resampler, &k->staging);
            store_release(k->active, 0);
            return -1;
        }
        // The old arrays go only now that the new ones exist. Release must precede install, which
        // overwrites the record's only pointers to them.
        SinkArrays::of(k).release();
        fresh.install(k);
        k->channels = ring->channels;
    }
    k->ring = ring;
    store_name(k->name, name, "sink");
    apply_sink_rate(e, k, device_rate, force);
    store_release(k->activity, 0);
    store_relaxed(k->highest_fill, uint64_t{0});
    store_relaxed(k->dropped, uint64_t{0});
    reset_sink_meters(e, index);
    store_release(k->active, 1);
    return 0;
}

void engine_rename_source(Engine* e, int index, const char* name) {
    if (valid_source(e, index)) {
        store_name(e->sources[index].name, name, "source");
    }
}

// Swaps only the pointer; active, resampler and buffers stay as they are. Once inactive, the
// record cannot be activated again until engine_update_source brings a new ring. Generators are
// skipped, as their ring is null by design.
void engine_detach_source_ring(Engine* e, int index) {
    if (valid_source(e, index) && !e->sources[index].generator) {
        e->sources[index].ring = &g_empty_ring;
    }
}

void engine_detach_sink_ring(Engine* e, int index) {
    if (valid_sink(e, index)) {
        e->sinks[index].ring = &g_empty_ring;
    }
}

// Replaces the resampler even when the rate is unchanged, so deactivate the record and wait for
// the tick's end first.
void engine_set_source_sample_rate(Engine* e, int index, uint32_t device_rate, int force) {
    if (valid_source(e, index)) {
        apply_source_rate(e, &e->sources[index], device_rate, force);
    }
}

void engine_set_sink_sample_rate(Engine* e, int index, uint32_t device_rate, int force) {
    if (valid_sink(e, index)) {
        apply_sink_rate(e, &e->sinks[index], device_rate, force);
    }
}

// The delay may free or restart buffers the tick works on, so the record should be out of the
// tick's reach. Generators are left without a delay.
void engine_set_source_delay(Engine* e, int index, uint32_t frames) {
    if (valid_source(e, index) && !e->sources[index].generator) {
        EngineSource* s = &e->sources[index];
        set_delay(&s->delay, &s->delay_input, s->channels, frames);
    }
}

void engine_set_sink_delay(Engine* e, int index, uint32_t frames) {
    if (valid_sink(e, index)) {
        EngineSink* k = &e->sinks[index];
        set_delay(&k->delay, &k->delay_output, k->channels, frames);
    }
}

// Forgets the signal history and drift state but keeps the resampler, rate, buffers and delay,
// unlike apply_source_rate, which builds the conversion anew. The ring's contents and the fresh
// flag are not touched.
void engine_reset_source(Engine* e, int index) {
    if (!valid_source(e, index)) {
        return;
    }
    EngineSource* s = &e->sources[index];
    kp_resampler_reset(s->resampler);
    s->arrivals = BurstMeter{};
    s->control = DriftControl{};
    store_relaxed(s->delay_frames, 0.0);
    store_relaxed(s->fifo_level, 0u);
    store_relaxed(s->drift_factor, 1.0);
    store_relaxed(s->underrun, uint64_t{0});
}
