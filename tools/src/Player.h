#pragma once
// Playing into and recording from a device of the audio host.

#include "kp_apptap.h"
#include "kp_audiohost_client.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kptools {

// Frames to play, interleaved 32-bit float.
class SampleSource {
  public:
    virtual ~SampleSource() = default;
    virtual uint32_t channels() const = 0;
    // Reads up to `frames` frames into `dst` (frames x channels() floats);
    // returns the frames read, 0 at the end.
    virtual uint32_t read(float* dst, uint32_t frames) = 0;
};

// A sine of `frequency` Hz at linear amplitude `level`, every channel alike;
// `frames` frames long (0: endless).
std::unique_ptr<SampleSource> MakeToneSource(double frequency, double level, double rate,
                                             uint32_t channels, uint64_t frames);
// A WAV file (16/24/32-bit PCM or 32-bit float).
std::unique_ptr<SampleSource> MakeWavSource(const std::string& path, uint32_t* rate,
                                            std::string* error);
// Raw interleaved 32-bit float frames of `channels` channels from `file`.
std::unique_ptr<SampleSource> MakeRawSource(std::FILE* file, uint32_t channels);
// Limits a source to `frames` frames.
std::unique_ptr<SampleSource> LimitSource(std::unique_ptr<SampleSource> source, uint64_t frames);

// A playback client of one device.
class Player {
  public:
    // Connects and starts the client; null with `error` set.
    static std::unique_ptr<Player> Open(const std::string& device, std::string* error,
                                        const std::string& socketPath = {});
    uint32_t channels() const { return stream_.segment->channels(); }
    uint32_t rate() const { return stream_.segment->rate(); }

    // Plays `source` until it ends, `stop` turns true or the host goes away,
    // then waits for the host to take what is queued. A source with another
    // channel count is mapped: mono goes to every channel, otherwise channel
    // c plays source channel c (missing ones are silent). Returns false with
    // `error` set when the host went away.
    bool play(SampleSource& source, const std::atomic<bool>* stop, std::string* error);

    // Plays under an application identity: from now on every frame the host
    // takes is also published in this process's application tap (its first
    // eight channels at the device's rate), where per-application capture
    // finds it. False with `error` set when the tap cannot be opened.
    bool tapAs(const std::string& bundleId, const std::string& name, std::string* error);

  private:
    struct TapCloser {
        void operator()(kp_apptap_writer* tap) const { kp_apptap_writer_close(tap); }
    };
    explicit Player(audiohost::ClientStream stream) : stream_(std::move(stream)) {}
    void publish(const float* frames, uint32_t count);

    audiohost::ClientStream stream_;
    std::unique_ptr<kp_apptap_writer, TapCloser> tap_;
    std::vector<float> tapFrames_; // the tapped channels of one chunk
};

// A recording client of one device.
class Recorder {
  public:
    static std::unique_ptr<Recorder> Open(const std::string& device, std::string* error,
                                          const std::string& socketPath = {});
    uint32_t channels() const { return stream_.segment->channels(); }
    uint32_t rate() const { return stream_.segment->rate(); }

    // Hands recorded frames to `sink` until `frames` frames went by (0: no
    // limit), `stop` turns true or the host goes away. `sink` returns false
    // to stop (e.g. a write failed). Returns the frames recorded.
    uint64_t record(const std::function<bool(const float*, uint32_t)>& sink, uint64_t frames,
                    const std::atomic<bool>* stop);

  private:
    explicit Recorder(audiohost::ClientStream stream) : stream_(std::move(stream)) {}
    audiohost::ClientStream stream_;
};

} // namespace kptools
