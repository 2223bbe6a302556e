#pragma once
// The controller tests over a private PipeWire: a fresh daemon and session
// manager for every test (WirePlumber 0.4 has been seen to crash on nodes
// destroyed after an earlier test's, and one test's graph must not decide
// another's result) with a stand-in sink "Test Speakers", a stereo route at
// a gain, and the checks of a recorded routed tone.

#include "DeviceEnumeration.h"
#include "PipeWireTakes.h"
#include "ToneCheck.h"
#include "controller_test_support.h"

#include <cmath>

class PipeWireControllerTestBase : public ControllerTest {
  protected:
    void SetUp() override {
        std::string whyNot;
        pw_ = PrivatePipeWire::start(&whyNot);
        if (!pw_) {
            GTEST_SKIP() << whyNot;
        }
        pw_->exportEnvironment();
        ControllerTest::SetUp();
    }
    void TearDown() override {
        if (!pw_)
            return;
        ControllerTest::TearDown();
        programs_.clear();
        pw_.reset();
    }

    void makeSpeakers() {
        ASSERT_NE(pw_->createNullNode("kp-test-speakers", "Test Speakers", "Audio/Sink"), 0u);
    }

    // True once the hardware layer lists a device with this UID.
    static bool listed(const std::string& uid) {
        for (const DeviceInfo& d : enumerateAudioDevices())
            if (d.uid == uid)
                return true;
        return false;
    }

    // Routes channels 0 and 1 of a source device to those of a sink device
    // as summing inputs at `gain` (expanding both devices).
    void routeStereo(int sourceDev, int sinkDev, float gain) {
        ctl_->toggleSourceDeviceExpanded(sourceDev);
        ctl_->toggleSinkDeviceExpanded(sinkDev);
        for (int channel = 0; channel < 2; ++channel) {
            const int sink = sinkEndpoint(sinkDev, channel);
            const int source = sourceEndpoint(sourceDev, channel);
            ctl_->addSummingInput(sink, source);
            ctl_->setGain(gain, sink, source);
        }
    }

    // Both channels of a take carry a 1 kHz sine of this peak amplitude:
    // level within 0.1 dB, pitch within `pitchHz`, at least `minWindows`
    // 10 ms windows, none off in level (release builds).
    static void expectTone(const kp::hal::WavData& wav, double amplitude, double pitchHz,
                           size_t minWindows = 100) {
        const double expectedDb = 20 * std::log10(amplitude / std::sqrt(2.0));
        for (unsigned channel = 0; channel < 2; ++channel) {
            const ToneCheck c = checkTone(wav.samples, wav.channels, channel, wav.rate);
            EXPECT_NEAR(c.rmsDb, expectedDb, kLevelToleranceDb) << "channel " << channel;
            EXPECT_NEAR(c.frequency, 1000.0, pitchTolerance(1000.0, pitchHz))
                << "channel " << channel;
            EXPECT_GE(c.windows, minWindows) << "channel " << channel;
            if (!kSlowBuild) {
                EXPECT_EQ(c.badWindows, 0u)
                    << "channel " << channel << ", first at " << c.firstBadAt;
            }
        }
    }

    std::unique_ptr<PrivatePipeWire> pw_;
    std::vector<std::unique_ptr<ChildProcess>> programs_; // ended before the graph
};
