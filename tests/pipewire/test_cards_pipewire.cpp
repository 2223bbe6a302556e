// The audio host's cards as PipeWire nodes, end to end: the host daemon
// (with the driver just built) under a private PipeWire, the controller with
// PipeWire's devices and the host's cards, a program playing into card
// "2ch A" with pw-cat, a route from that card to a PipeWire sink, and what
// the sink plays recorded with pw-record.

#include "HostFixture.h"
#include "PipeWireControllerTest.h"
#include "kp_audiohost_hal.h"
#include "kp_hal_pipewire.h"

#include <algorithm>
#include <cmath>
#include <csignal>
#include <numbers>

namespace {

// Hz (500 ppm at 1 kHz).
constexpr double kCardPitchHz = 0.5;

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

// `seconds` of 1 ms clicks of `amplitude` every half second on both
// channels of a 48 kHz float WAV; returns the path.
std::string writeClickWav(const std::string& path, float amplitude, int seconds) {
    kp::hal::WavWriter w;
    if (!w.open(path, 2, 48000))
        return {};
    std::vector<float> half(2 * 24000, 0.0f);
    std::fill_n(half.begin(), 2 * 48, amplitude);
    for (int i = 0; i < 2 * seconds; ++i)
        w.write(half.data(), 24000);
    return path;
}

// Frames at which one channel of a take rises through `level` (interpolated
// between samples), at most one per 100 ms.
std::vector<double> risingEdges(const kp::hal::WavData& wav, unsigned channel, float level) {
    std::vector<double> edges;
    const size_t frames = wav.samples.size() / wav.channels;
    for (size_t f = 1; f < frames; ++f) {
        const float a = wav.samples[(f - 1) * wav.channels + channel];
        const float b = wav.samples[f * wav.channels + channel];
        if (a < level && b >= level && (edges.empty() || double(f) - edges.back() > 4800)) {
            edges.push_back(double(f - 1) + (level - a) / (b - a));
        }
    }
    return edges;
}

// What a program plays into the card, heard on the routed sink, against the
// program's own output recorded beside it in the same take (sample-aligned):
// the delay between the two stays where it started. The card's cycle follows
// the graph's clock, so nothing may pile up on the way, nor be dropped.
TEST_F(PipeWireCardsTest, PathDelayHoldsAgainstTheProgramsOwnOutput) {
    constexpr float kGain = 0.5f;
    constexpr float kClick = 0.5f;
    ASSERT_GE(routeCardToSpeakers(kGain), 0);
    programs_.push_back(
        pw_->spawn({"pw-cat", "-p", "--target", kCardUID, "-P", "{ node.name=kp-test-clicks }",
                    writeClickWav(pw_->dir() + "/clicks.wav", kClick, 45)}));
    ASSERT_TRUE(WaitFor([&] { return pw_->nodeID("kp-test-clicks") != 0; }));
    pumpFor(1.0); // past the drift control's first settling
    const std::string path = pw_->dir() + "/take.wav";
    auto recorder =
        pw_->spawn({"pw-record", "--format", "f32", "--rate", "48000", "--channels", "2", "-P",
                    "{ node.name=kp-test-take node.autoconnect=false }", path});
    ASSERT_TRUE(WaitFor([&] { return pw_->nodeID("kp-test-take") != 0; }));
    const auto link = [&](const std::string& from, const std::string& to) {
        return WaitFor([&] { return pw_->run({"pw-link", from, to}); });
    };
    ASSERT_TRUE(link("kp-test-speakers:monitor_FL", "kp-test-take:input_FL"));
    ASSERT_TRUE(link("kp-test-clicks:output_FR", "kp-test-take:input_FR"));
    pumpFor(31.0);
    recorder->kill(SIGINT);
    ASSERT_TRUE(recorder->wait(std::chrono::seconds(10)));
    std::string error;
    const auto wav = kp::hal::readWavFile(path, &error);
    ASSERT_TRUE(wav) << error;
    ASSERT_EQ(wav->channels, 2u);

    const std::vector<double> heard = risingEdges(*wav, 0, kClick * kGain / 2);
    const std::vector<double> played = risingEdges(*wav, 1, kClick / 2);
    std::vector<double> delays; // ms
    size_t next = 0;
    for (const double p : played) {
        while (next < heard.size() && heard[next] < p)
            ++next;
        if (next < heard.size() && heard[next] - p < 24000)
            delays.push_back((heard[next] - p) / 48.0);
    }
    // A slow build cannot keep real time: there only some clicks need come through.
    ASSERT_GE(delays.size(), kSlowBuild ? 10u : 55u)
        << heard.size() << " clicks heard of " << played.size();
    EXPECT_LT(delays.front(), 500.0);
    if (!kSlowBuild) {
        // One quantum is 21 ms; a creep of 100 ppm moves it 0.1 ms in a second.
        const auto [least, most] = std::minmax_element(delays.begin(), delays.end());
        EXPECT_NEAR(delays.back(), delays.front(), 0.1);
        EXPECT_LT(*most - *least, 0.1)
            << "from " << delays.front() << " ms to " << delays.back() << " ms";
    }
}

} // namespace
