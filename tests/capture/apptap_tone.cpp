// Test helper: plays a sine tone into an application tap, paced in real
// time, until killed or until the given seconds have passed.
// Usage: apptap_tone <bundle id> <name> <rate> <channels> <frequency> <seconds>
#include "kp_apptap.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

int main(int argc, char** argv) {
    // Six arguments plus the program name.
    if (argc != 7) {
        std::fprintf(stderr, "usage: %s bundle name rate channels frequency seconds\n", argv[0]);
        return 2;
    }
    const auto rate = static_cast<uint32_t>(std::atoi(argv[3]));
    const auto channels = static_cast<uint32_t>(std::atoi(argv[4]));
    const double frequency = std::atof(argv[5]);
    const double seconds = std::atof(argv[6]);
    kp_apptap_writer* tap = kp_apptap_writer_open(argv[1], argv[2], rate, channels);
    if (!tap) {
        std::fprintf(stderr, "cannot open the tap\n");
        return 1;
    }
    // A rate of 48000 gives 480 frames, 44100 gives 441.
    const uint32_t block = rate / 100; // 10 ms
    std::vector<float> frames(size_t{block} * channels);
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    uint64_t position = 0;
    // The total is cut to whole frames, and the loop writes full blocks only, so the last one may
    // run past it.
    const auto total = static_cast<uint64_t>(seconds * rate);
    while (position < total) {
        for (uint32_t f = 0; f < block; ++f) {
            // Time is taken from the absolute position, which keeps the phase continuous from one
            // block to the next.
            const double t = static_cast<double>(position + f) / rate;
            const float s = static_cast<float>(0.5 * std::sin(2 * M_PI * frequency * t));
            for (uint32_t c = 0; c < channels; ++c) {
                frames[size_t{f} * channels + c] = s;
            }
        }
        kp_apptap_write(tap, frames.data(), block);
        position += block;
        // The deadline moves on from the previous deadline and not from the current time, so the
        // time spent writing does not add up to drift.
        next.tv_nsec += 10'000'000;
        // clock_nanosleep needs tv_nsec below one billion: 995,000,000 plus 10,000,000 becomes
        // 5,000,000 with one second carried.
        if (next.tv_nsec >= 1'000'000'000) {
            next.tv_nsec -= 1'000'000'000;
            ++next.tv_sec;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    }
    kp_apptap_writer_close(tap);
    return 0;
}
