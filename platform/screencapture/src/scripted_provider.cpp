/*
 * Plays the platform's side of screen capture from a script, so that a caller can decide what is
 * listed, how requests are answered and when audio arrives. The provider answers content and
 * permission requests from values set beforehand, and gives each stream it makes a copy of the
 * current stream script. A stream records its outputs and requests, and passes delivered buffers
 * to the output on that output's own queue. Replies come at once, are held until released, or
 * never come. State sits behind a mutex in each object, and callbacks run after that mutex is
 * released, so they may call back in. The last part synthesizes PCM sample buffers to deliver.
 */
#include "kp_scripted_provider.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <utility>

namespace sc {

// ---- ScriptedStream ------------------------------------------------------------

ScriptedStream::ScriptedStream(SCContentFilter filter, SCStreamConfiguration configuration,
                               std::weak_ptr<SCStreamDelegate> delegate, StreamScript script)
    : filter_(std::move(filter)), configuration_(configuration), delegate_(std::move(delegate)),
      script_(std::move(script)) {}

// A scripted error is returned before anything is registered, so a later deliver for that type
// finds no output. Otherwise there is one output per type, and adding a second one of the same
// type replaces the first together with its queue.
std::optional<NSError> ScriptedStream::addStreamOutput(std::shared_ptr<SCStreamOutput> output,
                                                       SCStreamOutputType type,
                                                       SampleHandlerQueue queue) {
    if (script_.addOutputError) {
        return script_.addOutputError;
    }
    std::lock_guard lock(mutex_);
    outputs_[type] = Registered{std::move(output), std::move(queue)};
    return std::nullopt;
}

// The request is recorded whatever the reply mode. A held completion waits for completeStart, and
// a second held start overwrites the first one's completion. With any mode other than held or
// immediate the completion is dropped uncalled.
void ScriptedStream::startCapture(SCCompletion completion) {
    {
        std::lock_guard lock(mutex_);
        startRequested_ = true;
        if (script_.startReply == Reply::held) {
            heldStart_ = std::move(completion);
            return;
        }
    }
    if (script_.startReply == Reply::immediately && completion) {
        completion(script_.startError);
    }
}

// Follows the same reply modes as startCapture, but an immediate answer reports success, since the
// script's startError applies only to starting.
void ScriptedStream::stopCapture(SCCompletion completion) {
    {
        std::lock_guard lock(mutex_);
        stopRequested_ = true;
        if (script_.stopReply == Reply::held) {
            heldStop_ = std::move(completion);
            return;
        }
    }
    if (script_.stopReply == Reply::immediately && completion) {
        completion(std::nullopt);
    }
}

bool ScriptedStream::startRequested() const {
    std::lock_guard lock(mutex_);
    return startRequested_;
}

bool ScriptedStream::stopRequested() const {
    std::lock_guard lock(mutex_);
    return stopRequested_;
}

bool ScriptedStream::hasAudioOutput() const {
    std::lock_guard lock(mutex_);
    return outputs_.count(SCStreamOutputType::audio) != 0;
}

// Returns false at once when no output is registered for the type. True means the task is gone,
// not that the output ran: a queue that drops the task also ends the wait.
bool ScriptedStream::deliver(std::shared_ptr<const CMSampleBuffer> buffer,
                             SCStreamOutputType type) {
    Registered target;
    {
        std::lock_guard lock(mutex_);
        auto it = outputs_.find(type);
        if (it == outputs_.end()) {
            return false;
        }
        // The output and queue are copied so that the lock is free while the handler runs; the
        // handler can then call into this stream without blocking on the mutex.
        target = it->second;
    }
    // Waits until the output has handled the buffer, so that a test can look
    // at the ring right after delivering. The wait ends when the task is gone:
    // run and released, or dropped by a queue that no longer exists.
    struct Done {
        std::mutex mutex;
        std::condition_variable changed;
        bool finished = false;
    };
    // Signals completion from its destructor, so running the task and discarding it both count as
    // finished. It is held through a shared_ptr, which lets the queue copy the task: the signal
    // comes only when the last copy is gone.
    struct Notifier {
        std::shared_ptr<Done> done;
        ~Notifier() {
            if (!done) {
                return;
            }
            std::lock_guard lock(done->mutex);
            done->finished = true;
            done->changed.notify_all();
        }
    };
    auto done = std::make_shared<Done>();
    auto notifier = std::make_shared<Notifier>();
    notifier->done = done;
    target.queue([this, output = target.output, buffer, type, notifier] {
        output->stream(*this, *buffer, type);
    });
    // Drops the local reference so that only the task keeps the notifier alive. Without this the
    // destructor could not run before the wait below, which would never end.
    notifier.reset();
    std::unique_lock lock(done->mutex);
    done->changed.wait(lock, [&] { return done->finished; });
    return true;
}

// Reports a stop that the caller did not ask for, so stopRequested_ stays unchanged. Nothing
// happens if the delegate has already been destroyed.
void ScriptedStream::stopByPlatform(const std::optional<NSError>& error) {
    if (auto delegate = delegate_.lock()) {
        delegate->stream(*this, error);
    }
}

bool ScriptedStream::completeStart(const std::optional<NSError>& error) {
    SCCompletion completion;
    {
        std::lock_guard lock(mutex_);
        // Taking the completion out under the lock means each held start is answered at most once;
        // a second call finds nothing and returns false. The error passed in is used here, not the
        // script's startError.
        completion = std::exchange(heldStart_, nullptr);
    }
    if (!completion) {
        return false;
    }
    completion(error);
    return true;
}

bool ScriptedStream::completeStop() {
    SCCompletion completion;
    {
        std::lock_guard lock(mutex_);
        completion = std::exchange(heldStop_, nullptr);
    }
    if (!completion) {
        return false;
    }
    completion(std::nullopt);
    return true;
}

// ---- ScriptedProvider -----------------------------------------------------------

void ScriptedProvider::setContent(SCShareableContent content) {
    std::lock_guard lock(mutex_);
    content_ = std::move(content);
}

void ScriptedProvider::setContentError(std::optional<NSError> error) {
    std::lock_guard lock(mutex_);
    contentError_ = std::move(error);
}

void ScriptedProvider::setContentReply(Reply reply) {
    std::lock_guard lock(mutex_);
    contentReply_ = reply;
}

// Answers the held requests with the content or error set at this moment, not at the time they
// were made. The reply mode is left as it is, so later requests are still held if it says so.
void ScriptedProvider::releaseContent() {
    std::vector<ShareableContentCompletion> held;
    std::shared_ptr<const SCShareableContent> content;
    std::optional<NSError> error;
    {
        std::lock_guard lock(mutex_);
        // Swapping the list out lets a completion ask for content again: the new request goes into
        // heldContent_ and leaves the loop below undisturbed.
        held.swap(heldContent_);
        if (contentError_) {
            error = contentError_;
        } else {
            content = std::make_shared<const SCShareableContent>(content_);
        }
    }
    for (auto& completion : held) {
        completion(content, error);
    }
}

// Storing an empty policy gives the same lookup result as a process that was never set.
void ScriptedProvider::setActivationPolicy(pid_t pid, std::optional<ActivationPolicy> policy) {
    std::lock_guard lock(mutex_);
    policies_[pid] = policy;
}

void ScriptedProvider::setAuthorized(bool authorized) {
    std::lock_guard lock(mutex_);
    authorized_ = authorized;
}

// Applies only to streams made afterwards, because makeStream hands each stream its own copy.
void ScriptedProvider::setStreamScript(StreamScript script) {
    std::lock_guard lock(mutex_);
    streamScript_ = std::move(script);
}

int ScriptedProvider::contentRequests() const {
    std::lock_guard lock(mutex_);
    return contentRequests_;
}

std::vector<std::shared_ptr<ScriptedStream>> ScriptedProvider::streams() const {
    std::lock_guard lock(mutex_);
    return streams_;
}

std::shared_ptr<ScriptedStream> ScriptedProvider::latestStreamFor(pid_t pid) const {
    std::lock_guard lock(mutex_);
    // Walks from the newest stream back, so a process captured twice yields its latest stream.
    // Streams whose window has no owning application are skipped.
    for (auto it = streams_.rbegin(); it != streams_.rend(); ++it) {
        const auto& owner = (*it)->filter().window.owningApplication;
        if (owner && owner->processID == pid) {
            return *it;
        }
    }
    return nullptr;
}

// Both filter flags are ignored, so the whole scripted content is returned. The request is counted
// even when its reply is held or never comes. An error takes precedence over content, which is
// then null.
void ScriptedProvider::getShareableContent(bool, bool, ShareableContentCompletion completion) {
    std::shared_ptr<const SCShareableContent> content;
    std::optional<NSError> error;
    {
        std::lock_guard lock(mutex_);
        ++contentRequests_;
        if (contentReply_ == Reply::held) {
            heldContent_.push_back(std::move(completion));
            return;
        }
        if (contentReply_ == Reply::never) {
            return;
        }
        if (contentError_) {
            error = contentError_;
        } else {
            content = std::make_shared<const SCShareableContent>(content_);
        }
    }
    completion(content, error);
}

std::optional<ActivationPolicy> ScriptedProvider::activationPolicyForProcess(pid_t pid) {
    std::lock_guard lock(mutex_);
    auto it = policies_.find(pid);
    return it == policies_.end() ? std::nullopt : it->second;
}

std::shared_ptr<SCStream> ScriptedProvider::makeStream(const SCContentFilter& filter,
                                                       const SCStreamConfiguration& configuration,
                                                       std::weak_ptr<SCStreamDelegate> delegate) {
    std::lock_guard lock(mutex_);
    auto stream =
        std::make_shared<ScriptedStream>(filter, configuration, std::move(delegate), streamScript_);
    // The provider keeps a strong reference, so a stream stays inspectable after the caller lets
    // go of its own.
    streams_.push_back(stream);
    return stream;
}

bool ScriptedProvider::preflightScreenCaptureAccess() {
    std::lock_guard lock(mutex_);
    return authorized_;
}

void ScriptedProvider::requestScreenCaptureAccess(std::function<void(bool)> completion) {
    const bool answer = preflightScreenCaptureAccess();
    if (completion) {
        completion(answer);
    }
}

// ---- Sample buffers --------------------------------------------------------------

namespace {

uint32_t bitsOf(PcmKind kind) {
    switch (kind) {
    case PcmKind::int16:
        return 16;
    case PcmKind::float32:
    case PcmKind::int32:
        break;
    }
    return 32;
}

// Writes as many bytes as bitsOf gives for the kind, so the caller must have that much room at the
// address. Copying through memcpy puts no alignment demand on the byte buffer.
void storeSample(unsigned char* at, PcmKind kind, double value) {
    switch (kind) {
    case PcmKind::float32: {
        const float f = static_cast<float>(value);
        std::memcpy(at, &f, sizeof f);
        return;
    }
    case PcmKind::int16: {
        // Full scale is asymmetric: -1.0 becomes -32768, while 1.0 scales to 32768 and is clamped
        // to 32767.
        const auto v =
            static_cast<int16_t>(std::clamp(std::lround(value * 32768.0), -32768L, 32767L));
        std::memcpy(at, &v, sizeof v);
        return;
    }
    case PcmKind::int32: {
        const auto v = static_cast<int32_t>(
            std::clamp(std::llround(value * 2147483648.0), -2147483648LL, 2147483647LL));
        std::memcpy(at, &v, sizeof v);
        return;
    }
    }
}

} // namespace

// Builds one shared buffer or one per channel, as the layout asks. The sample function is called
// with frame then channel, frame by frame when interleaved but channel by channel otherwise, so a
// function that keeps state sees a different order.
std::shared_ptr<CMSampleBuffer>
makePcmSampleBuffer(const PcmLayout& layout, uint32_t frames,
                    const std::function<double(uint32_t, uint32_t)>& sample) {
    auto sbuf = std::make_shared<CMSampleBuffer>();
    const uint32_t bits = bitsOf(layout.kind);
    const uint32_t bytes = bits / 8;
    AudioStreamBasicDescription asbd;
    asbd.mSampleRate = layout.rate;
    asbd.mFormatFlags = (layout.kind == PcmKind::float32 ? kAudioFormatFlagIsFloat
                                                         : kAudioFormatFlagIsSignedInteger) |
                        kAudioFormatFlagIsPacked |
                        (layout.interleaved ? 0 : kAudioFormatFlagIsNonInterleaved);
    asbd.mChannelsPerFrame = layout.channels;
    asbd.mBitsPerChannel = bits;
    // An interleaved frame spans all channels: 16-bit stereo takes 4 bytes. Non-interleaved, a
    // frame is counted within one channel's buffer and takes 2.
    asbd.mBytesPerFrame = layout.interleaved ? bytes * layout.channels : bytes;
    asbd.mBytesPerPacket = asbd.mBytesPerFrame;
    sbuf->format = asbd;
    sbuf->numSamples = frames;
    if (layout.interleaved) {
        CMSampleBuffer::Buffer b;
        b.numberChannels = layout.channels;
        b.bytes.resize(size_t{frames} * layout.channels * bytes);
        for (uint32_t f = 0; f < frames; ++f) {
            for (uint32_t c = 0; c < layout.channels; ++c) {
                // For 16-bit stereo, frame 3 of channel 1 starts at byte (3 * 2 + 1) * 2 = 14.
                storeSample(&b.bytes[(size_t{f} * layout.channels + c) * bytes], layout.kind,
                            sample(f, c));
            }
        }
        sbuf->buffers.push_back(std::move(b));
    } else {
        for (uint32_t c = 0; c < layout.channels; ++c) {
            CMSampleBuffer::Buffer b;
            b.numberChannels = 1;
            b.bytes.resize(size_t{frames} * bytes);
            for (uint32_t f = 0; f < frames; ++f) {
                storeSample(&b.bytes[size_t{f} * bytes], layout.kind, sample(f, c));
            }
            sbuf->buffers.push_back(std::move(b));
        }
    }
    return sbuf;
}

} // namespace sc
