// kp_record: records a device of the audio host into a WAV file (32-bit
// float) or as raw 32-bit float frames to standard output.

#include "Options.h"
#include "Player.h"
#include "Wav.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <string>

namespace {

std::atomic<bool> gStop{false};
void OnSignal(int) {
    gStop.store(true);
}

int Usage() {
    std::fprintf(
        stderr,
        "usage: kp_record --device NAME|UID (--wav FILE | --raw) [--seconds S | --frames N]\n"
        "  --wav FILE   write a 32-bit float WAV file\n"
        "  --raw        write interleaved 32-bit float frames to standard output\n"
        "  --seconds S  stop after S seconds (default: until interrupted)\n"
        "  --frames N   stop after N frames\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    std::string device, wav;
    bool raw = false;
    std::optional<double> seconds;
    std::optional<unsigned long long> frames;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--device" && hasValue) {
            device = argv[++i];
        } else if (arg == "--wav" && hasValue) {
            wav = argv[++i];
        } else if (arg == "--raw") {
            raw = true;
        } else if (arg == "--seconds" && hasValue) {
            seconds = kptools::ParseNumber<double>(argv[++i]);
            if (!seconds || !(*seconds > 0)) {
                return Usage();
            }
        } else if (arg == "--frames" && hasValue) {
            frames = kptools::ParseNumber<unsigned long long>(argv[++i]);
            if (!frames || *frames == 0) {
                return Usage();
            }
        } else {
            return Usage();
        }
    }
    if (device.empty() || wav.empty() == !raw || (seconds && frames)) {
        return Usage();
    }
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);

    std::string error;
    auto recorder = kptools::Recorder::Open(device, &error);
    if (!recorder) {
        std::fprintf(stderr, "kp_record: %s\n", error.c_str());
        return 1;
    }
    const uint64_t limit = frames ? *frames : seconds ? uint64_t(*seconds * recorder->rate()) : 0;
    std::unique_ptr<kptools::WavWriter> writer;
    if (!raw) {
        writer = kptools::WavWriter::Create(wav, recorder->channels(), recorder->rate(), &error);
        if (!writer) {
            std::fprintf(stderr, "kp_record: %s\n", error.c_str());
            return 1;
        }
    }
    bool writeFailed = false;
    const uint32_t channels = recorder->channels();
    recorder->record(
        [&](const float* samples, uint32_t n) {
            const bool ok = writer ? writer->write(samples, n)
                                   : std::fwrite(samples, sizeof(float) * channels, n, stdout) == n;
            writeFailed = !ok;
            return ok;
        },
        limit, &gStop);
    const bool closed = writer ? writer->finish() : std::fflush(stdout) == 0;
    if (writeFailed || !closed) {
        std::fprintf(stderr, "kp_record: cannot write the recording\n");
        return 1;
    }
    return 0;
}
