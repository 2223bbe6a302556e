/*
 * Common part of the capture streams: it keeps the audio output with its queue, wraps a subclass's
 * begin and halt in the start and stop calls, and cuts captured frames into sample buffers. Frames
 * delivered before an output is added are dropped. outputMutex_ guards the output and queue, as
 * adding and delivering may happen on different threads.
 */
#include "audio_output_stream.h"

#include <algorithm>

namespace sc {

std::optional<NSError> AudioOutputStream::addStreamOutput(std::shared_ptr<SCStreamOutput> output,
                                                          SCStreamOutputType type,
                                                          SampleHandlerQueue queue) {
    if (!output || !queue) {
        return error(1, "No output or queue was given.");
    }
    std::lock_guard lock(outputMutex_);
    // Other types are accepted but not kept, so they give no error; a second audio output replaces
    // the first.
    if (type == SCStreamOutputType::audio) {
        audioOutput_ = std::move(output);
        audioQueue_ = std::move(queue);
    }
    return std::nullopt;
}

void AudioOutputStream::startCapture(SCCompletion completion) {
    std::optional<NSError> failure = begin();
    if (completion) {
        completion(failure);
    }
}

void AudioOutputStream::stopCapture(SCCompletion completion) {
    halt();
    if (completion) {
        completion(std::nullopt);
    }
}

NSError AudioOutputStream::error(long code, const std::string& text) const {
    return NSError{errorDomain_, code, text};
}

bool AudioOutputStream::hasAudioOutput() {
    std::lock_guard lock(outputMutex_);
    return audioOutput_ != nullptr;
}

void AudioOutputStream::deliver(const float* interleaved, size_t frames, uint32_t channels,
                                uint32_t rate, uint32_t chunkFrames) {
    std::shared_ptr<SCStreamOutput> output;
    SampleHandlerQueue queue;
    {
        // Copied under the lock and used after it, so a queue that runs its block at once can call
        // addStreamOutput without a deadlock.
        std::lock_guard lock(outputMutex_);
        output = audioOutput_;
        queue = audioQueue_;
    }
    if (!output) {
        return;
    }
    // Held weakly: the platform thread that delivers must never own the
    // stream, or the stream's end could run on that thread inside its own
    // callback. A stream being destroyed delivers nothing more.
    const std::weak_ptr<AudioOutputStream> weak = weak_from_this();
    // chunkFrames must be above zero or the loop would not advance. 2500 frames in chunks of 1024
    // give 1024, 1024 and 452.
    for (size_t first = 0; first < frames; first += chunkFrames) {
        const auto n = static_cast<uint32_t>(std::min<size_t>(chunkFrames, frames - first));
        auto sbuf =
            makeNonInterleavedFloatBuffer(interleaved + first * channels, n, channels, rate);
        queue([weak, output, sbuf] {
            if (const auto self = weak.lock()) {
                output->stream(*self, *sbuf, SCStreamOutputType::audio);
            }
        });
    }
}

} // namespace sc
