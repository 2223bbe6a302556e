#pragma once
// What the PipeWire tests play and record: a tone file for pw-cat and a
// recording of what a sink plays (its monitor) with pw-record.

#include "PrivatePipeWire.h"
#include "kp_hal_sim.h"

#include <cmath>
#include <csignal>
#include <functional>
#include <numbers>
#include <optional>

// `seconds` of a sine of `hz` at `amplitude` on both channels of a 48 kHz
// float WAV; returns the path.
inline std::string writeToneWav(const std::string& path, double amplitude, double hz, int seconds) {
    kp::hal::WavWriter w;
    if (!w.open(path, 2, 48000))
        return {};
    std::vector<float> second(2 * 48000);
    for (int s = 0; s < seconds; ++s) {
        for (size_t f = 0; f < 48000; ++f) {
            const double t = double(size_t(s) * 48000 + f) / 48000;
            second[2 * f] = second[2 * f + 1] =
                float(amplitude * std::sin(2 * std::numbers::pi * hz * t));
        }
        w.write(second.data(), 48000);
    }
    return path;
}

// Records what `sink` plays for about `seconds` (48 kHz stereo float),
// `wait` passing the time (a plain sleep, or running the test's event loop).
inline std::optional<kp::hal::WavData> recordSinkMonitor(PrivatePipeWire& pw,
                                                         const std::string& sink, double seconds,
                                                         const std::function<void(double)>& wait) {
    const std::string path = pw.dir() + "/" + sink + "-monitor.wav";
    std::remove(path.c_str());
    auto recorder = pw.spawn({"pw-record", "--target", sink, "--format", "f32", "--rate", "48000",
                              "--channels", "2", "-P", "{ stream.capture.sink=true }", path});
    wait(seconds);
    recorder->kill(SIGINT); // pw-record completes the file's header on SIGINT
    std::string error;
    return kp::hal::readWavFile(path, &error);
}
