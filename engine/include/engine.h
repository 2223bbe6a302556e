#pragma once
// The real-time audio engine: source and sink records, the tick that mixes
// them, routing slots, meters, the test-signal generator and drift-controlled
// resampling.
//
// Threads: every control call below runs on the controller's thread, one
// call at a time; the tick (engine_process, or the engine's own thread after
// engine_start) runs concurrently on exactly one real-time thread. Records
// are appended and published by a count stored with release after they are
// complete, and are never removed: an index stays valid for the engine's
// lifetime. Every call accepts a null engine; bad handles and indices get
// -1, 0, 0.0 or nothing, and nothing is logged.
//
// The engine never owns a ring: the caller keeps every ring alive while a
// record points at it. After deactivating or detaching a record, call
// engine_wait_tick_end before freeing or replacing the ring or buffers the
// record used.

#include "kp_transport.h"

#include <cstdint>

// ---- Types ---------------------------------------------------------------

struct Engine; // opaque

constexpr int engine_max_records = 256;      // sources, and sinks, per engine
constexpr uint32_t engine_max_frames = 4096; // frames of the largest tick
constexpr int engine_max_inputs = 128;       // inputs per sink channel
constexpr uint32_t engine_max_delay = 12288; // frames
constexpr int engine_max_generator_channels = 64;

// Generator waveforms (engine_set_generator_type).
enum : int32_t {
    engine_wave_pink = 0,
    engine_wave_white = 1,
    engine_wave_sine = 2,
    engine_wave_square = 3,
    engine_wave_sawtooth = 4,
};

// ---- Create and destroy (control thread) -----------------------------------

// New engine at `rate` Hz (0 means 48000) ticking `tick` frames on its own
// thread (0 means 512; above 4096 means 4096). Nothing runs yet. Null when
// memory runs out. Free it with engine_destroy.
Engine* engine_create(uint32_t rate, uint32_t tick);

// Stops the engine thread, then frees every record buffer, resampler and
// delay line and the engine. Rings are not touched. The caller has unlinked
// any master device first. Null allowed.
void engine_destroy(Engine* e);

// ---- The tick (real-time thread) --------------------------------------------

// Runs one tick of min(frames, 4096) frames: fills every active source's
// block, mixes every active sink that has inputs and produces it into the
// sink's ring. Nothing for a null engine.
//
// Process contract: called by exactly one thread at a time (the engine
// thread or the master device's I/O callback, never both). It never blocks,
// locks, allocates, logs or calls the system, and never fails: short input
// becomes silence (or the held last frame for a resampled source, counted as
// underrun), excess output is dropped. Suitable for real-time execution.
void engine_process(Engine* e, uint32_t frames);

// engine_process for a tick that starts at `host_time_ns` (CLOCK_MONOTONIC,
// the master device's cycle time). With it, the drift control also reads
// the time stamps that devices leave on their rings, and follows a device's
// clock between its cycles; 0 means the time is unknown.
void engine_process_at(Engine* e, uint32_t frames, uint64_t host_time_ns);

// ---- Clock and retirement (control thread) ----------------------------------

// Starts the engine thread: it ticks `tick` frames at an absolute cadence of
// tick / rate seconds with a time-constraint policy (best effort). -1 when it
// already runs or the thread cannot be created; else 0.
int engine_start(Engine* e);

// Stops and joins the engine thread; at most one more tick runs after the
// request. Nothing when it is not running.
void engine_stop(Engine* e);

// The engine's rate in Hz (0 for null).
uint32_t engine_sample_rate(const Engine* e);

// Tick sequence count: incremented when a tick begins and again when it
// ends, so it is odd while a tick is in progress and ticks completed =
// sequence / 2. Any thread; 0 for null.
uint64_t engine_tick_sequence(const Engine* e);

// Retire handshake: returns once no tick that may have seen the engine's
// state before this call is still running, i.e. the tick in progress (if
// any) has ended. Call it after deactivating or detaching a record and
// before freeing or replacing what the record used (its ring, a device
// handle, a capture entry). Returns at once when no tick runs (also when the
// engine is not clocked). Control thread only; sleeps in short steps while
// it waits; must not be called from the tick's own thread.
void engine_wait_tick_end(const Engine* e);

// ---- Records (control thread) -------------------------------------------------

// Index of a new source consuming `ring` (its channel count, no resampling),
// active at once; -1 for a null ring, a full table or out of memory. `name`
// is copied (at most 63 bytes; "source" for null).
int engine_add_source(Engine* e, const char* name, kp_ring* ring);

// As engine_add_source, for a ring running at `device_rate` Hz: a resampler
// from that rate to the engine's is used when the rates differ or `force`
// is set (0 = same rate as the engine).
int engine_add_source_with_rate(Engine* e, const char* name, kp_ring* ring, uint32_t device_rate,
                                int force);

// Index of a new generator source of `channels` (1..64) channels, or -1.
int engine_add_generator(Engine* e, const char* name, int channels);

// Index of a new sink producing into `ring` (its channel count), with every
// input slot empty; the tick skips it until inputs are added and counted.
// -1 for a null ring, a full table or out of memory.
int engine_add_sink(Engine* e, const char* name, kp_ring* ring);

// Activate (flag != 0) or deactivate a record. Activation zeroes the block
// (source) or the mix and channel meters (sink) first, and is refused for a
// record that has no buffers or no ring of its own (after a failed update or
// a detach) until an update gives it one.
void engine_set_source_active(Engine* e, int index, int flag);
void engine_set_sink_active(Engine* e, int index, int flag);

// Re-point an inactive record at a new ring (a device was reopened); the
// record is active afterwards. A new channel count reallocates the buffers
// and drops the delay (and, for a sink, every input). 0, or -1 for a null
// ring, a bad index or out of memory; a record whose update failed stays
// inactive and detached.
int engine_update_source(Engine* e, int index, const char* name, kp_ring* ring,
                         uint32_t device_rate, int force);
int engine_update_sink(Engine* e, int index, const char* name, kp_ring* ring, uint32_t device_rate,
                       int force);

// Replaces a source's name ("source" for null).
void engine_rename_source(Engine* e, int index, const char* name);

// Point an inactive record at the engine's empty placeholder ring so that its
// old ring can be freed (after engine_wait_tick_end). A generator is left alone.
void engine_detach_source_ring(Engine* e, int index);
void engine_detach_sink_ring(Engine* e, int index);

// Device rate of an inactive record's ring (0 = the engine's rate); creates or
// drops its resampler. A failed allocation leaves it unresampled.
void engine_set_source_sample_rate(Engine* e, int index, uint32_t device_rate, int force);
void engine_set_sink_sample_rate(Engine* e, int index, uint32_t device_rate, int force);

// Latency-compensation delay of an inactive record in frames: 0 = off; other
// values are realised exactly, limited to 12288. Ignored for a generator.
void engine_set_source_delay(Engine* e, int index, uint32_t frames);
void engine_set_sink_delay(Engine* e, int index, uint32_t frames);

// Empties an inactive source's resampler and zeroes its underrun count.
void engine_reset_source(Engine* e, int index);

// ---- Routing (control thread; no allocation) -----------------------------------

// Empties all 128 input slots of a sink channel.
void engine_clear_sink_channel(Engine* e, int sink, int channel);

// Appends an input (source, source channel, gain clamped to 0..1) to a sink
// channel. 1 on success; 0 for a bad sink or channel, a negative source or
// source channel, or a channel that already has 128 inputs. The source need
// not exist yet: an input mixes only while its source exists, is active and
// is wide enough.
int engine_add_sink_input(Engine* e, int sink, int channel, int source, int source_channel,
                          float gain);

// Removes the first input of the channel with that source and source channel.
void engine_remove_sink_input(Engine* e, int sink, int channel, int source, int source_channel);

// Sets the gain (clamped to 0..1) of the first matching input.
void engine_set_sink_input_gain(Engine* e, int sink, int channel, int source, int source_channel,
                                float gain);

// Recounts every sink's activity (channels with at least one input). Call it
// once after a batch of edits; the tick skips sinks whose count is 0.
void engine_recompute_activity(Engine* e);

// Clears the channel and, when source and source_channel are both >= 0, adds
// that input at gain 1.0; activity is not recounted.
void engine_route_channel_nosync(Engine* e, int sink, int channel, int source, int source_channel);

// engine_route_channel_nosync, then the recount.
void engine_route_channel(Engine* e, int sink, int channel, int source, int source_channel);

// For every channel i of the sink: clear it and, when source >= 0, add
// (source, i) at gain 1.0; then the recount.
void engine_set_route(Engine* e, int sink, int source);

// Inputs of a sink channel (0 when invalid).
int engine_sink_input_count(const Engine* e, int sink, int channel);

// Source of the channel's first input, and its source channel through
// `out_source_channel` when not null; -1 (out value untouched) when the
// channel has no input or the arguments are invalid.
int engine_sink_channel_source(const Engine* e, int sink, int channel, int* out_source_channel);

// ---- Meters, clip flags and diagnostics (any thread; momentary values) --------

// Whole-record peak and RMS of the last tick (linear; 0 while skipped).
float engine_source_peak(const Engine* e, int source);
float engine_source_rms(const Engine* e, int source);
float engine_sink_peak(const Engine* e, int sink);
float engine_sink_rms(const Engine* e, int sink);

// One channel's peak and RMS of the last tick it was processed.
float engine_source_channel_peak(const Engine* e, int source, int channel);
float engine_source_channel_rms(const Engine* e, int source, int channel);
float engine_sink_channel_peak(const Engine* e, int sink, int channel);
float engine_sink_channel_rms(const Engine* e, int sink, int channel);

// Sticky clip flags (a peak above 1.0 was seen): 1 or 0.
int engine_source_clipped(const Engine* e, int source);
int engine_sink_clipped(const Engine* e, int sink);
int engine_source_channel_clipped(const Engine* e, int source, int channel);
int engine_sink_channel_clipped(const Engine* e, int sink, int channel);

// Clear the whole-record flag and every channel flag, or one channel flag.
void engine_clear_source_clip(Engine* e, int source);
void engine_clear_sink_clip(Engine* e, int sink);
void engine_clear_source_channel_clip(Engine* e, int source, int channel);
void engine_clear_sink_channel_clip(Engine* e, int sink, int channel);

// Frames a resampled source's resampler failed to deliver since the last reset.
uint64_t engine_source_underrun(const Engine* e, int source);

// Frames buffered for a source: 0 for a generator, the resampler FIFO fill
// (device frames) when resampled, else the ring's fill.
uint64_t engine_source_used(const Engine* e, int source);

// The sink ring's fill, and its highest fill at the end of a tick since the
// last reset (frames).
uint64_t engine_sink_used(const Engine* e, int sink);
uint64_t engine_sink_max_used(const Engine* e, int sink);

// Frames a resampled sink lost since the last reset because its ring could
// not take them (the device drained it slower than the engine produced, or
// the configuration needs more than the ring holds). 0 when none.
uint64_t engine_sink_dropped(const Engine* e, int sink);

// Milliseconds a signal spends in a source's buffers (its ring and resampler)
// and in a sink's (its resampler and ring), as the drift control of a
// resampled record measures them over about a second; the ring's momentary
// fill for a record without a resampler. A card's path from the card to an
// output takes the source's figure plus the sink's. 0 for a generator, a bad
// index or a record not yet heard.
double engine_source_latency_ms(const Engine* e, int source);
double engine_sink_latency_ms(const Engine* e, int sink);

// Zeroes every source's underrun and every sink's highest fill and dropped count.
void engine_reset_diagnostics(Engine* e);

// Drift factor of a source's resampler; 0.0 when it is not resampled.
double engine_source_ratio_adj(const Engine* e, int source);

// ---- Generator (control thread; takes effect at the next frame) ----------------

// Waveform 0..4 (pink, white, sine, square, sawtooth); other values ignored.
void engine_set_generator_type(Engine* e, int source, int waveform);
// Linear gain clamped to 0..1.
void engine_set_generator_gain(Engine* e, int source, float gain);
// Frequency clamped to 1..20000 Hz.
void engine_set_generator_freq(Engine* e, int source, float frequency);
