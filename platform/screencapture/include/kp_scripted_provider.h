#pragma once
// A capture provider for tests: the test sets the applications, windows,
// activation policies, permission and errors, decides when (or whether) each
// completion arrives, and pushes sample buffers of any format into streams.
// Completions set to arrive at once run on the calling thread.

#include "kp_screencapture.h"

#include <map>
#include <mutex>

namespace sc {

// When a completion arrives.
enum class Reply {
    immediately, // on the calling thread, before the call returns
    held,        // when the test releases it
    never,       // dropped: the platform never answers
};

// What the streams made from now on do.
struct StreamScript {
    std::optional<NSError> addOutputError{};
    Reply startReply = Reply::immediately;
    std::optional<NSError> startError{};
    Reply stopReply = Reply::immediately;
};

class ScriptedStream : public SCStream {
  public:
    ScriptedStream(SCContentFilter filter, SCStreamConfiguration configuration,
                   std::weak_ptr<SCStreamDelegate> delegate, StreamScript script);

    std::optional<NSError> addStreamOutput(std::shared_ptr<SCStreamOutput> output,
                                           SCStreamOutputType type,
                                           SampleHandlerQueue queue) override;
    void startCapture(SCCompletion completion) override;
    void stopCapture(SCCompletion completion) override;

    const SCContentFilter& filter() const { return filter_; }
    const SCStreamConfiguration& configuration() const { return configuration_; }
    bool startRequested() const;
    bool stopRequested() const;
    bool hasAudioOutput() const;

    // Hands a sample buffer to the output registered for `type`, on its
    // queue. False when no output is registered for the type.
    bool deliver(std::shared_ptr<const CMSampleBuffer> buffer,
                 SCStreamOutputType type = SCStreamOutputType::audio);
    // The platform stops the stream on its own; the delegate is told on the
    // calling thread.
    void stopByPlatform(const std::optional<NSError>& error);
    // Releases a held start or stop completion (false when none is held).
    bool completeStart(const std::optional<NSError>& error = std::nullopt);
    bool completeStop();

  private:
    struct Registered {
        std::shared_ptr<SCStreamOutput> output;
        SampleHandlerQueue queue;
    };

    const SCContentFilter filter_;
    const SCStreamConfiguration configuration_;
    const std::weak_ptr<SCStreamDelegate> delegate_;
    const StreamScript script_;
    mutable std::mutex mutex_;
    std::map<SCStreamOutputType, Registered> outputs_;
    SCCompletion heldStart_;
    SCCompletion heldStop_;
    bool startRequested_ = false;
    bool stopRequested_ = false;
};

class ScriptedProvider : public CaptureProvider {
  public:
    void setContent(SCShareableContent content);
    void setContentError(std::optional<NSError> error);
    void setContentReply(Reply reply);
    // Answers the held content requests with the content (or error) set now.
    void releaseContent();
    // Unknown processes cannot be looked up (no value).
    void setActivationPolicy(pid_t pid, std::optional<ActivationPolicy> policy);
    void setAuthorized(bool authorized);
    void setStreamScript(StreamScript script);

    int contentRequests() const;
    // Every stream made so far, oldest first.
    std::vector<std::shared_ptr<ScriptedStream>> streams() const;
    // The newest stream whose filter names a window of `pid`, or null.
    std::shared_ptr<ScriptedStream> latestStreamFor(pid_t pid) const;

    void getShareableContent(bool excludingDesktopWindows, bool onScreenWindowsOnly,
                             ShareableContentCompletion completion) override;
    std::optional<ActivationPolicy> activationPolicyForProcess(pid_t pid) override;
    std::shared_ptr<SCStream> makeStream(const SCContentFilter& filter,
                                         const SCStreamConfiguration& configuration,
                                         std::weak_ptr<SCStreamDelegate> delegate) override;
    bool preflightScreenCaptureAccess() override;
    void requestScreenCaptureAccess(std::function<void(bool)> completion) override;

  private:
    mutable std::mutex mutex_;
    SCShareableContent content_;
    std::optional<NSError> contentError_;
    Reply contentReply_ = Reply::immediately;
    std::vector<ShareableContentCompletion> heldContent_;
    int contentRequests_ = 0;
    std::map<pid_t, std::optional<ActivationPolicy>> policies_;
    bool authorized_ = true;
    StreamScript streamScript_;
    std::vector<std::shared_ptr<ScriptedStream>> streams_;
};

// ---- Sample buffers for tests ------------------------------------------------

enum class PcmKind { float32, int16, int32 };

struct PcmLayout {
    PcmKind kind = PcmKind::float32;
    uint32_t channels = 2;
    bool interleaved = false;
    double rate = 48000;
};

// A sample buffer of `frames` frames whose sample (frame, channel) is
// `sample(frame, channel)` in full scale (integers scaled by 2^(bits-1) and
// clamped). Interleaved audio comes in one buffer, non-interleaved in one
// buffer per channel.
std::shared_ptr<CMSampleBuffer>
makePcmSampleBuffer(const PcmLayout& layout, uint32_t frames,
                    const std::function<double(uint32_t, uint32_t)>& sample);

} // namespace sc
