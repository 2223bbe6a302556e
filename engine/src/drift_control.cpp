// The drift control loop of a resampled record. A device on another clock
// makes the buffer between it and the engine creep by its ppm offset; the
// loop finds that offset with its integrator and holds the buffer level
// where priming left it. It never corrects the ratio by more than a few
// hundred ppm nor changes the correction quickly, so following the device is
// never heard as a change of pitch; a backlog or a shortfall at a start is
// dealt with by priming instead (see engine_tick.cpp).
#include "engine_internal.h"

#include <cmath>

namespace {

constexpr double kObserveSeconds = 2.0; // levels averaged for the setpoint after priming
constexpr double kFilterSeconds = 1.0;  // time constant of the level filter
// Gains on the level error in seconds of audio: a loop of about 15 s whose
// integrator learns a device's clock offset within a minute.
constexpr double kProportional = 0.1;   // per second
constexpr double kIntegral = 0.1 / 30.; // per second squared
// The integrator follows the device's clock (up to half a percent off,
// slowly, as the slew limit allows); what the level error adds on top, heard
// against the device's true pitch, stays within a few hundred ppm.
constexpr double kMaxOffset = 5000e-6;
constexpr double kMaxCorrection = 250e-6;
constexpr double kMaxSlew = 50e-6; // correction change per second
// The level's slope while observing tells the device's clock against the
// correction in force, when the level moves smoothly (the device's stamps);
// a level that moves by whole cycles scatters far more about its line.
constexpr double kSmoothLevelFrames = 8.0; // largest RMS scatter about the line
// What the level may drift while the correction slews to a seed, and the
// setpoint moves with it; a larger offset is pulled back by the loop.
constexpr double kMaxSlewDrift = 128.0; // frames

double clamp(double v, double limit) {
    return v < -limit ? -limit : (v > limit ? limit : v);
}

void fit_add(double* fit, double t, double level) {
    fit[0] += 1.0;
    fit[1] += t;
    fit[2] += level;
    fit[3] += t * t;
    fit[4] += t * level;
    fit[5] += level * level;
}

// The slope of the levels observed, in frames per second, when they lie
// close to a line; else 0 with `smooth` false.
double fit_slope(const double* fit, bool* smooth) {
    const double n = fit[0];
    const double stt = fit[3] - fit[1] * fit[1] / n;
    const double stl = fit[4] - fit[1] * fit[2] / n;
    const double sll = fit[5] - fit[2] * fit[2] / n;
    if (n < 8 || stt <= 0) {
        *smooth = false;
        return 0.0;
    }
    const double slope = stl / stt;
    const double scatter = (sll - slope * stl) / n; // mean squared residual
    *smooth = scatter <= kSmoothLevelFrames * kSmoothLevelFrames;
    return *smooth ? slope : 0.0;
}

} // namespace

void drift_control_prime(DriftControl* d) {
    d->primed = 1;
    d->starved = 0;
    d->observed = 0.0;
    d->level = 0.0;
    d->lead = 0.0;
    d->error = 0.0;
    for (double& f : d->fit) {
        f = 0.0;
    }
}

double drift_control_step(DriftControl* d, double level, double lead, double device_rate,
                          double dt) {
    if (d->observed < kObserveSeconds) {
        // The level right after priming depends on where the device's
        // bursts fall between ticks; the mean over two seconds is the level
        // this path settles at, and the one to hold.
        d->observed += dt;
        const double weight = dt / d->observed; // the running mean
        d->level += (level - d->level) * weight;
        d->lead += (lead - d->lead) * weight;
        fit_add(d->fit, d->observed, level);
        if (d->observed >= kObserveSeconds) {
            d->setpoint = d->level;
            // Where the level moved smoothly, its slope is the device's
            // clock offset not yet corrected: the integrator starts from it
            // instead of learning it over tens of seconds. The slew limit
            // still spreads the change over seconds.
            // The level held is then where the line will have got to once
            // the correction has slewed there: the path's latency as it
            // will be, not the mean it passed through, so that nothing is
            // left to be pulled back by bending the pitch.
            bool smooth = false;
            const double slope = fit_slope(d->fit, &smooth);
            if (smooth && device_rate > 0) {
                d->integral = clamp(d->correction + slope / device_rate, kMaxOffset);
                const double change = d->integral - d->correction;
                const double slewing = std::fabs(change) / kMaxSlew; // seconds
                const double during_slew = clamp(change * device_rate * slewing / 2, kMaxSlewDrift);
                d->setpoint += slope * (d->observed - d->fit[1] / d->fit[0]) + during_slew;
            }
        }
        return 1.0 + d->correction;
    }
    const double alpha = dt < kFilterSeconds ? dt / kFilterSeconds : 1.0;
    d->level += (level - d->level) * alpha;
    d->lead += (lead - d->lead) * alpha;
    const double error = device_rate > 0 ? (d->level - d->setpoint) / device_rate : 0.0;
    // A level far off its setpoint saturates the proportional part. While
    // it is coming back (a stall lost or piled up frames) the integrator
    // holds, or it would wind up during the minutes the level takes and bend
    // the pitch far past the device's offset; while it still moves away (an
    // offset not yet learnt, or the filter still taking in a jump) it learns
    // no faster than at the edge of saturation.
    const double proportional = kProportional * error;
    const bool saturated = std::fabs(proportional) > kMaxCorrection;
    const bool returning = std::fabs(error) < std::fabs(d->error);
    d->error = error;
    if (!(saturated && returning)) {
        const double heeded = clamp(error, kMaxCorrection / kProportional);
        d->integral = clamp(d->integral + kIntegral * heeded * dt, kMaxOffset);
    }
    const double wanted = d->integral + clamp(proportional, kMaxCorrection);
    d->correction += clamp(wanted - d->correction, kMaxSlew * dt);
    return 1.0 + d->correction;
}

double drift_control_waiting(const DriftControl& d) {
    return d.level - d.lead;
}

void drift_control_note_motion(DriftControl* d, const BurstMeter& m, uint64_t position) {
    const bool moved = !m.primed || position != m.last_position;
    d->idle_ticks = moved ? 0 : (d->idle_ticks < 0xffffffffu ? d->idle_ticks + 1 : d->idle_ticks);
}
