/*
 * Exercises a sample-buffer copy call and a scripted capture provider that the tests drive by
 * hand. The buffer tests follow the caller's usual order: ask for the size, pass a list of at
 * least that size, then read the channel data out of it. The provider test switches replies
 * between immediate, held and never, and counts callbacks to show when each one really runs.
 */
#include "kp_scripted_provider.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace sc;

TEST(SampleBuffer, ListSizeQueryAndExtraction) {
    // Channel 0 is a constant 0.5 and channel 1 falls by a quarter per frame, so swapped channels
    // or frames would show in the values below.
    auto sbuf = makePcmSampleBuffer({PcmKind::int16, 2, false}, 4, [](uint32_t f, uint32_t c) {
        return c == 0 ? 0.5 : -double(f) / 4;
    });
    size_t needed = 0;
    ASSERT_EQ(CMSampleBufferGetAudioBufferListWithRetainedBlockBuffer(*sbuf, &needed, nullptr, 0,
                                                                      nullptr),
              0);
    EXPECT_EQ(needed, audioBufferListSize(2));
    // On a 64-bit platform this is 8 bytes up to the first buffer plus 8 buffers of 16 bytes: 8 +
    // 128 = 136.
    EXPECT_EQ(audioBufferListSize(8), 136u);

    alignas(AudioBufferList) unsigned char area[136];
    auto* list = reinterpret_cast<AudioBufferList*>(area);
    CMBlockBufferRef block;
    // One byte less than the queried size must give an error, not a shortened list.
    EXPECT_EQ(CMSampleBufferGetAudioBufferListWithRetainedBlockBuffer(*sbuf, nullptr, list,
                                                                      needed - 1, &block),
              kCMSampleBufferError_ArrayTooSmall);
    ASSERT_EQ(CMSampleBufferGetAudioBufferListWithRetainedBlockBuffer(*sbuf, nullptr, list,
                                                                      sizeof area, &block),
              0);
    EXPECT_TRUE(block);
    ASSERT_EQ(list->mNumberBuffers, 2u);
    // Non-interleaved data has one buffer per channel: 4 frames of 2 bytes make 8.
    EXPECT_EQ(list->mBuffers[0].mDataByteSize, 8u);
    int16_t left[4], right[4];
    std::memcpy(left, list->mBuffers[0].mData, sizeof left);
    std::memcpy(right, list->mBuffers[1].mData, sizeof right);
    // Full scale is 32768, so 0.5 becomes 16384; frame 2 of the right channel is -2/4, hence
    // -16384.
    EXPECT_EQ(left[3], 16384);
    EXPECT_EQ(right[2], -16384);

    const AudioStreamBasicDescription* asbd = CMSampleBufferGetStreamBasicDescription(*sbuf);
    ASSERT_NE(asbd, nullptr);
    EXPECT_EQ(asbd->mFormatFlags &
                  (kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsNonInterleaved),
              kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsNonInterleaved);
    EXPECT_EQ(asbd->mBitsPerChannel, 16u);
    EXPECT_EQ(CMSampleBufferGetNumSamples(*sbuf), 4u);
}

TEST(SampleBuffer, InjectedFailuresAreReported) {
    CMSampleBuffer sbuf;
    sbuf.buffers.resize(1);
    sbuf.sizeQueryStatus = -1;
    // Starts at a nonzero value to prove that a failed query still writes 0.
    size_t needed = 99;
    EXPECT_EQ(
        CMSampleBufferGetAudioBufferListWithRetainedBlockBuffer(sbuf, &needed, nullptr, 0, nullptr),
        -1);
    EXPECT_EQ(needed, 0u);
    // The size query is set back to success, so -2 can only come from the extraction.
    sbuf.sizeQueryStatus = 0;
    sbuf.extractStatus = -2;
    alignas(AudioBufferList) unsigned char area[136];
    EXPECT_EQ(CMSampleBufferGetAudioBufferListWithRetainedBlockBuffer(
                  sbuf, nullptr, reinterpret_cast<AudioBufferList*>(area), sizeof area, nullptr),
              -2);
}

TEST(ScriptedProvider, CompletionsFollowTheScript) {
    ScriptedProvider provider;
    SCShareableContent content;
    content.applications.push_back({"com.example.a", "A", 10});
    provider.setContent(content);

    int answers = 0;
    auto count = [&](std::shared_ptr<const SCShareableContent> c, const std::optional<NSError>& e) {
        EXPECT_TRUE(c);
        EXPECT_FALSE(e);
        ++answers;
    };
    provider.getShareableContent(false, true, count);
    EXPECT_EQ(answers, 1);
    provider.setContentReply(Reply::held);
    provider.getShareableContent(false, true, count);
    EXPECT_EQ(answers, 1);
    provider.releaseContent();
    EXPECT_EQ(answers, 2);
    EXPECT_EQ(provider.contentRequests(), 2);

    provider.setStreamScript({.startReply = Reply::held, .stopReply = Reply::never});
    SCContentFilter filter;
    // The stream is looked up below by this application's process number, 10.
    filter.window.owningApplication = content.applications[0];
    auto stream = provider.makeStream(filter, {}, {});
    int starts = 0, stops = 0;
    stream->startCapture([&](const std::optional<NSError>&) { ++starts; });
    EXPECT_EQ(starts, 0);
    auto scripted = provider.latestStreamFor(10);
    ASSERT_EQ(scripted, stream);
    EXPECT_TRUE(scripted->completeStart());
    // A held start can be answered once; a second attempt finds nothing pending and must not run
    // the callback again.
    EXPECT_FALSE(scripted->completeStart());
    EXPECT_EQ(starts, 1);
    stream->stopCapture([&](const std::optional<NSError>&) { ++stops; });
    EXPECT_TRUE(scripted->stopRequested());
    // With a reply of never, the request is recorded but cannot be completed.
    EXPECT_FALSE(scripted->completeStop());
    EXPECT_EQ(stops, 0);
}
