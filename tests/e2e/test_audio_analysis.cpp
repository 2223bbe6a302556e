// The measurements the end-to-end tests judge audio by: they must read a
// clean tone as clean, at its level and pitch, and find every kind of break
// a glitching path leaves in it.

#include "AudioAnalysis.h"
#include "kp_hal_sim.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <numbers>
#include <random>

namespace {

// Shared by the synthesis and the measurements: 1000 Hz is exactly 48 samples a cycle here, the
// figure behind many of the frame numbers below.
constexpr double kRate = 48000;

// A phase-continuous sine whose frequency may change at `switchFrame`.
std::vector<float> Tone(size_t frames, double frequency, double peak, size_t switchFrame = 0,
                        double secondFrequency = 0) {
    std::vector<float> out(frames);
    // The phase accumulates instead of being computed from i, so a change of frequency bends the
    // tone without a step.
    double phase = 0.3; // not at a crossing, so the first sample is not 0
    for (size_t i = 0; i < frames; ++i) {
        out[i] = float(peak * std::sin(phase));
        // A switchFrame of 0 means no change. The sample at switchFrame itself is already written,
        // so the new frequency first shows in the step to the sample after it.
        const double f = switchFrame != 0 && i >= switchFrame ? secondFrequency : frequency;
        phase += 2.0 * std::numbers::pi * f / kRate;
    }
    return out;
}

TEST(AudioAnalysis, LevelAndFrequencyOfSteadyTones) {
    struct Case {
        double frequency, peak;
    };
    for (const Case c : {Case{997, 0.5}, Case{1000, 0.1}, Case{440, 0.25}, Case{5000, 0.9}}) {
        SCOPED_TRACE(c.frequency);
        const std::vector<float> tone = Tone(2 * 48000, c.frequency, c.peak);
        // The RMS of a sine is its peak over the square root of 2: a peak of 0.5 must read -9.03
        // dB, with no offset that would make a full-scale sine 0 dB.
        EXPECT_NEAR(kptest::RmsDb(tone), 20 * std::log10(c.peak / std::sqrt(2.0)), 0.01);
        // The samples need not hit the crest. At 5000 Hz the nearest one lies 2.19 degrees off it,
        // so a peak of 0.9 reads about 0.0007 low, within the tolerance.
        EXPECT_NEAR(kptest::Peak(tone), c.peak, 1e-3);
        // One part in a million over 96000 frames is finer than a sample: a crossing misplaced by
        // one whole frame would already cost about 10 ppm.
        EXPECT_NEAR(kptest::ZeroCrossingFrequency(tone, kRate), c.frequency, c.frequency * 1e-6);
    }
    // Empty input and silence both count as level zero, whose logarithm is minus infinity; the
    // frequency of silence is 0 and not a NaN.
    EXPECT_EQ(kptest::RmsDb({}), -INFINITY);
    const std::vector<float> silence(1000, 0.0f);
    EXPECT_EQ(kptest::RmsDb(silence), -INFINITY);
    EXPECT_EQ(kptest::ZeroCrossingFrequency(silence, kRate), 0.0);
    EXPECT_NEAR(kptest::LinearToDb(0.5), -6.0206, 1e-4);
}

TEST(AudioAnalysis, NoiseAroundZeroAddsNoCrossings) {
    // Near a crossing this tone moves only about 0.0065 per sample, less than the noise added
    // below, so the sign can flip several times around one crossing. Counting every sign change
    // would read too high.
    std::vector<float> tone = Tone(48000, 100, 0.5);
    // The fixed seed gives the same noise on every run.
    std::mt19937 random(7);
    std::uniform_real_distribution<float> noise(-0.01f, 0.01f);
    for (float& v : tone) {
        v += noise(random);
    }
    EXPECT_NEAR(kptest::ZeroCrossingFrequency(tone, kRate), 100, 0.1);
}

TEST(AudioAnalysis, FrequencyTrackFollowsAPitchChange) {
    // 0.05 % up after one second: what a drifting resampler does to a tone.
    const std::vector<float> tone = Tone(2 * 48000, 1000, 0.5, 48000, 1000.5);
    // Windows of 12000 frames cut the 96000 into eight, and the change at 48000 falls on the
    // border between the fourth and fifth, so no window mixes the two pitches.
    const std::vector<double> track = kptest::FrequencyTrack(tone, kRate, 12000);
    ASSERT_EQ(track.size(), 8u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_NEAR(track[i], 1000.0, 0.01) << i;
        EXPECT_NEAR(track[4 + i], 1000.5, 0.01) << i;
    }
    EXPECT_TRUE(kptest::FrequencyTrack(tone, kRate, 0).empty());
}

TEST(AudioAnalysis, AudibleRangeSkipsTheSilenceAroundATone) {
    std::vector<float> signal(1000, 0.0f);
    const std::vector<float> tone = Tone(4800, 1000, 0.5);
    signal.insert(signal.end(), tone.begin(), tone.end());
    signal.resize(signal.size() + 500, 0.0f);
    const kptest::Range range = kptest::AudibleRange(signal, 0.01f);
    // The tone's first sample is 0.5 * sin(0.3), about 0.148 and well above the threshold, so the
    // start can be checked exactly.
    EXPECT_EQ(range.begin, 1000u);
    EXPECT_GE(range.end, 1000u + 4800 - 24); // the tone's last sample may be small
    EXPECT_LE(range.end, 1000u + 4800);
    // The margin comes off both ends, hence 200 fewer. A margin as long as the range must give an
    // empty span and not wrap the unsigned size.
    EXPECT_EQ(kptest::Inner(signal, range, 100).size(), range.size() - 200);
    EXPECT_TRUE(kptest::Inner(signal, range, range.size()).empty());
    EXPECT_EQ(kptest::AudibleRange(std::vector<float>(10, 0.0f), 0.01f).size(), 0u);
}

TEST(AudioAnalysis, DiscontinuitiesOfEveryKindAreFound) {
    using Kind = kptest::Discontinuity::Kind;
    struct Case {
        const char* name;
        std::function<void(std::vector<float>&)> damage;
        std::vector<std::pair<Kind, size_t>> expected; // kind and frame (±3)
    };
    // Expected frames index the damaged signal; a jump is placed at the last sample before the
    // break. The lost stretch of 363 samples is seven cycles and 27 samples, so the phase cannot
    // line up again; a loss of 336 would join without a trace. The repeated sample is the faintest
    // break, about 4 % of the peak off the tone.
    const std::vector<Case> cases = {
        {"clean", [](std::vector<float>&) {}, {}},
        {"quiet noise of a resampler",
         [](std::vector<float>& s) {
             std::mt19937 random(3);
             std::uniform_real_distribution<float> noise(-3e-5f, 3e-5f);
             for (float& v : s) {
                 v += noise(random);
             }
         },
         {}},
        {"a dropout of 10 samples",
         [](std::vector<float>& s) { std::fill(s.begin() + 24000, s.begin() + 24010, 0.0f); },
         {{Kind::ZeroRun, 24000}}},
        {"one sample zeroed",
         [](std::vector<float>& s) { s[24005] = 0.0f; },
         {{Kind::Jump, 24004}}},
        {"one sample skipped",
         [](std::vector<float>& s) { s.erase(s.begin() + 30007); },
         {{Kind::Jump, 30006}}},
        {"one sample repeated",
         [](std::vector<float>& s) { s.insert(s.begin() + 30007, s[30007]); },
         {{Kind::Jump, 30007}}},
        {"a stretch lost",
         [](std::vector<float>& s) { s.erase(s.begin() + 40001, s.begin() + 40001 + 363); },
         {{Kind::Jump, 40000}}},
        {"two breaks",
         [](std::vector<float>& s) {
             std::fill(s.begin() + 10000, s.begin() + 10362, 0.0f);
             // Zeroing keeps the length, so the first break does not shift the position of this
             // one.
             s.erase(s.begin() + 50003);
         },
         {{Kind::ZeroRun, 10000}, {Kind::Jump, 50002}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case damages a fresh tone, so breaks do not add up from case to case.
        std::vector<float> signal = Tone(96000, 1000, 0.5);
        c.damage(signal);
        const auto found = kptest::FindDiscontinuities(signal, kRate, 1000, 0.5);
        // This must stop the test on a mismatch, because the loop below indexes both lists with
        // the same i.
        ASSERT_EQ(found.size(), c.expected.size()) << kptest::Describe(found, kRate);
        for (size_t i = 0; i < found.size(); ++i) {
            EXPECT_EQ(found[i].kind, c.expected[i].first) << i;
            EXPECT_NEAR(double(found[i].frame), double(c.expected[i].second), 3.0) << i;
        }
    }
}

TEST(AudioAnalysis, AZeroSampleWhereTheToneCrossesZeroIsNoBreak) {
    // At 997 Hz the samples fall on every phase in turn, so some land next
    // to a crossing; one of them rounded to 0 is what a tone does.
    std::vector<float> signal = Tone(48000, 997, 0.5);
    // Zeroing a sample below 0.002 moves it by at most 0.4 % of the peak, while neighbouring
    // samples near a crossing lie about 0.065 apart.
    const auto near = std::find_if(signal.begin() + 100, signal.end(),
                                   [](float v) { return std::fabs(v) < 0.002f; });
    ASSERT_NE(near, signal.end());
    *near = 0.0f;
    const auto found = kptest::FindDiscontinuities(signal, kRate, 997, 0.5);
    EXPECT_TRUE(found.empty()) << kptest::Describe(found, kRate);
}

TEST(AudioAnalysis, ZeroRunsAreMeasuredAndDescribed) {
    std::vector<float> signal = Tone(48000, 1000, 0.5);
    // Frame 4800 is 0.1 s at 48000 Hz, the time the description must print.
    std::fill(signal.begin() + 4800, signal.begin() + 4800 + 362, 0.0f);
    const auto found = kptest::FindDiscontinuities(signal, kRate, 1000, 0.5);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].length, 362u);
    EXPECT_EQ(kptest::Describe(found, kRate), "  0.1000 s: 362 samples of silence\n");
    // Below a longer minimum run the dropout is still found, as the jumps
    // at its two edges.
    const auto edges = kptest::FindDiscontinuities(signal, kRate, 1000, 0.5, 400);
    ASSERT_EQ(edges.size(), 2u) << kptest::Describe(edges, kRate);
    EXPECT_EQ(edges[0].kind, kptest::Discontinuity::Kind::Jump);
    EXPECT_NEAR(double(edges[0].frame), 4800, 3);
    EXPECT_NEAR(double(edges[1].frame), 4800 + 362, 3);

    // Frame 48 is 0.0010 s, and 0.5 is already a fraction of the peak. With a limit of 2, ten of
    // the twelve entries are only counted.
    std::vector<kptest::Discontinuity> many(12, {kptest::Discontinuity::Kind::Jump, 48, 1, 0.5});
    const std::string text = kptest::Describe(many, kRate, 2);
    EXPECT_NE(text.find("0.0010 s: jump of 0.500 of the peak"), std::string::npos);
    EXPECT_NE(text.find("... and 10 more"), std::string::npos);
}

TEST(AudioAnalysis, ReadsOneChannelOfAWavFile) {
    // mkdtemp writes the folder's name over the X's, so this must be a writable array.
    char pattern[] = "/tmp/kp_analysis_XXXXXX";
    const std::string dir = mkdtemp(pattern);
    const std::string path = dir + "/two.wav";
    {
        kp::hal::WavWriter writer;
        // A rate other than kRate shows that the reader takes it from the file.
        ASSERT_TRUE(writer.open(path, 2, 44100));
        // Three interleaved frames, the right channel the negative of the left, so a mixed-up
        // channel shows in the sign.
        const float frames[] = {0.1f, -0.1f, 0.2f, -0.2f, 0.3f, -0.3f};
        writer.write(frames, 3);
    }
    std::string error;
    const auto right = kptest::ReadWavChannel(path, 1, &error);
    ASSERT_TRUE(right) << error;
    EXPECT_EQ(right->rate, 44100u);
    EXPECT_EQ(right->samples, (std::vector<float>{-0.1f, -0.2f, -0.3f}));
    // Channels count from 0, so 2 is the first one a stereo file lacks.
    EXPECT_FALSE(kptest::ReadWavChannel(path, 2, &error));
    EXPECT_NE(error.find("no channel 2"), std::string::npos);
    EXPECT_FALSE(kptest::ReadWavChannel(dir + "/missing.wav", 0, &error));

    // The tail alone: the last frames as the header counts them.
    const auto tail = kptest::ReadWavTail(path, 0, 2, &error);
    ASSERT_TRUE(tail) << error;
    EXPECT_EQ(tail->rate, 44100u);
    EXPECT_EQ(tail->samples, (std::vector<float>{0.2f, 0.3f}));
    // Asking for more frames than the file holds gives all three, not an error.
    const auto whole = kptest::ReadWavTail(path, 1, 100, &error);
    ASSERT_TRUE(whole) << error;
    EXPECT_EQ(whole->samples, right->samples);
    EXPECT_FALSE(kptest::ReadWavTail(path, 2, 1, &error));
    EXPECT_FALSE(kptest::ReadWavTail(dir + "/missing.wav", 0, 1, &error));
    std::system(("rm -rf '" + dir + "'").c_str());
}

} // namespace
