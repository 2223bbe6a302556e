// kp_record: records a device of the audio host into a WAV file (32-bit
// float) or as raw 32-bit float frames to standard output.

#include "Options.h"
#include "Player.h"
#include "Wav.h"

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<bool> gStop{false};
void OnSignal(int) {
    gStop.store(true);
}

// Writes what is recorded from a thread of its own, so that a disk that
// holds a write back for a while never keeps the recording from emptying the
// host's ring in time (the host drops what does not fit there).
class BackgroundWriter {
  public:
    using Write = std::function<bool(const float*, uint32_t)>;

    BackgroundWriter(Write write, uint32_t channels)
        : write_(std::move(write)), channels_(channels), thread_([this] { run(); }) {}

    ~BackgroundWriter() { finish(); }

    // False once a write has failed.
    bool push(const float* samples, uint32_t frames) {
        std::vector<float> chunk(samples, samples + size_t(frames) * channels_);
        {
            std::lock_guard lock(mutex_);
            chunks_.push_back(std::move(chunk));
        }
        wake_.notify_one();
        return !failed_.load();
    }

    // Writes what is queued and ends the thread; false when a write failed.
    bool finish() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        wake_.notify_one();
        if (thread_.joinable()) {
            thread_.join();
        }
        return !failed_.load();
    }

  private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return done_ || !chunks_.empty(); });
            if (chunks_.empty()) {
                return; // done, and everything written
            }
            std::vector<float> chunk = std::move(chunks_.front());
            chunks_.pop_front();
            lock.unlock();
            if (!failed_.load() && !write_(chunk.data(), uint32_t(chunk.size() / channels_))) {
                failed_.store(true);
            }
            lock.lock();
        }
    }

    Write write_;
    uint32_t channels_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::vector<float>> chunks_;
    bool done_ = false;
    std::atomic<bool> failed_{false};
    std::thread thread_; // last: starts once the rest is set up
};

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
    const uint32_t channels = recorder->channels();
    BackgroundWriter background(
        [&](const float* samples, uint32_t n) {
            return writer ? writer->write(samples, n)
                          : std::fwrite(samples, sizeof(float) * channels, n, stdout) == n;
        },
        channels);
    const uint64_t recorded = recorder->record(
        [&](const float* samples, uint32_t n) { return background.push(samples, n); }, limit,
        &gStop);
    const bool writeFailed = !background.finish();
    // The recording ends early only when the host closed the connection.
    const bool hostGone = !writeFailed && !gStop.load() && (limit == 0 || recorded < limit);
    const bool closed = writer ? writer->finish() : std::fflush(stdout) == 0;
    if (writeFailed || !closed) {
        std::fprintf(stderr, "kp_record: cannot write the recording\n");
        return 1;
    }
    if (hostGone) {
        std::fprintf(stderr, "kp_record: the audio host went away\n");
        return 1;
    }
    return 0;
}
