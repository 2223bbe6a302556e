// The drift control loop of a resampled record. A device on another clock
// makes the buffer between it and the engine creep by its ppm offset; the
// loop finds that offset with its integrator and holds the buffer level
// where priming left it. It never corrects the ratio by more than a few
// hundred ppm nor changes the correction quickly, so following the device is
// never heard as a change of pitch; a backlog or a shortfall at a start is
// dealt with by priming instead (see engine_tick.cpp).
#include "engine_internal.h"

namespace {

constexpr double kObserveSeconds = 1.0; // levels averaged for the setpoint after priming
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

double clamp(double v, double limit) {
    return v < -limit ? -limit : (v > limit ? limit : v);
}

} // namespace

void drift_control_prime(DriftControl* d) {
    d->primed = 1;
    d->starved = 0;
    d->observed = 0.0;
    d->level = 0.0;
}

double drift_control_step(DriftControl* d, double level, double device_rate, double dt) {
    if (d->observed < kObserveSeconds) {
        // The level right after priming depends on where the device's
        // bursts fall between ticks; the mean over a second is the level
        // this path settles at, and the one to hold.
        d->observed += dt;
        d->level += (level - d->level) * (dt / d->observed); // the running mean
        if (d->observed >= kObserveSeconds) {
            d->setpoint = d->level;
        }
        return 1.0 + d->correction;
    }
    const double alpha = dt < kFilterSeconds ? dt / kFilterSeconds : 1.0;
    d->level += (level - d->level) * alpha;
    const double error = device_rate > 0 ? (d->level - d->setpoint) / device_rate : 0.0;
    d->integral = clamp(d->integral + kIntegral * error * dt, kMaxOffset);
    const double wanted = d->integral + clamp(kProportional * error, kMaxCorrection);
    d->correction += clamp(wanted - d->correction, kMaxSlew * dt);
    return 1.0 + d->correction;
}

void drift_control_note_motion(DriftControl* d, const BurstMeter& m, uint64_t position) {
    const bool moved = !m.primed || position != m.last_position;
    d->idle_ticks = moved ? 0 : (d->idle_ticks < 0xffffffffu ? d->idle_ticks + 1 : d->idle_ticks);
}
