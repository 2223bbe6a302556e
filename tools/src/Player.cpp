/*
 * Moves interleaved float frames between the ring shared with the audio host and a sample source
 * or a sink callback. Playing pulls blocks of up to 512 frames from a source, fits them to the
 * device's channel count, queues them in the ring and passes what the ring accepted to the
 * optional application tap. Recording goes the other way, from ring to callback. Both loops poll:
 * they sleep when the ring has no room or no frames, and look for a closed connection only then. A
 * tap has to be opened before playing starts to receive the whole playback.
 */
#include "Player.h"

#include "Wav.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>
#include <thread>
#include <vector>

namespace kptools {
namespace {

// Upper bound of one transfer; the block buffers and tapFrames_ are sized by it, so no block may
// exceed it. At 48000 Hz it lasts about 10.7 ms.
constexpr uint32_t kChunkFrames = 512;
// Short against a block: 2 ms is 96 frames at 48000 Hz, so a waiting loop wakes several times per
// block.
constexpr auto kPollInterval = std::chrono::milliseconds(2);

class ToneSource : public SampleSource {
  public:
    // The step is the phase advance per frame in radians: 480 Hz at 48000 Hz gives 2 pi / 100, a
    // period of 100 frames. A length of 0 needs its own flag, because left_ at 0 otherwise means
    // the tone is over.
    ToneSource(double frequency, double level, double rate, uint32_t channels, uint64_t frames)
        : step_(2.0 * std::numbers::pi * frequency / rate), level_(level), channels_(channels),
          left_(frames), endless_(frames == 0) {}
    uint32_t channels() const override { return channels_; }
    uint32_t read(float* dst, uint32_t frames) override {
        const uint32_t n = endless_ ? frames : uint32_t(std::min<uint64_t>(frames, left_));
        for (uint32_t i = 0; i < n; ++i) {
            // From the frame index, so that long tones do not drift in phase.
            const float v = float(level_ * std::sin(step_ * double(index_++)));
            std::fill_n(dst + size_t(i) * channels_, channels_, v);
        }
        left_ -= endless_ ? 0 : n;
        return n;
    }

  private:
    double step_, level_;
    uint32_t channels_;
    uint64_t left_, index_ = 0;
    bool endless_;
};

class WavSource : public SampleSource {
  public:
    explicit WavSource(std::unique_ptr<WavReader> reader) : reader_(std::move(reader)) {}
    uint32_t channels() const override { return reader_->channels(); }
    uint32_t read(float* dst, uint32_t frames) override { return reader_->read(dst, frames); }

  private:
    std::unique_ptr<WavReader> reader_;
};

// Borrows the file and never closes it, so the caller must keep it open as long as the source is
// read.
class RawSource : public SampleSource {
  public:
    RawSource(std::FILE* file, uint32_t channels) : file_(file), channels_(channels) {}
    uint32_t channels() const override { return channels_; }
    uint32_t read(float* dst, uint32_t frames) override {
        // One fread item is a whole frame, so the result is already in frames and an incomplete
        // frame at the end is not counted.
        return uint32_t(std::fread(dst, sizeof(float) * channels_, frames, file_));
    }

  private:
    std::FILE* file_;
    uint32_t channels_;
};

// Here a limit of 0 means no frames at all, unlike the endless 0 of a tone.
class LimitedSource : public SampleSource {
  public:
    LimitedSource(std::unique_ptr<SampleSource> inner, uint64_t frames)
        : inner_(std::move(inner)), left_(frames) {}
    uint32_t channels() const override { return inner_->channels(); }
    uint32_t read(float* dst, uint32_t frames) override {
        // Once left_ reaches 0 the inner source is asked for 0 frames, which gives the 0 that
        // marks the end. The smaller value never exceeds `frames`, so the narrowing cast loses
        // nothing.
        const uint32_t n = inner_->read(dst, uint32_t(std::min<uint64_t>(frames, left_)));
        left_ -= n;
        return n;
    }

  private:
    std::unique_ptr<SampleSource> inner_;
    uint64_t left_;
};

// Source channels beyond the device's are dropped, not mixed in: stereo into a mono device plays
// only channel 0. Stereo into four channels fills 0 and 1 and leaves 2 and 3 silent.
void MapChannels(const float* src, uint32_t srcChannels, float* dst, uint32_t dstChannels,
                 uint32_t frames) {
    for (uint32_t f = 0; f < frames; ++f) {
        for (uint32_t c = 0; c < dstChannels; ++c) {
            const uint32_t from = srcChannels == 1 ? 0 : c;
            dst[size_t(f) * dstChannels + c] =
                from < srcChannels ? src[size_t(f) * srcChannels + from] : 0.0f;
        }
    }
}

// A null flag means the loop cannot be stopped from outside. Relaxed order is enough, as no other
// data is handed over through the flag.
bool Stopped(const std::atomic<bool>* stop) {
    return stop && stop->load(std::memory_order_relaxed);
}

} // namespace

std::unique_ptr<SampleSource> MakeToneSource(double frequency, double level, double rate,
                                             uint32_t channels, uint64_t frames) {
    return std::make_unique<ToneSource>(frequency, level, rate, channels, frames);
}

std::unique_ptr<SampleSource> MakeWavSource(const std::string& path, uint32_t* rate,
                                            std::string* error) {
    auto reader = WavReader::Open(path, error);
    if (!reader) {
        return nullptr;
    }
    if (rate) {
        *rate = reader->rate();
    }
    return std::make_unique<WavSource>(std::move(reader));
}

std::unique_ptr<SampleSource> MakeRawSource(std::FILE* file, uint32_t channels) {
    return std::make_unique<RawSource>(file, channels);
}

std::unique_ptr<SampleSource> LimitSource(std::unique_ptr<SampleSource> source, uint64_t frames) {
    return std::make_unique<LimitedSource>(std::move(source), frames);
}

std::unique_ptr<Player> Player::Open(const std::string& device, std::string* error,
                                     const std::string& socketPath) {
    auto stream =
        audiohost::OpenClientStream(device, audiohost::ClientDirection::Play, error, socketPath);
    // The constructor is private, which std::make_unique cannot reach, hence the plain new.
    return stream ? std::unique_ptr<Player>(new Player(std::move(*stream))) : nullptr;
}

bool Player::play(SampleSource& source, const std::atomic<bool>* stop, std::string* error) {
    // A copy of the view only: its pointers still lead to the shared positions and samples, so the
    // host sees what is produced through it.
    kp_ring ring = stream_.segment->ring();
    std::vector<float> in(size_t(kChunkFrames) * source.channels());
    std::vector<float> out(size_t(kChunkFrames) * ring.channels);
    const auto hostGone = [&] {
        if (stream_.connection->Closed()) {
            if (error) {
                *error = "the audio host went away";
            }
            return true;
        }
        return false;
    };
    while (!Stopped(stop)) {
        // Waits for a full block of room before reading the source, since frames already read
        // could not be put back. Only this side fills the ring, so the room found here cannot
        // shrink before the produce call. The ring must hold at least 512 frames for this to pass.
        if (kp_ring_avail(&ring) < kChunkFrames) {
            if (hostGone()) {
                return false;
            }
            std::this_thread::sleep_for(kPollInterval);
            continue;
        }
        const uint32_t n = source.read(in.data(), kChunkFrames);
        if (n == 0) {
            break;
        }
        MapChannels(in.data(), source.channels(), out.data(), ring.channels, n);
        const uint32_t taken = kp_ring_produce(&ring, out.data(), n, nullptr);
        // Uses the mapped block and the accepted count, so the tap carries the device's channel
        // layout and no frame the ring refused.
        publish(out.data(), taken);
    }
    // Let the host take what is queued before the client goes.
    while (!Stopped(stop) && kp_ring_used(&ring) > 0) {
        if (hostGone()) {
            return false;
        }
        std::this_thread::sleep_for(kPollInterval);
    }
    return true;
}

bool Player::tapAs(const std::string& bundleId, const std::string& name, std::string* error) {
    const uint32_t tapChannels = std::min(channels(), kp_apptap_max_channels);
    // The new writer is opened before reset closes an earlier one; if opening fails, the earlier
    // tap is gone too.
    tap_.reset(kp_apptap_writer_open(bundleId.c_str(), name.c_str(), rate(), tapChannels));
    if (!tap_) {
        if (error) {
            *error = "cannot publish the application tap (identifier and name must be 1 to " +
                     std::to_string(kp_apptap_text_size - 1) + " bytes)";
        }
        return false;
    }
    tapFrames_.resize(size_t(kChunkFrames) * tapChannels);
    return true;
}

void Player::publish(const float* frames, uint32_t count) {
    if (!tap_ || count == 0) {
        return;
    }
    const uint32_t all = channels();
    const uint32_t tapped = std::min(all, kp_apptap_max_channels);
    if (tapped == all) {
        kp_apptap_write(tap_.get(), frames, count);
        return;
    }
    // Packs the leading channels of each frame together. With 10 device channels and 8 tapped,
    // frame 1 is copied from sample 10 to sample 8. The count must stay within kChunkFrames, the
    // size tapAs gave the buffer.
    for (uint32_t f = 0; f < count; ++f) {
        std::copy_n(frames + size_t(f) * all, tapped, tapFrames_.data() + size_t(f) * tapped);
    }
    kp_apptap_write(tap_.get(), tapFrames_.data(), count);
}

std::unique_ptr<Recorder> Recorder::Open(const std::string& device, std::string* error,
                                         const std::string& socketPath) {
    auto stream =
        audiohost::OpenClientStream(device, audiohost::ClientDirection::Record, error, socketPath);
    return stream ? std::unique_ptr<Recorder>(new Recorder(std::move(*stream))) : nullptr;
}

uint64_t Recorder::record(const std::function<bool(const float*, uint32_t)>& sink, uint64_t frames,
                          const std::atomic<bool>* stop) {
    kp_ring ring = stream_.segment->ring();
    std::vector<float> buffer(size_t(kChunkFrames) * ring.channels);
    uint64_t done = 0;
    while (!Stopped(stop) && (frames == 0 || done < frames)) {
        const uint64_t waiting = kp_ring_used(&ring);
        // The connection is checked only when nothing waits, so frames found in the ring are
        // delivered before a closed connection ends the loop.
        if (waiting == 0) {
            if (stream_.connection->Closed()) {
                break;
            }
            std::this_thread::sleep_for(kPollInterval);
            continue;
        }
        // Never asks for more than is waiting, because the consume call would fill the rest with
        // zeros. A limit of 1000 with enough frames waiting is taken as 512, then 488.
        uint64_t want = std::min<uint64_t>(waiting, kChunkFrames);
        if (frames) {
            want = std::min(want, frames - done);
        }
        const uint32_t n = kp_ring_consume(&ring, buffer.data(), uint32_t(want), nullptr);
        // Counted before the sink answers, so the total includes a block the sink refused.
        done += n;
        if (!sink(buffer.data(), n)) {
            break;
        }
    }
    return done;
}

} // namespace kptools
