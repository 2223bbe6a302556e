#pragma once
// The screen-capture platform: shareable content (applications, windows,
// displays), the running applications' activation policy, content filters,
// stream configurations, capture streams with an audio output delivered on a
// caller-chosen queue, sample buffers with their audio format and buffer list,
// and the screen-recording permission.
//
// Everything lives in namespace sc. The calls a capture client makes go to a
// CaptureProvider; the process has one installed provider (sharedProvider),
// which tests replace with a ScriptedProvider (kp_scripted_provider.h).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace sc {

// ---- Plain values ---------------------------------------------------------

struct CGRect {
    double x = 0, y = 0, width = 0, height = 0;
};

// A failure as the platform reports it. Passed as std::optional<NSError>:
// no value means success.
struct NSError {
    std::string domain;
    long code = 0;
    std::string localizedDescription;
};

struct SCRunningApplication {
    std::string bundleIdentifier; // empty when the application has none
    std::string applicationName;  // empty when unknown
    pid_t processID = 0;
};

struct SCWindow {
    uint32_t windowID = 0;
    CGRect frame;
    std::string title; // empty when the window has none
    long windowLayer = 0;
    bool onScreen = true;
    // The owning application, when the platform knows it.
    std::optional<SCRunningApplication> owningApplication;
};

struct SCDisplay {
    uint32_t displayID = 0;
    long width = 0, height = 0;
};

struct SCShareableContent {
    std::vector<SCRunningApplication> applications;
    std::vector<SCWindow> windows;
    std::vector<SCDisplay> displays;
};

// NSApplicationActivationPolicy.
enum class ActivationPolicy { regular = 0, accessory = 1, prohibited = 2 };

// Desktop-independent window filter: the one window captured.
struct SCContentFilter {
    SCWindow window;
};

struct SCStreamConfiguration {
    bool capturesAudio = false;
    bool excludesCurrentProcessAudio = false;
    long sampleRate = 48000;
    long channelCount = 2;
    long width = 1920;
    long height = 1080;
    bool showsCursor = true;
};

enum class SCStreamOutputType : long { screen = 0, audio = 1 };

// ---- Audio data (the CoreMedia and CoreAudio shapes) -----------------------

using OSStatus = int32_t;

constexpr uint32_t kAudioFormatFlagIsFloat = 0x1;
constexpr uint32_t kAudioFormatFlagIsSignedInteger = 0x4;
constexpr uint32_t kAudioFormatFlagIsPacked = 0x8;
constexpr uint32_t kAudioFormatFlagIsNonInterleaved = 0x20;
constexpr uint32_t kAudioFormatLinearPCM = 0x6C70636D; // 'lpcm'

// The stream basic description of linear PCM audio. For non-interleaved
// audio the bytes and frames per packet describe one channel's buffer.
struct AudioStreamBasicDescription {
    double mSampleRate = 0;
    uint32_t mFormatID = kAudioFormatLinearPCM;
    uint32_t mFormatFlags = 0;
    uint32_t mBytesPerPacket = 0;
    uint32_t mFramesPerPacket = 1;
    uint32_t mBytesPerFrame = 0;
    uint32_t mChannelsPerFrame = 0;
    uint32_t mBitsPerChannel = 0;
    uint32_t mReserved = 0;
};

struct AudioBuffer {
    uint32_t mNumberChannels;
    uint32_t mDataByteSize; // bytes readable at mData
    void* mData;            // may be null
};

// Variable-length: mNumberBuffers entries follow from mBuffers[0].
// sizeof(AudioBufferList) + 7 * sizeof(AudioBuffer) = 136 bytes hold 8.
struct AudioBufferList {
    uint32_t mNumberBuffers;
    AudioBuffer mBuffers[1];
};

// Bytes an AudioBufferList of `buffers` entries takes.
size_t audioBufferListSize(uint32_t buffers);

// Keeps a sample buffer's audio bytes alive while a client reads them
// through the list it fetched. Releasing = resetting the pointer.
using CMBlockBufferRef = std::shared_ptr<const void>;

// One sample buffer: an optional audio format, a sample (frame) count, and
// the audio buffers. Immutable once built; shared between threads through
// shared_ptr<const CMSampleBuffer>.
class CMSampleBuffer {
  public:
    struct Buffer {
        uint32_t numberChannels = 1;
        std::vector<unsigned char> bytes; // mDataByteSize = bytes.size()
        bool nullData = false;            // hand out mData = null
    };

    std::optional<AudioStreamBasicDescription> format;
    uint32_t numSamples = 0;
    std::vector<Buffer> buffers;
    // Failure injection for tests: a non-zero status answered by the size
    // query or by the extraction.
    OSStatus sizeQueryStatus = 0;
    OSStatus extractStatus = 0;
};

// The format description's stream basic description, or null without one.
// The pointer lives as long as the sample buffer.
const AudioStreamBasicDescription*
CMSampleBufferGetStreamBasicDescription(const CMSampleBuffer& sbuf);
uint32_t CMSampleBufferGetNumSamples(const CMSampleBuffer& sbuf);

// With `list` null, stores the list size needed in `sizeNeeded` and returns
// 0. Otherwise fills `list` (of `listSize` bytes) with the buffers, pointing
// into memory that `blockBufferOut` keeps alive; fails (non-zero) when
// `listSize` is too small. Either output pointer may be null.
OSStatus CMSampleBufferGetAudioBufferListWithRetainedBlockBuffer(const CMSampleBuffer& sbuf,
                                                                 size_t* sizeNeeded,
                                                                 AudioBufferList* list,
                                                                 size_t listSize,
                                                                 CMBlockBufferRef* blockBufferOut);

// A sample buffer as the platform delivers captured audio: `frames` frames
// of `channels` taken from interleaved float samples, as non-interleaved
// 32-bit float at `rate`, one buffer per channel.
std::shared_ptr<CMSampleBuffer> makeNonInterleavedFloatBuffer(const float* interleaved,
                                                              uint32_t frames, uint32_t channels,
                                                              uint32_t rate);

// Error codes this stand-in answers with.
constexpr OSStatus kCMSampleBufferError_ArrayTooSmall = -12737;
constexpr OSStatus kCMSampleBufferError_BufferHasNoSampleSizes = -12735;

// ---- Streams ---------------------------------------------------------------

class SCStream;

// Receives a stream's samples on the queue given to addStreamOutput.
class SCStreamOutput {
  public:
    virtual ~SCStreamOutput() = default;
    // stream:didOutputSampleBuffer:ofType:
    virtual void stream(SCStream& stream, const CMSampleBuffer& sampleBuffer,
                        SCStreamOutputType type) = 0;
};

// Told when the platform stopped a stream on its own (any thread).
class SCStreamDelegate {
  public:
    virtual ~SCStreamDelegate() = default;
    // stream:didStopWithError:
    virtual void stream(SCStream& stream, const std::optional<NSError>& error) = 0;
    // stream:didUpdateContentRect:
    virtual void stream(SCStream&, CGRect) {}
};

// Runs a task on the queue that must receive an output's samples; the tasks
// of one executor run one after another.
using SampleHandlerQueue = std::function<void(std::function<void()>)>;

using SCCompletion = std::function<void(const std::optional<NSError>&)>;

// One capture stream. Holds its outputs strongly while it may still call
// them and its delegate weakly. Completions may arrive on any thread, late,
// or (when the platform misbehaves) never.
class SCStream {
  public:
    virtual ~SCStream() = default;
    // Registers an output for one type of sample. Fails with an error.
    virtual std::optional<NSError> addStreamOutput(std::shared_ptr<SCStreamOutput> output,
                                                   SCStreamOutputType type,
                                                   SampleHandlerQueue queue) = 0;
    virtual void startCapture(SCCompletion completion) = 0;
    // `completion` may be empty: nobody waits.
    virtual void stopCapture(SCCompletion completion) = 0;
};

// ---- The provider ------------------------------------------------------------

using ShareableContentCompletion =
    std::function<void(std::shared_ptr<const SCShareableContent>, const std::optional<NSError>&)>;

class CaptureProvider {
  public:
    virtual ~CaptureProvider() = default;

    // Shareable content; the completion runs on any thread.
    virtual void getShareableContent(bool excludingDesktopWindows, bool onScreenWindowsOnly,
                                     ShareableContentCompletion completion) = 0;
    // The running application of a process, or nothing when it cannot be
    // looked up.
    virtual std::optional<ActivationPolicy> activationPolicyForProcess(pid_t pid) = 0;
    virtual std::shared_ptr<SCStream> makeStream(const SCContentFilter& filter,
                                                 const SCStreamConfiguration& configuration,
                                                 std::weak_ptr<SCStreamDelegate> delegate) = 0;

    // Screen-recording permission: the preflight (never prompts) and the
    // request (may prompt; the answer comes on any thread).
    virtual bool preflightScreenCaptureAccess() = 0;
    virtual void requestScreenCaptureAccess(std::function<void(bool)> completion) = 0;
};

// The installed provider: unless a test installed another, the PipeWire
// provider when a PipeWire daemon answers at the first call, else the
// application-tap provider. Thread-safe.
std::shared_ptr<CaptureProvider> sharedProvider();
void installProvider(std::shared_ptr<CaptureProvider> provider);

} // namespace sc
