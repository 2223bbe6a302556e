#pragma once
// The audio output and delegate of one capture stream: converts every audio
// sample buffer to interleaved stereo 32-bit float and writes it into the
// capture ring of its application, which the engine reads as a source.

#include "kp_screencapture.h"
#include "kp_transport.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

class AppStreamOutput : public sc::SCStreamOutput,
                        public sc::SCStreamDelegate,
                        public std::enable_shared_from_this<AppStreamOutput> {
  public:
    static constexpr uint32_t kScratchFrames = 8192; // frames converted per buffer at most
    static constexpr uint64_t kListAreaBytes = 136;  // a buffer list of 8 buffers

    // initWithRing:channels:. The ring belongs to the caller and must stay
    // valid until detachRing has been called and the sample queue drained.
    // `channels` is the ring's channel count (the controller passes 2).
    AppStreamOutput(kp_ring* ring, uint32_t channels);
    ~AppStreamOutput() override = default;
    AppStreamOutput(const AppStreamOutput&) = delete;
    AppStreamOutput& operator=(const AppStreamOutput&) = delete;

    // Any thread. Buffers that arrive later are not written into the ring; a
    // conversion already running may still finish.
    void detachRing();

    // On the sample queue: converts an audio buffer into the ring.
    void stream(sc::SCStream& stream, const sc::CMSampleBuffer& sampleBuffer,
                sc::SCStreamOutputType type) override;
    // Any thread: the platform stopped the stream; logs and calls onStop.
    void stream(sc::SCStream& stream, const std::optional<sc::NSError>& error) override;
    void stream(sc::SCStream& stream, sc::CGRect rect) override;

    std::function<void()> onStop() const;
    void setOnStop(std::function<void()> onStop);

    // Largest absolute sample written so far.
    float maxPeak() const { return _maxPeak.load(std::memory_order_relaxed); }

  private:
    void logFirstSample(const sc::AudioStreamBasicDescription* asbd, uint32_t frames,
                        sc::SCStreamOutputType type);
    void logExtractError(const char* format, int status, size_t needed);
    void reportRing(const kp_ring* ring, uint32_t frames);

    // Written only by detachRing, read once per buffer on the sample queue.
    std::atomic<kp_ring*> _ring;
    const uint32_t _channels;
    std::unique_ptr<float[]> _scratch;
    std::unique_ptr<sc::AudioBuffer[]> _ablStorage; // aligned backing of _abl
    sc::AudioBufferList* _abl;
    const uint64_t _ablSize = kListAreaBytes;
    bool _loggedExtractError = false;
    double _lastReport = 0;
    uint64_t _totalFrames = 0;
    double _firstAudioTime = 0;
    bool _loggedFirstVideo = false;
    bool _loggedFirstAudio = false;
    bool _loggedFirstAudioPeak = false;
    // Read by the delayed peak report on the main thread.
    std::atomic<float> _maxPeak{0.0f};
    mutable std::mutex _onStopMutex;
    std::function<void()> _onStop;
};
