#pragma once
// Rings with their own storage for the engine's tests, and whether this
// build runs slowly (sanitizers, no optimisation), which the long
// virtual-time simulations shorten their runs for.

#include "kp_transport.h"

#include <cstdint>
#include <vector>

struct OwnedRing {
    uint64_t positions[4] = {0, 0, 0, 0}; // write, read, and their stamps
    std::vector<float> data;
    kp_ring ring{};

    OwnedRing(uint32_t channels, uint32_t capacity)
        : data(static_cast<size_t>(channels) * capacity, 0.0f) {
        ring = kp_ring{positions, data.data(), channels, capacity, positions + 2};
    }
    OwnedRing(const OwnedRing&) = delete;
    OwnedRing& operator=(const OwnedRing&) = delete;
    kp_ring* get() { return &ring; }
};

#include "../support/SlowBuild.h"
