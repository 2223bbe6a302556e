// The mixer that joins the capture streams of one application's playback
// streams into one stereo stream.
#include "kp_pipewire_provider.h"

#include <gtest/gtest.h>

#include <vector>

using namespace sc;

namespace {

std::vector<float> constant(uint32_t frames, float value) {
    return std::vector<float>(frames, value);
}

} // namespace

TEST(StreamMixer, OneSourcePassesThroughInterleaved) {
    StreamMixer mixer(1, 100);
    const std::vector<float> left{0.1f, 0.2f, 0.3f}, right{-0.1f, -0.2f, -0.3f};
    std::vector<float> out;
    mixer.add(0, left.data(), right.data(), 3, out);
    EXPECT_EQ(out, (std::vector<float>{0.1f, -0.1f, 0.2f, -0.2f, 0.3f, -0.3f}));
}

TEST(StreamMixer, FramesWaitUntilEverySourceReachedThemAndAreSummed) {
    StreamMixer mixer(2, 1000);
    std::vector<float> out;
    const auto a = constant(8, 0.25f), b = constant(8, 0.5f);
    mixer.add(0, a.data(), a.data(), 8, out);
    EXPECT_TRUE(out.empty()); // the second source has not come yet
    mixer.add(1, b.data(), b.data(), 5, out);
    ASSERT_EQ(out.size(), 10u);
    for (float v : out) {
        EXPECT_FLOAT_EQ(v, 0.75f);
    }
    out.clear();
    mixer.add(1, b.data(), b.data(), 5, out);
    ASSERT_EQ(out.size(), 6u); // up to where the first source stands
    for (float v : out) {
        EXPECT_FLOAT_EQ(v, 0.75f);
    }
    out.clear();
    mixer.add(0, a.data(), a.data(), 2, out);
    ASSERT_EQ(out.size(), 4u); // both stand at 10
    EXPECT_FLOAT_EQ(out[0], 0.75f);
}

TEST(StreamMixer, AStalledSourceCountsAsSilentBeyondTheSkew) {
    StreamMixer mixer(2, 4);
    std::vector<float> out;
    const auto a = constant(10, 0.5f);
    mixer.add(0, a.data(), a.data(), 10, out);
    // The second source never delivers: all but the last 4 frames go on.
    ASSERT_EQ(out.size(), 12u);
    for (float v : out) {
        EXPECT_FLOAT_EQ(v, 0.5f);
    }
    out.clear();
    // When it comes back it joins where the others stand, not in the past.
    const auto b = constant(4, 0.25f);
    mixer.add(1, b.data(), b.data(), 4, out);
    ASSERT_EQ(out.size(), 8u);
    for (float v : out) {
        EXPECT_FLOAT_EQ(v, 0.75f);
    }
}

TEST(StreamMixer, UnknownSourceIsIgnored) {
    StreamMixer mixer(1, 10);
    std::vector<float> out;
    const auto a = constant(4, 1.0f);
    mixer.add(3, a.data(), a.data(), 4, out);
    EXPECT_TRUE(out.empty());
}
