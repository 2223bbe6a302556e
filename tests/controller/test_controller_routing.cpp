// The routing model and the one engine-gain rule, heard at a simulated output.
#include "controller_test_support.h"

#include <algorithm>
#include <cmath>

namespace {

// Gives tests ready endpoints for the left speaker channel, both mic channels and the generator,
// whose square wave makes expected peaks easy to work out.
class RoutingTest : public ControllerTest {
  protected:
    void SetUp() override {
        ControllerTest::SetUp();
        install({simDevice("out-1", "Speakers", 0, 2), simDevice("six", "Surround Six", 0, 6),
                 simDevice("mic-1", "Mic", 2, 0)});
        makeController();
        ASSERT_TRUE(ctl_->start());
        ctl_->setGeneratorType(3); // square: its peak is its gain
        ctl_->setGeneratorGain(0.5f);
        gen_ = enableGenerator();
        genDev_ = ctl_->generatorSourceDeviceIndex();
        speakers_ = sinkDevice("Speakers");
        ctl_->toggleSinkDeviceExpanded(speakers_);
        left_ = sinkEndpoint(speakers_, 0);
        mic_ = sourceDevice("Mic");
        ctl_->toggleSourceDeviceExpanded(mic_);
        mic0_ = sourceEndpoint(mic_, 0);
        mic1_ = sourceEndpoint(mic_, 1);
        gen_ = sourceEndpoint(genDev_, -1);
        ctl_->toggleSourceDeviceExpanded(genDev_);
        // The generator's channel gets its own endpoint once the device is expanded, so the
        // whole-device value from before is replaced here.
        gen_ = sourceEndpoint(genDev_, 0);
    }

    // Peak of the left speaker channel over a few master cycles.
    float leftPeak() {
        float peak = 0;
        for (int i = 0; i < 4; ++i) {
            const auto s = runOutputCycle(*backend_, "out-1", 2);
            // Starting again for each cycle means that only the fourth block is returned. The
            // earlier ones give a change time to take effect, and old audio cannot raise the
            // result.
            peak = 0;
            // Samples are interleaved in stereo, so even positions 0, 2, 4 belong to the left
            // channel.
            for (size_t k = 0; k < s.size(); k += 2) {
                peak = std::max(peak, std::fabs(s[k]));
            }
        }
        return peak;
    }

    int gen_ = -1, genDev_ = -1, speakers_ = -1, left_ = -1, mic_ = -1, mic0_ = -1, mic1_ = -1;
};

// The stored gain and the gain used for playback are separate: an exclusive input keeps its stored
// value but plays at 1.0.
TEST_F(RoutingTest, EngineGainFollowsModeMuteAndStoredGain) {
    ctl_->setRoute(gen_, left_);
    ctl_->setGain(0.5f, left_, gen_);
    EXPECT_FLOAT_EQ(ctl_->gainForSinkEndpoint(left_, gen_), 0.5f);
    EXPECT_NEAR(leftPeak(), 0.5f, 1e-3); // exclusive: played at 1.0

    ctl_->toggleSumming(left_, gen_); // exclusive with this input: becomes summing at 1.0
    EXPECT_TRUE(ctl_->sinkEndpointIsSumming(left_));
    EXPECT_FLOAT_EQ(ctl_->gainForSinkEndpoint(left_, gen_), 1.0f);
    ctl_->setGain(0.5f, left_, gen_);
    // The generator peaks at 0.5 and the stored gain is 0.5, so 0.5 * 0.5 = 0.25 is heard.
    EXPECT_NEAR(leftPeak(), 0.25f, 1e-3); // summing: the stored gain

    ctl_->setMuted(true, left_, gen_);
    EXPECT_NEAR(leftPeak(), 0.0f, 1e-6);
    ctl_->setMuted(false, left_, gen_);
    // Muting leaves the stored gain alone, so the level returns to 0.25 without setting it again.
    EXPECT_NEAR(leftPeak(), 0.25f, 1e-3);

    ctl_->setGain(1.5f, left_, gen_);
    // Gain is limited to 1.0 at the top, so 1.5 is stored as 1.0.
    EXPECT_FLOAT_EQ(ctl_->gainForSinkEndpoint(left_, gen_), 1.0f);
    const int depth = ctl_->undoDepth();
    ctl_->setGain(1.0f, left_, gen_); // unchanged: no undo step
    EXPECT_EQ(ctl_->undoDepth(), depth);
}

// Walks one channel from exclusive to summing, through a second input and back, and ends empty. A
// toggle can add, remove or change mode, depending on what the channel holds.
TEST_F(RoutingTest, SummingToggleSequence) {
    ctl_->setRoute(mic0_, left_);
    ctl_->addSummingInput(left_, mic0_); // exclusive with that input: summing at 1.0
    ctl_->setGain(0.5f, left_, mic0_);
    ctl_->toggleSumming(left_, gen_); // appended at 1.0, mic keeps 0.5
    const auto* inputs = ctl_->sinkChannelInputs(speakers_, 0);
    ASSERT_EQ(inputs->size(), 2u);
    EXPECT_FLOAT_EQ((*inputs)[0].gain, 0.5f);
    EXPECT_FLOAT_EQ((*inputs)[1].gain, 1.0f);
    ctl_->toggleSumming(left_, mic0_); // removes the mic, still summing
    EXPECT_EQ(ctl_->sinkEndpointInputCount(left_), 1);
    EXPECT_TRUE(ctl_->sinkEndpointIsSumming(left_));
    ctl_->toggleSumming(left_, gen_); // the last input: exclusive at 1.0
    EXPECT_FALSE(ctl_->sinkEndpointIsSumming(left_));
    EXPECT_EQ(ctl_->routeForSinkEndpoint(left_), gen_);
    // Works on an exclusive input as well: the channel becomes empty and its route reads -1.
    ctl_->removeSummingInput(left_, gen_);
    EXPECT_EQ(ctl_->sinkEndpointInputCount(left_), 0);
    EXPECT_EQ(ctl_->routeForSinkEndpoint(left_), -1);
}

TEST_F(RoutingTest, WholeDeviceRoutesCoverTheChannelsThatExist) {
    ctl_->toggleSourceDeviceExpanded(mic_); // collapse: one whole-device endpoint
    const int micWhole = sourceEndpoint(mic_, -1);
    const int six = sinkDevice("Surround Six");
    const int sixWhole = sinkEndpoint(six, -1);
    const int depth = ctl_->undoDepth();
    ctl_->setRoute(micWhole, sixWhole);
    // The route fills two sink channels but counts as one user action, so one undo takes it back
    // whole.
    EXPECT_EQ(ctl_->undoDepth(), depth + 1);
    for (int c = 0; c < 6; ++c) {
        // Two mic channels map onto sink channels 0 and 1, and channels 2 to 5 stay empty because
        // the source has no more.
        EXPECT_EQ(ctl_->sinkChannelInputs(six, c)->size(), c < 2 ? 1u : 0u) << c;
        EXPECT_FALSE(ctl_->sinkChannelIsSumming(six, c));
    }
    EXPECT_EQ(ctl_->routeForSinkEndpoint(sixWhole), -1); // channels 2..5 are empty
    // A connection needs just the channel pairs that exist, while routeForSinkEndpoint() does not
    // report a source when part of the sink is empty.
    EXPECT_TRUE(ctl_->isConnected(micWhole, sixWhole));
    ctl_->setRouteMuted(true, micWhole, sixWhole);
    EXPECT_TRUE(ctl_->isRouteMuted(micWhole, sixWhole));
    ctl_->setRoute(-1, sixWhole); // clearing takes one undo step
    EXPECT_FALSE(ctl_->isConnected(micWhole, sixWhole));
    EXPECT_FALSE(ctl_->isRouteMuted(micWhole, sixWhole)); // nothing routed
}

TEST_F(RoutingTest, SoloMarksMovesAndEnds) {
    ctl_->setSoloMutesOthers(true);
    ctl_->setSoloOutputDeviceName(QStringLiteral("Speakers"), -3);
    // The negative channel -3 is raised to 0, so the solo is heard on the left.
    EXPECT_EQ(ctl_->soloOutputChannel(), 0);
    const int right = sinkEndpoint(speakers_, 1);
    // The inputs go to the right and the left gets no route, so sound in leftPeak() can come from
    // the solo alone.
    ctl_->toggleSumming(right, mic0_);
    ctl_->toggleSumming(right, gen_);
    ctl_->toggleSolo(right, gen_);
    EXPECT_TRUE(ctl_->hasActiveSolo());
    EXPECT_TRUE(ctl_->isSinkEndpointInputSoloed(right, gen_));
    EXPECT_TRUE(ctl_->isSinkEndpointInputSoloMuted(right, mic0_));
    EXPECT_FALSE(ctl_->isSinkEndpointInputSoloMuted(right, gen_));
    EXPECT_NEAR(leftPeak(), 0.5f, 1e-3); // the solo route plays on the left at 1.0

    ctl_->toggleSolo(right, mic0_); // another pair: the first marks go
    EXPECT_TRUE(ctl_->isSinkEndpointInputSoloMuted(right, gen_));
    EXPECT_FALSE(ctl_->isSinkEndpointInputSoloMuted(right, mic0_));
    ctl_->toggleSolo(right, mic0_); // the same pair again ends it
    EXPECT_FALSE(ctl_->hasActiveSolo());
    EXPECT_FALSE(ctl_->isSinkEndpointInputSoloMuted(right, gen_));
    EXPECT_NEAR(leftPeak(), 0.0f, 1e-6); // no routed input on the left
}

TEST_F(RoutingTest, GeneratorSwitchOffRemovesItsRoutesAndSolo) {
    ctl_->setRoute(gen_, left_);
    // With a solo on the same route, switching off has two things to undo: the route and the solo
    // that points at it.
    ctl_->toggleSolo(left_, gen_);
    int routeChanged = 0;
    ctl_->setOnRouteChanged([&] { ++routeChanged; });
    EXPECT_TRUE(ctl_->generatorHasRoutes());
    ctl_->setGeneratorEnabled(false);
    EXPECT_FALSE(ctl_->generatorHasRoutes());
    EXPECT_FALSE(ctl_->hasActiveSolo());
    // Both removals are reported by a single callback.
    EXPECT_EQ(routeChanged, 1);
    // A disabled source has no endpoint, so the lookup gives -1.
    EXPECT_EQ(sourceEndpoint(genDev_, 0), -1);
    EXPECT_NEAR(leftPeak(), 0.0f, 1e-6);
    ctl_->setGeneratorEnabled(true);
    // Switching the generator on again does not bring its earlier routes back.
    EXPECT_FALSE(ctl_->generatorHasRoutes());

    ctl_->setGeneratorFrequency(0);
    // Frequencies are held between 1 and 20000: 0 becomes 1 and 30000 becomes 20000.
    EXPECT_FLOAT_EQ(ctl_->generatorFrequency(), 1.0f);
    ctl_->setGeneratorFrequency(30000);
    EXPECT_FLOAT_EQ(ctl_->generatorFrequency(), 20000.0f);
    ctl_->setGeneratorType(5);
    // A type out of range is refused rather than clamped, so the earlier 3 stays.
    EXPECT_EQ(ctl_->generatorType(), 3);
}

// Queries with an index that does not exist return a harmless value: -1, gain 1.0, zero, false or
// a null string.
TEST_F(RoutingTest, BadIndicesAreNeutral) {
    EXPECT_EQ(ctl_->routeForSinkEndpoint(999), -1);
    EXPECT_FLOAT_EQ(ctl_->gainForSinkEndpoint(-1, -1), 1.0f);
    EXPECT_EQ(ctl_->sourceChannelCount(99), 0);
    EXPECT_EQ(ctl_->sourcePeak(-5), 0.0f);
    EXPECT_FALSE(ctl_->sinkClipped(99));
    EXPECT_TRUE(ctl_->sourceDeviceNameForEndpoint(999).isNull());
    const int depth = ctl_->undoDepth();
    ctl_->setRoute(0, 999);
    ctl_->toggleSumming(999, 0);
    ctl_->setGain(0.3f, -1, 0);
    // Edits that name a missing endpoint change nothing, so they must not leave an undo step that
    // would seem to do nothing.
    EXPECT_EQ(ctl_->undoDepth(), depth);
}

TEST_F(RoutingTest, EndpointsAndNames) {
    const int six = sinkDevice("Surround Six");
    ctl_->setSinkDeviceName(six, QStringLiteral("Monitors"));
    EXPECT_EQ(ctl_->sinkNames()[six], QStringLiteral("Monitors"));
    const int depth = ctl_->undoDepth();
    ctl_->setSinkDeviceName(six, QStringLiteral("Monitors")); // unchanged
    EXPECT_EQ(ctl_->undoDepth(), depth);
    ctl_->setSinkDeviceName(six, QString()); // back to the raw name
    EXPECT_EQ(ctl_->sinkNames()[six], QStringLiteral("Surround Six"));
    // Channel numbers shown to the user start at 1, so channel index 1 reads "ch 2".
    EXPECT_TRUE(ctl_->sinkEndpointNames().contains(QStringLiteral("Speakers ch 2")));
    ctl_->setSinkDevice(six, false);
    // Disabling a sink takes its endpoint away, as it does for a source, while its raw name goes
    // into the filter list.
    EXPECT_EQ(sinkEndpoint(six, -1), -1);
    EXPECT_EQ(ctl_->disabledSinkDeviceNames(), QStringList{QStringLiteral("Surround Six")});
    EXPECT_FALSE(ctl_->areAllSinksExpanded());
    ctl_->setAllSinksExpanded(true);
    EXPECT_TRUE(ctl_->areAllSinksExpanded());
    EXPECT_TRUE(ctl_->latencyGroupCandidateDevices().contains(QStringLiteral("Mic")));
    // The generator is left out of the latency candidates, while the Mic, another source, is
    // offered.
    EXPECT_FALSE(ctl_->latencyGroupCandidateDevices().contains(ctl_->sourceRawName(genDev_)));
}

} // namespace
