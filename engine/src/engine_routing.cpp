// Input slots, activity counts, and the meter, clip and diagnostic getters.
#include "engine_internal.h"

namespace {

const EngineSource* source_at(const Engine* e, int index) {
    if (!e || index < 0 || index >= load_acquire(e->source_count)) {
        return nullptr;
    }
    return &e->sources[index];
}

const EngineSink* sink_at(const Engine* e, int index) {
    if (!e || index < 0 || index >= load_acquire(e->sink_count)) {
        return nullptr;
    }
    return &e->sinks[index];
}

EngineSink* sink_channel(Engine* e, int sink, int channel) {
    auto* k = const_cast<EngineSink*>(sink_at(e, sink));
    if (!k || channel < 0 || static_cast<uint32_t>(channel) >= k->channels) {
        return nullptr;
    }
    return k;
}

const EngineSink* sink_channel(const Engine* e, int sink, int channel) {
    return sink_channel(const_cast<Engine*>(e), sink, channel);
}

float clamp_gain(float g) {
    return g < 0.0f ? 0.0f : (g > 1.0f ? 1.0f : g);
}

// Writes a slot so that the tick never pairs the new source with an old
// channel or gain: the source is invalidated first and stored last, with
// release (read_slot in the tick is the partner).
void write_slot(EngineSink* k, int slot, int source, int channel, float gain) {
    store_relaxed(k->input_source[slot], -1);
    store_release(k->input_channel[slot], channel);
    store_release(k->input_gain[slot], gain);
    store_release(k->input_source[slot], source);
}

void empty_slot(EngineSink* k, int slot) {
    store_release(k->input_source[slot], -1);
    store_release(k->input_channel[slot], -1);
    store_release(k->input_gain[slot], 1.0f);
}

int find_input(const EngineSink* k, int channel, int source, int source_channel) {
    const int count = load_relaxed(k->input_count[channel]);
    for (int j = 0; j < count; ++j) {
        const int slot = input_slot(channel, j);
        if (k->input_source[slot] == source && k->input_channel[slot] == source_channel) {
            return j;
        }
    }
    return -1;
}

} // namespace

void engine_clear_sink_channel(Engine* e, int sink, int channel) {
    EngineSink* k = sink_channel(e, sink, channel);
    if (!k) {
        return;
    }
    store_release(k->input_count[channel], 0);
    for (int j = 0; j < engine_max_inputs; ++j) {
        empty_slot(k, input_slot(channel, j));
    }
}

int engine_add_sink_input(Engine* e, int sink, int channel, int source, int source_channel,
                          float gain) {
    EngineSink* k = sink_channel(e, sink, channel);
    if (!k || source < 0 || source_channel < 0) {
        return 0;
    }
    const int count = load_relaxed(k->input_count[channel]);
    if (count >= engine_max_inputs) {
        return 0;
    }
    // The slot is complete before it is counted, so no tick mixes it at the
    // empty slot's gain of 1.0.
    write_slot(k, input_slot(channel, count), source, source_channel, clamp_gain(gain));
    store_release(k->input_count[channel], count + 1); // partner: mix_sink's acquire
    return 1;
}

void engine_remove_sink_input(Engine* e, int sink, int channel, int source, int source_channel) {
    EngineSink* k = sink_channel(e, sink, channel);
    if (!k) {
        return;
    }
    const int j = find_input(k, channel, source, source_channel);
    if (j < 0) {
        return;
    }
    const int last = load_relaxed(k->input_count[channel]) - 1;
    const int slot = input_slot(channel, j);
    const int last_slot = input_slot(channel, last);
    if (j == last) {
        store_release(k->input_count[channel], last);
        empty_slot(k, last_slot);
        return;
    }
    // Moving the last input into the gap: silence the removed one, hide the
    // last slot, and let a tick that still counted the old number finish
    // before the moved input appears in its new slot, so it is never mixed
    // twice (it may be missing for one tick instead).
    store_release(k->input_source[slot], -1);
    store_release(k->input_count[channel], last);
    engine_wait_tick_end(e);
    write_slot(k, slot, k->input_source[last_slot], k->input_channel[last_slot],
               k->input_gain[last_slot]);
    empty_slot(k, last_slot);
}

void engine_set_sink_input_gain(Engine* e, int sink, int channel, int source, int source_channel,
                                float gain) {
    EngineSink* k = sink_channel(e, sink, channel);
    if (!k) {
        return;
    }
    const int j = find_input(k, channel, source, source_channel);
    if (j >= 0) {
        store_release(k->input_gain[input_slot(channel, j)], clamp_gain(gain));
    }
}

void engine_recompute_activity(Engine* e) {
    if (!e) {
        return;
    }
    const int sinks = load_acquire(e->sink_count);
    for (int i = 0; i < sinks; ++i) {
        EngineSink* k = &e->sinks[i];
        int active_channels = 0;
        for (uint32_t c = 0; c < k->channels; ++c) {
            if (load_relaxed(k->input_count[c]) > 0) {
                ++active_channels;
            }
        }
        store_release(k->activity, active_channels); // partner: the tick's acquire
    }
}

void engine_route_channel_nosync(Engine* e, int sink, int channel, int source, int source_channel) {
    if (!sink_channel(e, sink, channel)) {
        return;
    }
    engine_clear_sink_channel(e, sink, channel);
    if (source >= 0 && source_channel >= 0) {
        engine_add_sink_input(e, sink, channel, source, source_channel, 1.0f);
    }
}

void engine_route_channel(Engine* e, int sink, int channel, int source, int source_channel) {
    engine_route_channel_nosync(e, sink, channel, source, source_channel);
    engine_recompute_activity(e);
}

void engine_set_route(Engine* e, int sink, int source) {
    const EngineSink* k = sink_at(e, sink);
    if (!k) {
        return;
    }
    for (uint32_t c = 0; c < k->channels; ++c) {
        const int ch = static_cast<int>(c);
        engine_clear_sink_channel(e, sink, ch);
        if (source >= 0) {
            engine_add_sink_input(e, sink, ch, source, ch, 1.0f);
        }
    }
    engine_recompute_activity(e);
}

int engine_sink_input_count(const Engine* e, int sink, int channel) {
    const EngineSink* k = sink_channel(e, sink, channel);
    return k ? load_relaxed(k->input_count[channel]) : 0;
}

int engine_sink_channel_source(const Engine* e, int sink, int channel, int* out_source_channel) {
    const EngineSink* k = sink_channel(e, sink, channel);
    if (!k || load_relaxed(k->input_count[channel]) <= 0) {
        return -1;
    }
    const int slot = input_slot(channel, 0);
    if (out_source_channel) {
        *out_source_channel = load_relaxed(k->input_channel[slot]);
    }
    return load_relaxed(k->input_source[slot]);
}

// ---- Meters ------------------------------------------------------------------

float engine_source_peak(const Engine* e, int source) {
    return source_at(e, source) ? load_relaxed(e->source_peak[source]) : 0.0f;
}

float engine_source_rms(const Engine* e, int source) {
    return source_at(e, source) ? load_relaxed(e->source_rms[source]) : 0.0f;
}

float engine_sink_peak(const Engine* e, int sink) {
    return sink_at(e, sink) ? load_relaxed(e->sink_peak[sink]) : 0.0f;
}

float engine_sink_rms(const Engine* e, int sink) {
    return sink_at(e, sink) ? load_relaxed(e->sink_rms[sink]) : 0.0f;
}

namespace {

const EngineSource* source_channel(const Engine* e, int source, int channel) {
    const EngineSource* s = source_at(e, source);
    if (!s || channel < 0 || static_cast<uint32_t>(channel) >= s->channels || !s->channel_peak) {
        return nullptr;
    }
    return s;
}

} // namespace

float engine_source_channel_peak(const Engine* e, int source, int channel) {
    const EngineSource* s = source_channel(e, source, channel);
    return s ? load_relaxed(s->channel_peak[channel]) : 0.0f;
}

float engine_source_channel_rms(const Engine* e, int source, int channel) {
    const EngineSource* s = source_channel(e, source, channel);
    return s ? load_relaxed(s->channel_rms[channel]) : 0.0f;
}

float engine_sink_channel_peak(const Engine* e, int sink, int channel) {
    const EngineSink* k = sink_channel(e, sink, channel);
    return k ? load_relaxed(k->channel_peak[channel]) : 0.0f;
}

float engine_sink_channel_rms(const Engine* e, int sink, int channel) {
    const EngineSink* k = sink_channel(e, sink, channel);
    return k ? load_relaxed(k->channel_rms[channel]) : 0.0f;
}

// ---- Clip flags ------------------------------------------------------------------

int engine_source_clipped(const Engine* e, int source) {
    return source_at(e, source) && load_relaxed(e->source_clip[source]) ? 1 : 0;
}

int engine_sink_clipped(const Engine* e, int sink) {
    return sink_at(e, sink) && load_relaxed(e->sink_clip[sink]) ? 1 : 0;
}

int engine_source_channel_clipped(const Engine* e, int source, int channel) {
    const EngineSource* s = source_channel(e, source, channel);
    return s && load_relaxed(s->channel_clip[channel]) ? 1 : 0;
}

int engine_sink_channel_clipped(const Engine* e, int sink, int channel) {
    const EngineSink* k = sink_channel(e, sink, channel);
    return k && load_relaxed(k->channel_clip[channel]) ? 1 : 0;
}

void engine_clear_source_clip(Engine* e, int source) {
    auto* s = const_cast<EngineSource*>(source_at(e, source));
    if (!s) {
        return;
    }
    store_relaxed(e->source_clip[source], uint8_t{0});
    for (uint32_t c = 0; s->channel_clip && c < s->channels; ++c) {
        store_relaxed(s->channel_clip[c], uint8_t{0});
    }
}

void engine_clear_sink_clip(Engine* e, int sink) {
    auto* k = const_cast<EngineSink*>(sink_at(e, sink));
    if (!k) {
        return;
    }
    store_relaxed(e->sink_clip[sink], uint8_t{0});
    for (uint32_t c = 0; c < k->channels; ++c) {
        store_relaxed(k->channel_clip[c], uint8_t{0});
    }
}

void engine_clear_source_channel_clip(Engine* e, int source, int channel) {
    auto* s = const_cast<EngineSource*>(source_channel(e, source, channel));
    if (s) {
        store_relaxed(s->channel_clip[channel], uint8_t{0});
    }
}

void engine_clear_sink_channel_clip(Engine* e, int sink, int channel) {
    EngineSink* k = sink_channel(e, sink, channel);
    if (k) {
        store_relaxed(k->channel_clip[channel], uint8_t{0});
    }
}

// ---- Diagnostics -------------------------------------------------------------------

uint64_t engine_source_underrun(const Engine* e, int source) {
    const EngineSource* s = source_at(e, source);
    return s ? load_relaxed(s->underrun) : 0;
}

uint64_t engine_source_used(const Engine* e, int source) {
    const EngineSource* s = source_at(e, source);
    if (!s || s->generator || !s->ring) {
        return 0;
    }
    if (s->resampler) {
        return load_relaxed(s->fifo_level);
    }
    return kp_ring_used(s->ring);
}

uint64_t engine_sink_used(const Engine* e, int sink) {
    const EngineSink* k = sink_at(e, sink);
    return k && k->ring ? kp_ring_used(k->ring) : 0;
}

namespace {

double frames_to_ms(double frames, uint32_t device_rate, uint32_t engine_rate) {
    const uint32_t rate = device_rate ? device_rate : engine_rate;
    return rate ? frames * 1000.0 / rate : 0.0;
}

// What one record's buffers hold of a signal. A record without a resampler
// has only its ring, read as it stands. A resampled one has the level its
// drift control measured (0 until the record is heard), read `offset`
// frames later or earlier for where in the tick it was taken. A
// latency-group delay holds the signal on top.
struct RecordBuffers {
    const kp_ring* ring;
    bool resampled;
    double level;
    double offset;
    uint32_t device_rate;
    const DelayLine* delay;
};

double latency_ms(const Engine* e, const RecordBuffers& b) {
    const double delay =
        b.delay->buffer && e->sample_rate ? b.delay->delay * 1000.0 / e->sample_rate : 0.0;
    if (!b.resampled) {
        return frames_to_ms(static_cast<double>(kp_ring_used(b.ring)), b.device_rate,
                            e->sample_rate) +
               delay;
    }
    if (b.level <= 0.0) {
        return 0.0;
    }
    return frames_to_ms(b.level + b.offset, b.device_rate, e->sample_rate) + delay;
}

double half_tick_frames(const Engine* e, uint32_t device_rate) {
    return 0.5 * e->tick * (device_rate ? device_rate : e->sample_rate) / e->sample_rate;
}

} // namespace

// A resampled source's level is taken after the pull: the frames ahead of
// the read position wait for the ticks that take them, and a frame that
// arrived in the ring waits half a tick on average for the tick that moves
// it into the FIFO.
double engine_source_latency_ms(const Engine* e, int source) {
    const EngineSource* s = source_at(e, source);
    if (!s || s->generator || !s->ring) {
        return 0.0;
    }
    const double offset = half_tick_frames(e, s->device_rate) - kResamplerHistoryFrames;
    return latency_ms(e, {s->ring, s->resampler != nullptr, load_relaxed(s->delay_frames), offset,
                          s->device_rate, &s->delay});
}

// A sink's level is taken right after it produced, when its ring is
// fullest; the device drains it by a tick's worth until the next one. The
// resampler holds its history on top.
double engine_sink_latency_ms(const Engine* e, int sink) {
    const EngineSink* k = sink_at(e, sink);
    if (!k || !k->ring) {
        return 0.0;
    }
    const double offset = kResamplerHistoryFrames - half_tick_frames(e, k->device_rate);
    return latency_ms(e, {k->ring, k->resampler != nullptr, load_relaxed(k->delay_frames), offset,
                          k->device_rate, &k->delay});
}

uint64_t engine_sink_max_used(const Engine* e, int sink) {
    const EngineSink* k = sink_at(e, sink);
    return k ? load_relaxed(k->highest_fill) : 0;
}

uint64_t engine_sink_dropped(const Engine* e, int sink) {
    const EngineSink* k = sink_at(e, sink);
    return k ? load_relaxed(k->dropped) : 0;
}

void engine_reset_diagnostics(Engine* e) {
    if (!e) {
        return;
    }
    const int sources = load_acquire(e->source_count);
    for (int i = 0; i < sources; ++i) {
        store_relaxed(e->sources[i].underrun, uint64_t{0});
    }
    const int sinks = load_acquire(e->sink_count);
    for (int i = 0; i < sinks; ++i) {
        store_relaxed(e->sinks[i].highest_fill, uint64_t{0});
        store_relaxed(e->sinks[i].dropped, uint64_t{0});
    }
}

double engine_source_ratio_adj(const Engine* e, int source) {
    const EngineSource* s = source_at(e, source);
    return s && s->resampler ? load_relaxed(s->drift_factor) : 0.0;
}
