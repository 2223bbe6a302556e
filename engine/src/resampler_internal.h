#pragma once
// The resampler's record and its kernels, for the engine's tests: the plain
// scalar pull is the reference every faster kernel must match bit for bit.

#include "kp_resampler.h"

#include <cstdint>

constexpr uint32_t kResamplerPhases = 256;
constexpr uint32_t kResamplerTaps = 32;

struct kp_resampler {
    uint32_t channels;
    uint32_t fifo_frames; // a power of two
    uint32_t mask;
    float* fifo; // fifo_frames x channels, interleaved
    uint32_t write_index;
    uint32_t fill;
    double ratio;    // input rate / output rate
    double position; // input frames from the oldest held frame
    double drift;    // multiplies the ratio
    float coefficients[kResamplerPhases * kResamplerTaps];
};

// Fills `table` (256 x 32) for the rate pair, computed afresh.
void compute_coeff(uint32_t in_rate, uint32_t out_rate, float* table);

// Pull with the plain scalar kernel, whatever the machine offers.
uint32_t kp_resampler_pull_scalar(kp_resampler* r, float* out, uint32_t count);

// Entries of the process-wide coefficient cache in use (0..8).
uint32_t kp_resampler_cache_count();
