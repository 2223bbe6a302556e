/*
 * Builds audio sample buffers in memory and reads them back through calls modelled on the
 * platform's Core Media functions. The builder fills in a format, a frame count and one byte
 * buffer per channel, and the accessors report those fields. Extracting an audio buffer list
 * copies no sample data: its entries point into the sample buffer's own bytes, so the sample
 * buffer has to outlive the list.
 */
#include "kp_screencapture.h"

#include <cstring>

namespace sc {

// AudioBufferList already has room for one AudioBuffer, so only buffers past the first add to the
// size. Three buffers need the struct plus two entries; zero and one both need just the struct.
size_t audioBufferListSize(uint32_t buffers) {
    const uint32_t extra = buffers > 1 ? buffers - 1 : 0;
    return sizeof(AudioBufferList) + size_t{extra} * sizeof(AudioBuffer);
}

const AudioStreamBasicDescription*
CMSampleBufferGetStreamBasicDescription(const CMSampleBuffer& sbuf) {
    return sbuf.format ? &*sbuf.format : nullptr;
}

uint32_t CMSampleBufferGetNumSamples(const CMSampleBuffer& sbuf) {
    return sbuf.numSamples;
}

OSStatus CMSampleBufferGetAudioBufferListWithRetainedBlockBuffer(const CMSampleBuffer& sbuf,
                                                                 size_t* sizeNeeded,
                                                                 AudioBufferList* list,
                                                                 size_t listSize,
                                                                 CMBlockBufferRef* blockBufferOut) {
    const size_t needed = audioBufferListSize(static_cast<uint32_t>(sbuf.buffers.size()));
    if (sizeNeeded) {
        *sizeNeeded = sbuf.sizeQueryStatus == 0 ? needed : 0;
    }
    // Without a list this is a pure size query. A caller asks for the size, allocates, then calls
    // again with a list, and from there extractStatus decides the outcome instead of
    // sizeQueryStatus.
    if (!list) {
        return sbuf.sizeQueryStatus;
    }
    if (sbuf.extractStatus != 0) {
        return sbuf.extractStatus;
    }
    if (listSize < needed) {
        return kCMSampleBufferError_ArrayTooSmall;
    }
    std::memset(list, 0, needed);
    list->mNumberBuffers = static_cast<uint32_t>(sbuf.buffers.size());
    for (size_t i = 0; i < sbuf.buffers.size(); ++i) {
        const CMSampleBuffer::Buffer& b = sbuf.buffers[i];
        AudioBuffer& out = list->mBuffers[i];
        out.mNumberChannels = b.numberChannels;
        out.mDataByteSize = static_cast<uint32_t>(b.bytes.size());
        // The list hands out writable pointers, as the platform's does; the
        // bytes belong to the sample buffer, which the block buffer keeps.
        out.mData =
            b.nullData || b.bytes.empty() ? nullptr : const_cast<unsigned char*>(b.bytes.data());
    }
    if (blockBufferOut) {
        // Aliasing an empty owner: the caller's sample buffer outlives the
        // call, and the block buffer only has to keep the bytes reachable.
        *blockBufferOut = std::make_shared<int>(0);
    }
    return 0;
}

std::shared_ptr<CMSampleBuffer> makeNonInterleavedFloatBuffer(const float* interleaved,
                                                              uint32_t frames, uint32_t channels,
                                                              uint32_t rate) {
    auto sbuf = std::make_shared<CMSampleBuffer>();
    AudioStreamBasicDescription asbd;
    asbd.mSampleRate = rate;
    asbd.mFormatFlags =
        kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked | kAudioFormatFlagIsNonInterleaved;
    // Each buffer carries one channel, so a frame spans a single float whatever the channel count.
    asbd.mBytesPerPacket = asbd.mBytesPerFrame = sizeof(float);
    asbd.mChannelsPerFrame = channels;
    asbd.mBitsPerChannel = 32;
    sbuf->format = asbd;
    sbuf->numSamples = frames;
    for (uint32_t c = 0; c < channels; ++c) {
        CMSampleBuffer::Buffer b;
        b.numberChannels = 1;
        b.bytes.resize(size_t{frames} * sizeof(float));
        auto* dst = reinterpret_cast<float*>(b.bytes.data());
        for (uint32_t f = 0; f < frames; ++f) {
            // With stereo input, frame 2 of channel 1 is read from index 2 * 2 + 1 = 5 and lands
            // at dst[2].
            dst[f] = interleaved[size_t{f} * channels + c];
        }
        sbuf->buffers.push_back(std::move(b));
    }
    return sbuf;
}

} // namespace sc
