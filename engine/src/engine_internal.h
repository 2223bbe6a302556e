#pragma once
// Engine records and the helpers shared by the engine's sources. Not part of
// the public interface; the engine's own tests include it to reach the
// kernels (tick steps, delay line, meters, generator).

#include "engine.h"
#include "kp_resampler.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <pthread.h>

constexpr uint32_t kDelayBufferFrames = 16384;
constexpr uint32_t kResamplerFifoFrames = 4096;
// Input frames a resampler keeps before its read position: its output lags
// its input by that much.
constexpr uint32_t kResamplerHistoryFrames = 16;
constexpr size_t kNameSize = 64;
constexpr uint32_t kPageBytes = 4096;

// ---- Single-word values shared with the tick -----------------------------
// Meters, clip flags, counters, input slots and generator settings are
// plain fields that both sides access whole through atomic_ref. Counts,
// active flags and activity carry release/acquire ordering, as noted at each
// use.

template <class T> T load_relaxed(const T& v) {
    return std::atomic_ref<T>(const_cast<T&>(v)).load(std::memory_order_relaxed);
}
template <class T> void store_relaxed(T& v, T value) {
    std::atomic_ref<T>(v).store(value, std::memory_order_relaxed);
}
template <class T> T load_acquire(const T& v) {
    return std::atomic_ref<T>(const_cast<T&>(v)).load(std::memory_order_acquire);
}
template <class T> void store_release(T& v, T value) {
    std::atomic_ref<T>(v).store(value, std::memory_order_release);
}

// ---- Records ---------------------------------------------------------------

struct DelayLine {
    float* buffer; // channels x 16384 frames; null while off
    uint32_t channels;
    uint32_t buffer_frames; // 16384
    uint32_t delay;         // frames; 0 = off
    uint64_t written;       // frames written since the delay was set
};

struct GeneratorState {
    int32_t waveform; // engine_wave_*
    float gain;
    float frequency; // Hz
    double phase;    // 0 <= phase < 1
    uint32_t noise[64];
    float pink[64][7];
};

// Measures how many frames a device moves through a ring between two ticks
// (its burst): a decaying peak of the ring position's advance. The drift
// target must cover one burst, or a device with a larger I/O buffer than the
// tick runs the buffer dry between its callbacks.
struct BurstMeter {
    uint64_t last_position;
    uint32_t peak;  // frames
    int32_t primed; // 0 until a first position was seen
};

// The drift control of one resampled record: a slow proportional-integral
// loop on the filtered buffer level that trims the conversion ratio by a few
// hundred ppm at most, slew-limited, so that following a device's clock never
// bends the pitch audibly. Filling the buffer to its target at a start, and
// dropping a backlog found then, is done once before the signal is heard
// (priming), never by bending the ratio.
struct DriftControl {
    double level;      // filtered buffer level, device frames
    double setpoint;   // the level held, device frames
    double integral;   // ratio correction held by the integrator
    double correction; // ratio correction in force (drift factor - 1)
    double lead;       // filtered part of `level` the device's stamps added, device frames
    double error;      // the last tick's level error, seconds
    double observed;   // seconds of levels averaged into `level` since priming
    // Sums of the levels seen while observing, against the time since
    // priming, for the level's slope: n, t, l, t*t, t*l, l*l.
    double fit[6];
    int32_t primed;      // 0 until the buffer was filled to its target
    int32_t starved;     // ran dry while heard, and not yet filled up again
    uint32_t idle_ticks; // ticks since the device last moved the ring
};

// Starts holding the level a freshly filled buffer settles at; the
// correction in force (the device's drift learnt so far) is kept.
void drift_control_prime(DriftControl* d);
// One tick of `dt` seconds with the buffer at `level` device frames of a
// device at `device_rate` Hz, `lead` of them found from the device's time
// stamps (frames it has moved since its last cycle, as of the tick);
// returns the drift factor for the next tick.
double drift_control_step(DriftControl* d, double level, double lead, double device_rate,
                          double dt);
// The filtered frames a signal waits in the buffer: the level without the
// stamps' lead.
double drift_control_waiting(const DriftControl& d);
// Counts the ticks the device has not moved the ring; call before
// burst_update with the device's position.
void drift_control_note_motion(DriftControl* d, const BurstMeter& m, uint64_t position);

struct EngineSource {
    char name[kNameSize];
    kp_ring* ring; // null for a generator; g_empty_ring after a detach
    int32_t generator;
    int32_t active; // release by the control thread, acquire by the tick
    // Raised by the control thread before it activates the record (while no
    // tick reads it); the first tick that reads the ring drops what waited
    // there longer than the record's first read needs, and clears it.
    int32_t fresh;
    uint32_t channels;
    float* block; // channels x 4096 frames
    float* channel_peak;
    float* channel_rms;
    uint8_t* channel_clip;
    uint32_t device_rate; // 0 = the engine's
    kp_resampler* resampler;
    float* staging; // ring capacity x channels frames
    uint32_t staging_frames;
    uint64_t underrun;
    DelayLine delay;
    float* delay_input; // channels x 4096 frames while the delay has a buffer
    GeneratorState gen;
    BurstMeter arrivals; // device frames produced into the ring per tick
    DriftControl control;
    // The resampler's FIFO fill and drift factor as of the last tick, for
    // the control thread (the resampler itself belongs to the tick).
    uint32_t fifo_level;
    double drift_factor;
    double delay_frames; // filtered frames a signal waits here, device frames
};

struct EngineSink {
    char name[kNameSize];
    kp_ring* ring;
    uint32_t channels;
    int32_t active;         // release / acquire
    int32_t* input_source;  // channels x 128; -1 = empty
    int32_t* input_channel; // channels x 128; -1 = empty
    float* input_gain;      // channels x 128; 1.0 when empty
    int32_t* input_count;   // channels
    float* mix;             // channels x 4096 frames
    float* channel_peak;
    float* channel_rms;
    uint8_t* channel_clip;
    uint32_t device_rate;
    kp_resampler* resampler;
    float* staging;   // channels x 4096 frames
    int32_t activity; // release / acquire
    uint64_t highest_fill;
    DelayLine delay;
    float* delay_output;
    uint64_t dropped;      // frames the resampler FIFO lost because the ring was full
    double delay_frames;   // filtered frames a signal waits in the ring, device frames
    BurstMeter departures; // device frames consumed from the ring per tick
    DriftControl control;
};

struct Engine {
    uint32_t sample_rate;
    uint32_t tick;
    EngineSource* sources;
    int32_t source_count; // release after the record is complete / acquire by the tick
    int32_t source_capacity;
    EngineSink* sinks;
    int32_t sink_count;
    int32_t sink_capacity;
    float* source_peak;
    float* source_rms;
    float* sink_peak;
    float* sink_rms;
    uint8_t* source_clip;
    uint8_t* sink_clip;
    pthread_t thread;
    int32_t running;        // release / acquire
    uint64_t tick_sequence; // odd while a tick runs (see engine_wait_tick_end)
    uint64_t tick_time_ns;  // the running tick's start (CLOCK_MONOTONIC); 0 = unknown
};

extern kp_ring g_empty_ring;

// ---- Allocation (control thread only) ----------------------------------------

template <class T> T* alloc_zeroed(size_t count) {
    return new (std::nothrow) T[count]();
}
template <class T> void free_array(T*& p) {
    delete[] p;
    p = nullptr;
}
// Writes one byte per 4096-byte page so the tick never takes the first-touch
// page fault.
void touch_pages(void* p, size_t bytes);

// ---- Tick pieces (real-time) ---------------------------------------------------

void process_tick(Engine* e, uint32_t n);
void delay_line_process(DelayLine* d, const float* in, float* out, uint32_t n);
void compute_meter(const float* block, uint32_t n, uint32_t channels, float* peak, float* rms);
float channel_peak(const float* block, uint32_t n, uint32_t channels, uint32_t channel);
float channel_rms(const float* block, uint32_t n, uint32_t channels, uint32_t channel);
// channel_peak and channel_rms of channels 0..width-1 of a block whose frames
// are `stride` samples apart, in one pass; identical results.
void channel_meters(const float* block, uint32_t n, uint32_t stride, uint32_t width, float* peaks,
                    float* rms);
void generate_source(EngineSource* s, uint32_t n, uint32_t channels, double rate);
uint32_t xorshift32(uint32_t* state);
float noise_uniform(uint32_t* state);
void* engine_thread_main(void* engine);

// Drift targets in device frames for a tick of n frames (see engine_tick.cpp).
uint32_t source_drift_target(uint32_t n, uint32_t device_rate, uint32_t engine_rate,
                             uint32_t burst);
uint32_t sink_drift_target(uint32_t n, uint32_t device_rate, uint32_t engine_rate, uint32_t burst,
                           uint32_t ring_capacity);

// Slot accessors shared by routing and the tick.
inline int input_slot(int channel, int k) {
    return channel * engine_max_inputs + k;
}
