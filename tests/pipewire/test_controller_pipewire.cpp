// The engine controller over a private PipeWire: the graph's nodes as the
// machine's devices, a route from a PipeWire source to a PipeWire sink heard
// in a recording of the sink, and nodes or the whole daemon coming and going
// while the engine runs.

#include "PipeWireControllerTest.h"
#include "kp_hal_pipewire.h"

#include <cmath>
#include <csignal>
#include <numbers>

namespace {

// The fixture installs a single PipeWire backend before it builds the controller, so the engine's
// devices are the nodes of the private graph. Tests start the engine, turn device names into
// engine indexes, set routes on them and pump until a peak or a device-change callback shows the
// effect. A hot plug restarts the engine, so checks wait until the callback has come and
// isRestarting() is false again. Levels are linear: a tone of 0.5 through a gain of 0.5 must
// arrive at 0.25.
constexpr double kToneAmplitude = 0.5;

class PipeWireControllerTest : public PipeWireControllerTestBase {
  protected:
    void SetUp() override {
        PipeWireControllerTestBase::SetUp();
        // A return or skip inside the base's SetUp leaves only that function, so the missing
        // daemon has to be caught again here before pw_ is used.
        if (!pw_)
            return;
        makeSpeakers();
        std::vector<std::unique_ptr<kp::hal::Backend>> list;
        // The short retry interval lets the backend find a restarted daemon well within the limit
        // of 30 that the daemon test allows.
        list.push_back(kp::hal::makePipeWireBackend({.reconnectIntervalMs = 100}));
        kp::hal::setBackends(std::move(list));
        makeController();
    }

    // The stand-in source: pw-cat playing the tone as an Audio/Source node.
    void startToneSource() {
        // programs_ keeps the process after this function returns; dropping a ChildProcess ends
        // its program, and the node goes with it.
        programs_.push_back(
            pw_->spawn({"pw-cat", "-p", "-P",
                        "{ media.class=Audio/Source node.name=kp-test-tone "
                        "node.description=\"Test Tone\" }",
                        writeToneWav(pw_->dir() + "/tone-1k.wav", kToneAmplitude, 1000, 60)}));
        // A failed ASSERT leaves only this helper, so the calling test still checks its device
        // index before using it.
        ASSERT_TRUE(WaitFor([] { return listed("kp-test-tone"); }));
    }

    // The returned process is the plug itself: the caller unplugs the headset by resetting the
    // pointer.
    std::unique_ptr<ChildProcess> plugHeadset() {
        auto node = pw_->spawn({"pw-record", "-P",
                                "{ media.class=Audio/Sink node.name=kp-test-headset "
                                "node.description=\"USB Headset\" }",
                                "--channels", "2", pw_->dir() + "/headset.wav"});
        // This waits for the daemon's view only; the engine may learn of the node later, which
        // waitForDevicesChanged covers. It is an EXPECT because ASSERT cannot be used in a
        // function that returns a value.
        EXPECT_TRUE(WaitFor([&] { return pw_->nodeID("kp-test-headset") != 0; }));
        return node;
    }

    // The counter runs on for the whole test, so successive plugs wait for 1, 2 and 3. Reaching
    // more than the target also counts, since one plug may report more than once.
    bool waitForDevicesChanged(int* counter, int target) {
        return pumpUntil([&] { return *counter >= target && !ctl_->isRestarting(); }, 30);
    }
};

TEST_F(PipeWireControllerTest, ListsTheGraphsNodesAsDevices) {
    ASSERT_NE(
        pw_->createNullNode("kp-test-mic", "USB Headset Mic", "Audio/Source/Virtual", {"MONO"}),
        0u);
    // The backend is already installed when the microphone is made, so its arrival has to be
    // waited for.
    ASSERT_TRUE(WaitFor([] { return listed("kp-test-mic"); }));
    bool sawSpeakers = false;
    for (const DeviceInfo& d : enumerateAudioDevices()) {
        if (d.uid == "kp-test-speakers") {
            sawSpeakers = true;
            EXPECT_EQ(d.name, "Test Speakers");
            EXPECT_EQ(d.outputChannels, 2u);
            EXPECT_EQ(d.inputChannels, 0u);
            EXPECT_EQ(d.sampleRate, 48000u);
            EXPECT_EQ(d.bufferFrames, 1024u);
            EXPECT_EQ(d.bitDepth, "32bit Float");
        } else if (d.uid == "kp-test-mic") {
            EXPECT_EQ(d.name, "USB Headset Mic");
            EXPECT_EQ(d.inputChannels, 1u);
            EXPECT_EQ(d.outputChannels, 0u);
        }
    }
    // Without this flag the loop would pass on a list that lacks the speakers, as no check in it
    // would run.
    EXPECT_TRUE(sawSpeakers);

    ASSERT_TRUE(ctl_->start());
    const int speakers = sinkDevice("Test Speakers");
    const int mic = sourceDevice("USB Headset Mic");
    ASSERT_GE(speakers, 0);
    ASSERT_GE(mic, 0);
    EXPECT_EQ(ctl_->sinkChannelCount(speakers), 2);
    EXPECT_EQ(ctl_->sourceChannelCount(mic), 1);
    // The only output clocks the engine, at the graph's rate.
    EXPECT_EQ(ctl_->masterClockResolvedDeviceName(), QStringLiteral("Test Speakers"));
    EXPECT_EQ(ctl_->sampleRate(), 48000u);
}

TEST_F(PipeWireControllerTest, RouteCarriesAToneAtTheRoutedLevel) {
    startToneSource();
    ASSERT_TRUE(ctl_->start());
    const int tone = sourceDevice("Test Tone");
    const int speakers = sinkDevice("Test Speakers");
    ASSERT_GE(tone, 0);
    ASSERT_GE(speakers, 0);
    constexpr float kGain = 0.5f;
    routeStereo(tone, speakers, kGain);
    // The tone is due at 0.25, so a peak above 0.2 means it has arrived and the recording does not
    // begin in silence.
    ASSERT_TRUE(pumpUntil([&] { return ctl_->sinkPeak(speakers) > 0.2f; }));
    // pumpFor serves as the wait during the recording, so events go on being handled for those
    // three seconds.
    const auto wav = recordSinkMonitor(*pw_, "kp-test-speakers", 3.0, pumpFor);
    ASSERT_TRUE(wav);
    expectTone(*wav, kToneAmplitude * kGain, 1.0);
}

TEST_F(PipeWireControllerTest, NodeMadeOrDestroyedWhileRunningIsAHotPlugAndItsRoutesComeBack) {
    ASSERT_TRUE(ctl_->start());
    int devicesChanged = 0;
    ctl_->setOnDevicesChanged([&] { ++devicesChanged; });
    // The headset is a program's sink node: it comes with the program and
    // goes when the program ends, as a USB headset's node comes and goes
    // with the device.
    auto headsetNode = plugHeadset();
    ASSERT_TRUE(waitForDevicesChanged(&devicesChanged, 1));
    const int headset = sinkDevice("USB Headset");
    ASSERT_GE(headset, 0);
    EXPECT_EQ(ctl_->masterClockResolvedDeviceName(), QStringLiteral("Test Speakers"));

    ctl_->setGeneratorType(3);
    ctl_->setGeneratorGain(0.5f);
    ctl_->setRoute(enableGenerator(), sinkEndpoint(headset));
    EXPECT_TRUE(pumpUntil([&] { return ctl_->sinkPeak(headset) > 0.4f; }));

    headsetNode.reset();
    ASSERT_TRUE(waitForDevicesChanged(&devicesChanged, 2));
    EXPECT_FALSE(ctl_->isSinkDevicePresent(headset));
    // An unplugged device keeps its index but has no endpoint to route to.
    EXPECT_EQ(sinkEndpoint(headset), -1);

    headsetNode = plugHeadset();
    ASSERT_TRUE(waitForDevicesChanged(&devicesChanged, 3)) << recentLog().toStdString();
    EXPECT_TRUE(ctl_->isSinkDevicePresent(headset));
    // The same index comes back for the same headset, and no route is set again, so the peak below
    // can only come from the route made before the unplugging.
    EXPECT_EQ(sinkDevice("USB Headset"), headset);
    EXPECT_TRUE(ctl_->generatorHasRoutes());
    EXPECT_TRUE(pumpUntil([&] { return ctl_->sinkPeak(headset) > 0.4f; }));
}

TEST_F(PipeWireControllerTest, DaemonKilledWhileRunningIsAHotPlug) {
    ASSERT_TRUE(ctl_->start());
    ASSERT_EQ(ctl_->masterClockResolvedDeviceName(), QStringLiteral("Test Speakers"));
    int devicesChanged = 0;
    ctl_->setOnDevicesChanged([&] { ++devicesChanged; });

    pw_->killDaemon();
    // The master went with the daemon: the engine restarts on its own clock.
    ASSERT_TRUE(waitForDevicesChanged(&devicesChanged, 1));
    EXPECT_TRUE(ctl_->running());
    EXPECT_EQ(sinkDevice("Test Speakers"), -1);
    EXPECT_TRUE(ctl_->masterClockResolvedDeviceName().isEmpty());

    ASSERT_TRUE(pw_->restartDaemon());
    // The null sink died with the old daemon, so it is made anew under the same node name.
    ASSERT_NE(pw_->createNullNode("kp-test-speakers", "Test Speakers", "Audio/Sink"), 0u);
    // Daemon and sink return in two steps, and a callback count would not tell which of them the
    // engine has seen; the clock's name does.
    ASSERT_TRUE(pumpUntil(
        [&] {
            return ctl_->masterClockResolvedDeviceName() == QStringLiteral("Test Speakers") &&
                   !ctl_->isRestarting();
        },
        30));
    const int speakers = sinkDevice("Test Speakers");
    ASSERT_GE(speakers, 0);
    ctl_->setGeneratorType(3);
    ctl_->setGeneratorGain(0.5f);
    ctl_->setRoute(enableGenerator(), sinkEndpoint(speakers));
    EXPECT_TRUE(pumpUntil([&] { return ctl_->sinkPeak(speakers) > 0.4f; }));
}

} // namespace
