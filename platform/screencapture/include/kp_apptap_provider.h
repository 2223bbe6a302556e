#pragma once
// The capture provider over application taps: every live tap (see
// kp_apptap.h) is a capturable, regular application with one on-screen
// window; a stream of it reads the tap's ring on a thread of its own and
// delivers its audio, converted to the configured rate and channel count,
// as non-interleaved 32-bit float sample buffers, as the platform does.
// Screen-recording permission is always granted.

#include "kp_screencapture.h"

namespace sc {

class AppTapProvider : public CaptureProvider {
  public:
    void getShareableContent(bool excludingDesktopWindows, bool onScreenWindowsOnly,
                             ShareableContentCompletion completion) override;
    std::optional<ActivationPolicy> activationPolicyForProcess(pid_t pid) override;
    std::shared_ptr<SCStream> makeStream(const SCContentFilter& filter,
                                         const SCStreamConfiguration& configuration,
                                         std::weak_ptr<SCStreamDelegate> delegate) override;
    bool preflightScreenCaptureAccess() override { return true; }
    void requestScreenCaptureAccess(std::function<void(bool)> completion) override;
};

// Frames of one delivered sample buffer at most.
constexpr uint32_t kAppTapChunkFrames = 1024;

// Converts interleaved frames of `inChannels` at `inRate` to interleaved
// frames of `outChannels` (1 or 2) at `outRate`: mono is copied to both
// sides, channels past the second are dropped, and the rate is changed by
// linear interpolation that carries its phase across calls.
class TapConverter {
  public:
    TapConverter(uint32_t inRate, uint32_t inChannels, uint32_t outRate, uint32_t outChannels);
    // Appends the converted frames of `frames` input frames to `out`.
    void convert(const float* in, uint32_t frames, std::vector<float>& out);

  private:
    const double step_; // input frames per output frame
    const uint32_t inChannels_, outChannels_;
    double phase_ = 0;       // position of the next output frame after prev_
    float prev_[2] = {0, 0}; // the last stereo input frame of the previous call
    bool primed_ = false;
};

} // namespace sc
