#pragma once
// What the providers' capture streams share: the audio output and its
// queue, start and stop with their completions, and the delivery of
// captured frames as the platform's sample buffers.

#include "kp_screencapture.h"

#include <mutex>

namespace sc {

class AudioOutputStream : public SCStream, public std::enable_shared_from_this<AudioOutputStream> {
  public:
    std::optional<NSError> addStreamOutput(std::shared_ptr<SCStreamOutput> output,
                                           SCStreamOutputType type,
                                           SampleHandlerQueue queue) override;
    void startCapture(SCCompletion completion) override;
    void stopCapture(SCCompletion completion) override;

  protected:
    explicit AudioOutputStream(std::string errorDomain) : errorDomain_(std::move(errorDomain)) {}

    NSError error(long code, const std::string& text) const;
    bool hasAudioOutput();
    // Starts delivering: nothing on success.
    virtual std::optional<NSError> begin() = 0;
    // Stops delivering and waits until no delivery runs.
    virtual void halt() = 0;
    // Hands interleaved frames of `channels` on to the audio output's
    // queue, as non-interleaved float sample buffers of at most
    // `chunkFrames` frames each.
    void deliver(const float* interleaved, size_t frames, uint32_t channels, uint32_t rate,
                 uint32_t chunkFrames);

  private:
    const std::string errorDomain_;
    std::mutex outputMutex_;
    std::shared_ptr<SCStreamOutput> audioOutput_;
    SampleHandlerQueue audioQueue_;
};

} // namespace sc
