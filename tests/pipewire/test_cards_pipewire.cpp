// The audio host's cards as PipeWire nodes, end to end: the host daemon
// (with the driver just built) under a private PipeWire, the controller with
// PipeWire's devices and the host's cards, a program playing into card
// "2ch A" with pw-cat, a route from that card to a PipeWire sink, and what
// the sink plays recorded with pw-record.

#include "HostFixture.h"
#include "PipeWireControllerTest.h"
#include "kp_audiohost_hal.h"
#include "kp_hal_pipewire.h"

#include <cmath>
#include <csignal>
#include <numbers>

namespace {

// Hz. The card path through PipeWire still creeps in latency at a 1024-frame
// quantum (some hundred ppm of pitch); held to this until that is mended.
constexpr double kCardPitchHz = 2.5;

constexpr double kToneAmplitude = 0.5;
constexpr const char* kCardUID = "ZorvaneVirtualSoundcard-2chA";
constexpr const char* kCardName = "Zorvane Virtual Soundcard 2ch A";

class PipeWireCardsTest : public PipeWireControllerTestBase {
  protected:
    void SetUp() override {
        PipeWireControllerTestBase::SetUp();
        if (!pw_)
            return;
        std::vector<std::string> env = pw_->env();
        env.push_back("KP_HAL_PLUGIN_DIR=" KP_TEST_PLUGIN_DIR);
        env.push_back("KP_REALTIME=0");
        host_ = std::make_unique<ChildProcess>(std::vector<std::string>{KP_AUDIOHOSTD}, env,
                                               "/dev/null", pw_->dir() + "/host.log");
        ASSERT_TRUE(WaitFor([&] { return pw_->nodeID(kCardUID) != 0; }))
            << ReadText(pw_->dir() + "/host.log");
        makeSpeakers();
    }
    void TearDown() override {
        host_.reset();
        PipeWireControllerTestBase::TearDown();
    }

    int routeCardToSpeakers(float gain);

    void installBackends() {
        std::vector<std::unique_ptr<kp::hal::Backend>> list;
        list.push_back(kp::hal::makePipeWireBackend());
        list.push_back(audiohost::MakeHalBackend(pw_->runtimeDir() + "/zorvane-audiohost.sock"));
        kp::hal::setBackends(std::move(list));
    }

    std::unique_ptr<ChildProcess> host_;
};

TEST_F(PipeWireCardsTest, EveryCardIsASinkAndASourceNode) {
    std::string nodes;
    ASSERT_TRUE(pw_->run({"pw-cli", "ls", "Node"}, &nodes));
    for (const std::string uid : {"ZorvaneVirtualSoundcard-64ch", "ZorvaneVirtualSoundcard-2chD"}) {
        EXPECT_NE(pw_->nodeID(uid), 0u) << uid;
        EXPECT_NE(pw_->nodeID(uid + ".source"), 0u) << uid;
    }
    std::string info;
    ASSERT_TRUE(pw_->run({"pw-cli", "info", std::to_string(pw_->nodeID(kCardUID))}, &info));
    EXPECT_NE(info.find("node.description = \"Zorvane Virtual Soundcard 2ch A\""),
              std::string::npos);
    EXPECT_NE(info.find("media.class = \"Audio/Sink\""), std::string::npos);
    std::string ports;
    ASSERT_TRUE(pw_->run({"pw-cli", "ls", "Port"}, &ports));
    EXPECT_NE(ports.find("audio.channel = \"FL\""), std::string::npos);
    EXPECT_NE(ports.find("audio.channel = \"AUX63\""), std::string::npos);
}

TEST_F(PipeWireCardsTest, HostOutlivesTheDaemonAndItsCardsReturnWithIt) {
    pw_->killDaemon();
    // The host keeps serving its cards on its own clock...
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_FALSE(host_->wait(std::chrono::milliseconds(0))) << ReadText(pw_->dir() + "/host.log");
    const std::string socket = pw_->runtimeDir() + "/zorvane-audiohost.sock";
    EXPECT_FALSE(RawRequest(socket, "LIST").empty());
    // ...and puts them back into the graph of the next daemon.
    ASSERT_TRUE(pw_->restartDaemon());
    EXPECT_TRUE(WaitFor([&] { return pw_->nodeID(std::string(kCardUID) + ".source") != 0; }))
        << ReadText(pw_->dir() + "/host.log");
    EXPECT_FALSE(host_->wait(std::chrono::milliseconds(0)));
}

// Starts the controller with PipeWire's devices and the host's cards and
// routes card "2ch A" to the speakers at `gain`; the speakers' device index.
int PipeWireCardsTest::routeCardToSpeakers(float gain) {
    installBackends();
    // The host's backend reaches the daemon on its own schedule.
    EXPECT_TRUE(WaitFor([] { return listed(kCardUID); }));
    makeController();
    EXPECT_TRUE(ctl_->start());
    const int card = sourceDevice(kCardName);
    const int speakers = sinkDevice("Test Speakers");
    EXPECT_GE(card, 0);
    EXPECT_EQ(ctl_->masterClockResolvedDeviceName(), QStringLiteral("Test Speakers"));
    if (card < 0 || speakers < 0)
        return -1;
    routeStereo(card, speakers, gain);
    return speakers;
}

TEST_F(PipeWireCardsTest, ProgramsOfThePulseAudioBridgePlayIntoACard) {
    if (!pw_->startPulseBridge()) {
        GTEST_SKIP() << "pipewire-pulse or pactl is not installed";
    }
    constexpr float kGain = 0.5f;
    const int speakers = routeCardToSpeakers(kGain);
    ASSERT_GE(speakers, 0);
    programs_.push_back(
        pw_->spawn({"paplay", std::string("--device=") + kCardUID,
                    writeToneWav(pw_->dir() + "/tone.wav", kToneAmplitude, 1000, 20)}));
    ASSERT_TRUE(pumpUntil([&] { return ctl_->sinkPeak(speakers) > 0.2f; }, 20));
    pumpFor(0.5);
    const auto wav = recordSinkMonitor(*pw_, "kp-test-speakers", 3.0, pumpFor);
    ASSERT_TRUE(wav);
    expectTone(*wav, kToneAmplitude * kGain, kCardPitchHz);
}

TEST_F(PipeWireCardsTest, ToneIntoCardReachesARoutedSinkWholeForThirtySeconds) {
    constexpr float kGain = 0.5f;
    const int speakers = routeCardToSpeakers(kGain);
    ASSERT_GE(speakers, 0);
    programs_.push_back(
        pw_->spawn({"pw-cat", "-p", "--target", kCardUID,
                    writeToneWav(pw_->dir() + "/tone.wav", kToneAmplitude, 1000, 50)}));
    ASSERT_TRUE(pumpUntil([&] { return ctl_->sinkPeak(speakers) > 0.2f; }, 20))
        << ReadText(pw_->dir() + "/host.log");
    pumpFor(1.0); // past the drift control's first settling

    const auto wav = recordSinkMonitor(*pw_, "kp-test-speakers", 31.0, pumpFor);
    ASSERT_TRUE(wav);
    // Level within 0.1 dB, no gap in 29 s and more, pitch as above.
    expectTone(*wav, kToneAmplitude * kGain, kCardPitchHz, 2900);
}

} // namespace
