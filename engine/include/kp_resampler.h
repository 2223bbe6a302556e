#pragma once
// Polyphase windowed-sinc resampler (32 taps, 256 phases) with a drift
// factor that its caller trims so that a buffer between two clocks neither
// runs dry nor overflows.
//
// A resampler is used by one thread at a time. Create and destroy allocate;
// push, pull, update and the getters are real-time safe (no allocation, no
// locks, no system calls).

#include <cstdint>

// ---- Types ---------------------------------------------------------------

struct kp_resampler; // opaque

// ---- Create and destroy (control thread) ----------------------------------

// New resampler from `in_rate` to `out_rate` Hz for `channels` interleaved
// channels, with an input FIFO of `fifo_frames` frames (0 means 4096; other
// values are rounded up to a power of two). Null when channels or out_rate
// is 0 or memory runs out. The caller owns the result; free it with
// kp_resampler_destroy. Not thread-safe against other creations (the
// coefficient cache has no lock).
kp_resampler* kp_resampler_create(uint32_t in_rate, uint32_t out_rate, uint32_t channels,
                                  uint32_t fifo_frames);

// Frees a resampler; null allowed.
void kp_resampler_destroy(kp_resampler* r);

// Empties the FIFO and restores position and drift factor; keeps the
// coefficients. Null allowed.
void kp_resampler_reset(kp_resampler* r);

// ---- Streaming (real-time safe) --------------------------------------------

// Appends `count` frames (count x channels floats). A full FIFO overwrites
// its oldest frames. Nothing for null arguments or count 0.
void kp_resampler_push(kp_resampler* r, const float* frames, uint32_t count);

// Produces up to `count` output frames into `out` (count x channels floats)
// and returns how many it produced (fewer when the FIFO runs short; the
// first output needs 32 held frames). 0 for null arguments or count 0.
uint32_t kp_resampler_pull(kp_resampler* r, float* out, uint32_t count);

// One step of the drift controller: moves the drift factor 0.2 % of the way
// towards 1 + sign * gain * (level - target) / target (error limited to
// -1..1). Nothing for a null resampler or target 0.
void kp_resampler_update_drift(kp_resampler* r, uint32_t level, uint32_t target, int32_t sign,
                               double gain);

// Sets the drift factor outright, for a caller that runs its own control
// loop; factors outside 0.5..2 are ignored. Nothing for a null resampler.
void kp_resampler_set_ratio_adj(kp_resampler* r, double factor);

// Drops up to `frames` of the oldest held input frames, so that reading goes
// on that many frames later in the stream; returns how many were dropped.
// 0 for a null resampler.
uint32_t kp_resampler_discard(kp_resampler* r, uint32_t frames);

// Frames held in the FIFO (input frames); 0 for null.
uint32_t kp_resampler_buffered(const kp_resampler* r);

// The drift factor; 0.0 for null.
double kp_resampler_ratio_adj(const kp_resampler* r);

// Free FIFO frames; 0 for null.
uint32_t kp_resampler_avail(const kp_resampler* r);
