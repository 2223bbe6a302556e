// The virtual sound cards as a user meets them: the audio host with the
// driver just built, the application on the offscreen platform over
// simulated devices whose output writes a WAV file, routes from its last
// run, and the play and record tools. Everything is judged on the files.

#include "AudioAnalysis.h"
#include "HostFixture.h"
#include "SlowBuild.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include <sys/stat.h>

namespace {

using namespace std::chrono_literals;

constexpr double kRate = 48000;
const std::string kCardA = "Zorvane Virtual Soundcard 2ch A"; // played into
const std::string kCardB = "Zorvane Virtual Soundcard 2ch B"; // silent, mixed in
const std::string kCardC = "Zorvane Virtual Soundcard 2ch C"; // recorded from

// The tone played into card A and the routes' gains into the output: each
// output channel sums card A (at these gains) and the silent card B, so that
// the gain applies (a channel with a single input plays at unity).
constexpr double kToneHz = 1000, kTonePeak = 0.5;
constexpr double kLeftGain = 0.5, kRightGain = 0.25;
// The simulated input routed into card C.
constexpr double kInputHz = 440, kInputPeak = 0.25;
// The output, the engine's master clock, runs this fast: every other device
// (the cards on the host's clock, the input) is on a clock of its own
// against it. Its file counts its own frames, so a true 1 kHz reads lower.
constexpr double kOutputPpm = 100;
constexpr double kToneInOutputHz = kToneHz / (1 + kOutputPpm * 1e-6);

constexpr double kLevelToleranceDb = 0.1;
// Pitch: every second within 0.05 % of the truth; the mean after the first
// ten seconds (the drift control's settling) within 20 ppm for each drift
// loop the signal passes (one per device on a clock of its own).
constexpr double kWindowPpm = 500, kMeanPpmPerLoop = 20;
constexpr double kSettleSeconds = 10;

double SineRmsDb(double peak) {
    return kptest::LinearToDb(peak / std::sqrt(2.0));
}

double Ppm(double measured, double truth) {
    return (measured / truth - 1.0) * 1e6;
}

void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
}

std::string Route(const std::string& sink, int sinkCh, const std::string& source, int srcCh,
                  double gain) {
    return "[\"" + sink + "\", " + std::to_string(sinkCh) + ", \"" + source + "\", " +
           std::to_string(srcCh) + ", 0, " + std::to_string(gain) + "]";
}

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// A user's session in private folders: the runtime folder the audio host
// listens in, home, configuration (with the legal notice consented), data
// (with the last run's routes) and the simulated devices' file.
class Session {
  public:
    Session() {
        for (const char* sub :
             {"home", "run", "config/Zorvane", "data/Zorvane Kelpaminter", "state", "cache"}) {
            std::filesystem::create_directories(path(sub));
        }
        chmod(path("run").c_str(), 0700);
        const char* base = std::getenv("KP_TEST_SHM_PREFIX");
        prefix_ = std::string(base ? base : "kpe2e") + "_" + std::to_string(getpid());
        // Consented, so a first start does not wait on the notice; card A
        // (row 6) at 44.1 kHz, a rate the application forwards to the host.
        WriteFile(path("config/Zorvane/Zorvane Kelpaminter.json"),
                  R"({"LegalNoticeConsentedVersion": 1,
                      "VirtualCardSampleRates": [48000, 48000, 48000, 48000, 48000, 48000,
                                                 44100, 48000, 48000, 48000]})");
        WriteFile(path("devices.json"), R"({"devices": [
            {"uid": "e2e-out", "name": "E2E Output", "sampleRate": 48000, "bufferFrames": 512,
             "ppm": )" + std::to_string(int(kOutputPpm)) +
                                            R"(, "output": {"channels": 2, "file": "out.wav"}},
            {"uid": "e2e-in", "name": "E2E Input", "sampleRate": 48000, "bufferFrames": 512,
             "input": {"channels": 1, "signal": "tone", "frequency": 440, "level": 0.25}}]})");
        WriteFile(path("data/Zorvane Kelpaminter/last.json"),
                  "[" + Route("E2E Output", 0, kCardA, 0, kLeftGain) + ", " +
                      Route("E2E Output", 0, kCardB, 0, 1.0) + ", " +
                      Route("E2E Output", 1, kCardA, 1, kRightGain) + ", " +
                      Route("E2E Output", 1, kCardB, 1, 1.0) + ", " +
                      Route(kCardC, 0, "E2E Input", 0, 1.0) + ", " +
                      Route(kCardC, 1, "E2E Input", 0, 1.0) + "]\n");
    }

    std::string path(const std::string& sub) const { return dir_.path() + "/" + sub; }
    const std::string& prefix() const { return prefix_; }
    std::string outputWav() const { return path("out.wav"); }
    std::string appLog() const { return path("data/Zorvane Kelpaminter/logs/zorvane.log"); }

    std::vector<std::string> env() const {
        return {"HOME=" + path("home"),
                "XDG_RUNTIME_DIR=" + path("run"),
                "XDG_CONFIG_HOME=" + path("config"),
                "XDG_DATA_HOME=" + path("data"),
                "XDG_STATE_HOME=" + path("state"),
                "XDG_CACHE_HOME=" + path("cache"),
                "KP_TEST_SHM_PREFIX=" + prefix_,
                "KP_HAL_PLUGIN_DIR=" KP_TEST_PLUGIN_DIR,
                "KP_HAL_SIM_CONFIG=" + path("devices.json"),
                "KP_REALTIME=0",
                "QT_QPA_PLATFORM=offscreen"};
    }

  private:
    TempDir dir_;
    std::string prefix_;
};

class CardsEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        host_ = std::make_unique<Daemon>(session_.path("run"), session_.prefix());
    }

    void TearDown() override {
        if (app_) {
            app_->kill(SIGTERM); // a clean quit saves the routes and withdraws the segments
        }
        host_->kill();
        if (HasFailure()) {
            std::fprintf(stderr, "application log:\n%s\napplication output:\n%s\nhost log:\n%s\n",
                         ReadText(session_.appLog()).c_str(),
                         ReadText(session_.path("app.err")).c_str(),
                         ReadText(host_->logPath()).c_str());
        }
    }

    void startHost() {
        host_->start(false);
        ASSERT_TRUE(host_->waitReady());
    }

    // Starts the application and waits until it has restored the last run's
    // routes.
    void startApp() {
        app_ = std::make_unique<ChildProcess>(std::vector<std::string>{KP_APP}, session_.env(),
                                              session_.path("app.out"), session_.path("app.err"));
        ASSERT_TRUE(waitForLog("启动恢复路由：读取 6 条", 1));
    }

    bool appRunning() { return app_ && !app_->wait(0ms); }

    std::string appLog() const { return ReadText(session_.appLog()); }

    bool waitForLog(const std::string& line, size_t times, std::chrono::seconds timeout = 60s) {
        return WaitFor([&] { return Count(appLog(), line) >= times; }, timeout);
    }

    std::unique_ptr<ChildProcess> tool(const std::vector<std::string>& argv) {
        return std::make_unique<ChildProcess>(argv, session_.env(), "/dev/null",
                                              session_.path("tools.log"));
    }

    std::unique_ptr<ChildProcess> playTone(int seconds) {
        return tool({KP_PLAY, "--device", kCardA, "--tone", std::to_string(int(kToneHz)), "--level",
                     std::to_string(kTonePeak), "--seconds", std::to_string(seconds)});
    }

    // Waits until the last 0.2 s of the output carry the tone at the left
    // route's level: the whole road from the play tool to the output works.
    bool waitUntilOutputCarriesTheTone() {
        return WaitFor(
            [&] {
                std::string error;
                const auto tail = kptest::ReadWavTail(session_.outputWav(), 0, 9600, &error);
                return tail && tail->samples.size() == 9600 &&
                       std::fabs(kptest::RmsDb(tail->samples) - SineRmsDb(kTonePeak * kLeftGain)) <
                           1.0;
            },
            60s);
    }

    Session session_;
    std::unique_ptr<Daemon> host_;
    std::unique_ptr<ChildProcess> app_;
};

// Level, pitch and continuity of the tone in one channel of a file.
void ExpectSteadyTone(const std::string& path, uint32_t channel, double frequency, double peak,
                      double minSeconds, int driftLoops) {
    SCOPED_TRACE(path + " channel " + std::to_string(channel));
    std::string error;
    const auto wav = kptest::ReadWavChannel(path, channel, &error);
    ASSERT_TRUE(wav) << error;
    ASSERT_EQ(wav->rate, uint32_t(kRate));
    // The tone's own start and end are steps; judge what lies between.
    const kptest::Range heard = kptest::AudibleRange(wav->samples, float(peak / 10));
    const auto tone = kptest::Inner(wav->samples, heard, size_t(kRate / 20));
    ASSERT_GE(double(tone.size()), minSeconds * kRate)
        << "the tone was heard for " << double(heard.size()) / kRate << " s";

    if (kSlowBuild) {
        // Memory checks of the real binaries; the audio is judged in the
        // optimised build.
        EXPECT_NEAR(kptest::RmsDb(tone), SineRmsDb(peak), 3.0);
        EXPECT_NEAR(kptest::ZeroCrossingFrequency(tone, kRate), frequency, 0.05 * frequency);
        return;
    }
    const auto breaks = kptest::FindDiscontinuities(tone, kRate, frequency, peak);
    EXPECT_TRUE(breaks.empty()) << breaks.size() << " discontinuities over "
                                << double(tone.size()) / kRate << " s:\n"
                                << kptest::Describe(breaks, kRate);
    EXPECT_NEAR(kptest::RmsDb(tone), SineRmsDb(peak), kLevelToleranceDb);

    const std::vector<double> track = kptest::FrequencyTrack(tone, kRate, size_t(kRate));
    double worst = 0;
    std::string deviations; // per second, for the failure message
    for (const double f : track) {
        const double ppm = Ppm(f, frequency);
        worst = std::fabs(ppm) > std::fabs(worst) ? ppm : worst;
        deviations += " " + std::to_string(std::lround(ppm));
    }
    EXPECT_LE(std::fabs(worst), kWindowPpm) << "pitch deviation per second (ppm):" << deviations;
    const size_t settled = size_t(kSettleSeconds * kRate);
    if (tone.size() > settled + size_t(kRate)) {
        const double mean = kptest::ZeroCrossingFrequency(tone.subspan(settled), kRate);
        std::printf("%s channel %u: per second within %.1f ppm, settled mean %+.2f ppm\n",
                    path.c_str(), channel, std::fabs(worst), Ppm(mean, frequency));
        EXPECT_LE(std::fabs(Ppm(mean, frequency)), kMeanPpmPerLoop * driftLoops)
            << "settled mean " << mean << " Hz";
    }
}

TEST_F(CardsEndToEnd, PlayedIntoACardHeardAtTheOutputAndAnInputRecordedFromACard) {
    startHost();
    startApp();
    EXPECT_EQ(Count(appLog(), "已连接音频主机"), 1u);
    EXPECT_EQ(HostRate(host_->socketPath(), "ZorvaneVirtualSoundcard-2chA"), "44100");

    // What a user does: play into card A, record card C meanwhile.
    auto play = playTone(34);
    const std::string recording = session_.path("recorded.wav");
    auto record = tool({KP_RECORD, "--device", "ZorvaneVirtualSoundcard-2chC", "--wav", recording,
                        "--seconds", "32"});
    int status = -1;
    ASSERT_TRUE(record->wait(120s, &status));
    EXPECT_EQ(status, 0);
    ASSERT_TRUE(play->wait(180s, &status));
    EXPECT_EQ(status, 0);
    // The output file is read while the application still writes it: the
    // header always counts the frames written so far.
    // Card A reaches the output (the master) through card A's drift loop;
    // the input, on a clock of its own, reaches card C through the input's
    // loop and card C's.
    ExpectSteadyTone(session_.outputWav(), 0, kToneInOutputHz, kTonePeak * kLeftGain, 30, 1);
    ExpectSteadyTone(session_.outputWav(), 1, kToneInOutputHz, kTonePeak * kRightGain, 30, 1);
    for (uint32_t channel : {0u, 1u}) {
        ExpectSteadyTone(recording, channel, kInputHz, kInputPeak, 30, 2);
    }
    EXPECT_TRUE(appRunning());
}

TEST_F(CardsEndToEnd, AnApplicationWithoutAHostTakesTheCardsInWhenOneStarts) {
    startApp();
    EXPECT_EQ(Count(appLog(), "音频主机未运行"), 1u);
    // The routes to and from the cards wait.
    EXPECT_TRUE(waitForLog("导入路由暂存", 6));
    std::this_thread::sleep_for(1s); // the host backend retries meanwhile
    EXPECT_EQ(Count(appLog(), "音频主机未运行"), 1u);

    startHost();
    ASSERT_TRUE(waitForLog("引擎重启完成", 1));
    auto play = playTone(6);
    EXPECT_TRUE(waitUntilOutputCarriesTheTone());
    int status = -1;
    ASSERT_TRUE(play->wait(120s, &status));
    EXPECT_EQ(status, 0);
    ExpectSteadyTone(session_.outputWav(), 0, kToneInOutputHz, kTonePeak * kLeftGain, 3, 1);
    EXPECT_TRUE(appRunning());
}

TEST_F(CardsEndToEnd, AHostKilledAndRestartedMidPlayGivesTheCardsAndTheirRoutesBack) {
    startHost();
    startApp();
    auto play = playTone(120);
    ASSERT_TRUE(waitUntilOutputCarriesTheTone());

    host_->kill(); // SIGKILL: the host ends without a word
    int status = -1;
    ASSERT_TRUE(play->wait(60s, &status));
    EXPECT_EQ(status, 1); // the play tool reports the host that went away
    ASSERT_TRUE(waitForLog("音频主机未运行", 1));
    ASSERT_TRUE(waitForLog("引擎重启完成", 1)); // the cards left
    EXPECT_EQ(Count(appLog(), "导入路由暂存"), 6u);

    startHost();
    ASSERT_TRUE(waitForLog("引擎重启完成", 2)); // the cards are back
    EXPECT_EQ(HostRate(host_->socketPath(), "ZorvaneVirtualSoundcard-2chA"), "44100");
    EXPECT_EQ(Count(appLog(), "已连接音频主机"), 2u);
    EXPECT_EQ(Count(appLog(), "音频主机未运行"), 1u);

    // The same application, the routes of its last run, both directions.
    play = playTone(14);
    const std::string recording = session_.path("after-restart.wav");
    auto record = tool({KP_RECORD, "--device", kCardC, "--wav", recording, "--seconds", "6"});
    ASSERT_TRUE(record->wait(120s, &status));
    EXPECT_EQ(status, 0);
    ASSERT_TRUE(play->wait(120s, &status));
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(appRunning());
    // The restart reopened the output, whose file now holds what came after.
    ExpectSteadyTone(session_.outputWav(), 0, kToneInOutputHz, kTonePeak * kLeftGain, 10, 1);
    ExpectSteadyTone(session_.outputWav(), 1, kToneInOutputHz, kTonePeak * kRightGain, 10, 1);
    ExpectSteadyTone(recording, 0, kInputHz, kInputPeak, 3, 2);
}

} // namespace
