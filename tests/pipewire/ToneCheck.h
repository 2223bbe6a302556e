#pragma once
// What a recorded test tone is checked for: its level, its frequency and
// that it runs without a gap or jump.

#include <cmath>
#include <cstddef>
#include <vector>

#include "../support/SlowBuild.h"

constexpr double kLevelToleranceDb = kSlowBuild ? 3.0 : 0.1;
// Hz: what a release build must meet, widened in a slow build.
constexpr double pitchTolerance(double hz, double releaseHz) {
    return kSlowBuild ? 0.5 * hz : releaseHz;
}

struct ToneCheck {
    double rmsDb = -200;   // over the whole take, dB relative to full scale
    double frequency = 0;  // Hz, from the rising zero crossings
    size_t badWindows = 0; // 10 ms windows whose level is off by more than 1 dB
    size_t windows = 0;    // windows checked
    size_t firstBadAt = 0; // frame of the first bad window
};

// One channel of interleaved samples; starts at the first frame whose
// magnitude reaches `onset` (a stream's lead-in silence is not a gap) and
// leaves out the last 50 ms (the take's end).
inline ToneCheck checkTone(const std::vector<float>& interleaved, unsigned channels,
                           unsigned channel, double rate, double onset = 0.01) {
    std::vector<double> x;
    bool started = false;
    for (size_t i = channel; i < interleaved.size(); i += channels) {
        started = started || std::fabs(interleaved[i]) >= onset;
        if (started)
            x.push_back(interleaved[i]);
    }
    const size_t tail = size_t(rate * 0.05);
    x.resize(x.size() > tail ? x.size() - tail : 0);
    ToneCheck c;
    // The first 20 ms may still ramp in.
    const size_t lead = std::min(x.size(), size_t(rate * 0.02));
    double sum = 0;
    for (size_t i = lead; i < x.size(); ++i)
        sum += x[i] * x[i];
    const size_t n = x.size() - lead;
    if (n == 0)
        return c;
    const double rms = std::sqrt(sum / double(n));
    c.rmsDb = 20 * std::log10(std::max(rms, 1e-10));
    double firstCrossing = -1, lastCrossing = -1;
    size_t crossings = 0;
    for (size_t i = lead + 1; i < x.size(); ++i) {
        if (x[i - 1] < 0 && x[i] >= 0) {
            const double at = double(i - 1) + x[i - 1] / (x[i - 1] - x[i]);
            if (firstCrossing < 0)
                firstCrossing = at;
            lastCrossing = at;
            ++crossings;
        }
    }
    if (crossings > 1)
        c.frequency = double(crossings - 1) * rate / (lastCrossing - firstCrossing);
    const size_t window = size_t(rate * 0.01);
    for (size_t start = lead; start + window <= x.size(); start += window) {
        double w = 0;
        for (size_t i = start; i < start + window; ++i)
            w += x[i] * x[i];
        const double db = 20 * std::log10(std::max(std::sqrt(w / double(window)), 1e-10));
        ++c.windows;
        if (std::fabs(db - c.rmsDb) > 1.0) {
            if (c.badWindows++ == 0)
                c.firstBadAt = start;
        }
    }
    return c;
}
