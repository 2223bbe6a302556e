#pragma once
// The capture provider over PipeWire: every program that plays through
// PipeWire has one or more playback stream nodes (media class
// "Stream/Output/Audio"), so any program can be captured without its help.
//
// - The shareable applications are the programs with playback streams,
//   grouped by bundle identifier: the application id of the stream (or of
//   its client), falling back to the process binary. The name is the
//   application name, the pid the process id. Each application has one
//   on-screen window, so that a window filter selects it. This process's
//   own streams are never listed.
// - A stream of an application links one capture stream to the output
//   ports of each of its playback streams (the program goes on playing to
//   its own sink), mixes them and delivers 32-bit float, non-interleaved
//   sample buffers at the configured rate and channel count.
// - When one of the captured playback streams ends, or the application
//   starts another, the stream stops with an error: its delegate is told,
//   and a new stream takes up the current set.
// - Screen-recording permission: granted when the session lets this
//   process see the clients of other processes; PipeWire has no prompt.

#include "kp_screencapture.h"

#include <chrono>
#include <memory>
#include <mutex>

namespace sc {

class PipeWireConnection;

// True when a PipeWire daemon answers a connection and a round trip within
// `timeout`.
bool pipeWireDaemonAnswers(std::chrono::milliseconds timeout = std::chrono::milliseconds(1500));

class PipeWireCaptureProvider : public CaptureProvider {
  public:
    // Connects at once; a later scan connects again when the daemon was not
    // there or went away.
    PipeWireCaptureProvider();
    ~PipeWireCaptureProvider() override;

    // True while connected to a daemon.
    bool connected();

    void getShareableContent(bool excludingDesktopWindows, bool onScreenWindowsOnly,
                             ShareableContentCompletion completion) override;
    std::optional<ActivationPolicy> activationPolicyForProcess(pid_t pid) override;
    std::shared_ptr<SCStream> makeStream(const SCContentFilter& filter,
                                         const SCStreamConfiguration& configuration,
                                         std::weak_ptr<SCStreamDelegate> delegate) override;
    bool preflightScreenCaptureAccess() override;
    // PipeWire cannot be asked: answers the preflight.
    void requestScreenCaptureAccess(std::function<void(bool)> completion) override;

  private:
    // The live connection, made again when there is none.
    std::shared_ptr<PipeWireConnection> connection();

    std::mutex mutex_;
    std::shared_ptr<PipeWireConnection> connection_;
};

// Frames of one delivered sample buffer at most.
constexpr uint32_t kPipeWireChunkFrames = 1024;

// Mixes the audio of several sources that run on one clock into one stereo
// stream: each source adds its frames at its own position, and frames are
// handed on once every source has reached them. A source that falls more
// than `maxSkewFrames` behind the leading one counts as silent up to there,
// so that a paused stream cannot hold the others back.
class StreamMixer {
  public:
    StreamMixer(size_t sources, uint32_t maxSkewFrames);
    // Adds `frames` frames of source `source` (left and right; `right` may
    // equal `left`). Appends the frames that became complete to `out`,
    // interleaved stereo.
    void add(size_t source, const float* left, const float* right, uint32_t frames,
             std::vector<float>& out);

  private:
    const uint32_t maxSkew_;
    std::vector<uint64_t> written_; // per source: frames added since the start
    uint64_t emitted_ = 0;          // frames handed on
    std::vector<float> pending_;    // interleaved stereo from emitted_ on
};

} // namespace sc
