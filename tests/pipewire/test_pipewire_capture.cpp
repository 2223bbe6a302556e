// Per-application capture of real programs through a private PipeWire:
// pw-cat players with their own application names play tones into a null
// sink; the capture controller over the PipeWire provider lists them and
// turns the chosen one's audio into the ring the engine reads, while the
// players go on playing to their sink.
#include "AppCaptureController.h"
#include "PrivatePipeWire.h"
#include "QtTestSupport.h"
#include "UserDefaults.h"
#include "kp_apptap_provider.h"
#include "kp_pipewire_provider.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstring>
#include <fstream>
#include <numbers>
#include <sstream>

namespace {

constexpr const char* kSink = "kp-test-speakers";
constexpr double kRate = 48000;

struct Tone {
    const char* bundleId;
    const char* name;
    double frequency;
    double amplitude;
};
constexpr Tone kToneA{"com.example.tonea", "Tone A", 440.0, 0.5};
constexpr Tone kToneB{"com.example.toneb", "Tone B", 1000.0, 0.25};
constexpr Tone kToneSelf{"com.example.self", "Self", 300.0, 0.1};
// A second stream of the first application, with the second tone.
constexpr Tone kToneA2{kToneA.bundleId, kToneA.name, kToneB.frequency, kToneB.amplitude};

// Power of `frequency` in one channel of interleaved stereo (Goertzel).
double powerAt(const std::vector<float>& stereo, double frequency) {
    const double w = 2.0 * std::numbers::pi * frequency / kRate;
    const double coefficient = 2.0 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (size_t i = 0; i < stereo.size(); i += 2) {
        const double s = stereo[i] + coefficient * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    const double frames = double(stereo.size() / 2);
    return (s1 * s1 + s2 * s2 - coefficient * s1 * s2) / (frames * frames);
}

double rms(const std::vector<float>& stereo, size_t channel) {
    double energy = 0;
    for (size_t i = channel; i < stereo.size(); i += 2) {
        energy += double(stereo[i]) * stereo[i];
    }
    return std::sqrt(energy / double(stereo.size() / 2));
}

// Frequency from the rising zero crossings of the left channel, with the
// fractional position of the first and last crossing.
double frequencyOf(const std::vector<float>& stereo) {
    double first = -1, last = -1;
    int rises = 0;
    for (size_t f = 1; f < stereo.size() / 2; ++f) {
        const float a = stereo[(f - 1) * 2], b = stereo[f * 2];
        if (a < 0 && b >= 0) {
            const double at = double(f - 1) + a / (a - b);
            if (first < 0) {
                first = at;
            } else {
                ++rises;
            }
            last = at;
        }
    }
    return rises > 0 ? rises * kRate / (last - first) : 0;
}

double decibels(double ratio) {
    return 20.0 * std::log10(ratio);
}

// The float samples of a WAV file as pw-record writes it (chunks walked to
// "data"; a size left unwritten reads to the end).
std::vector<float> readFloatWav(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    char riff[12];
    if (!in.read(riff, 12) || std::memcmp(riff, "RIFF", 4) != 0) {
        return {};
    }
    char id[4];
    uint32_t size = 0;
    while (in.read(id, 4) && in.read(reinterpret_cast<char*>(&size), 4)) {
        if (std::memcmp(id, "data", 4) == 0) {
            std::vector<float> samples;
            float v;
            while (in.read(reinterpret_cast<char*>(&v), sizeof v)) {
                samples.push_back(v);
            }
            return samples;
        }
        in.seekg(size + (size & 1), std::ios::cur);
    }
    return {};
}

// Amplitude of a tone in the left channel, from its power.
double amplitudeAt(const std::vector<float>& stereo, double frequency) {
    return 2.0 * std::sqrt(powerAt(stereo, frequency));
}

class PipeWireCaptureTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        testApplication();
        pw_ = PrivatePipeWire::start(&whyNot_).release();
        if (!pw_) {
            return;
        }
        pw_->exportEnvironment();
        if (pw_->createNullNode(kSink, "Test Speakers", "Audio/Sink") == 0) {
            whyNot_ = "PipeWire cannot start here: the stand-in sink cannot be made";
            delete pw_;
            pw_ = nullptr;
            return;
        }
        for (const Tone& tone : {kToneA, kToneB, kToneSelf}) {
            pw_->run({"sox", "-n", "-r", "48000", "-c", "2", "-e", "floating-point", "-b", "32",
                      wavOf(tone), "synth", "120", "sine", std::to_string(tone.frequency), "vol",
                      std::to_string(tone.amplitude)});
        }
    }
    static void TearDownTestSuite() {
        delete pw_;
        pw_ = nullptr;
    }

    void SetUp() override {
        if (!pw_) {
            GTEST_SKIP() << whyNot_;
        }
        if (PrivatePipeWire::which("sox").empty()) {
            GTEST_SKIP() << "sox is not installed: no tones to play";
        }
        provider_ = std::make_shared<sc::PipeWireCaptureProvider>();
        ASSERT_TRUE(provider_->connected());
    }
    void TearDown() override {
        if (controller_) {
            controller_->stop();
        }
        players_.clear();
    }

    static std::string wavOf(const Tone& tone) {
        return pw_->dir() + "/tone-" + std::to_string(int(tone.frequency)) + "-" +
               std::to_string(int(tone.amplitude * 1000)) + ".wav";
    }

    // A pw-cat playing the tone into the stand-in sink under the tone's
    // application identity; `extraProps` go into its stream properties.
    ChildProcess& play(const Tone& tone, const std::string& extraProps = "") {
        const std::string props = std::string("{ application.name=\"") + tone.name +
                                  "\" application.id=" + tone.bundleId + " " + extraProps + " }";
        players_.push_back(
            pw_->spawn({"pw-cat", "--playback", "--target", kSink, "-P", props, wavOf(tone)}, {},
                       pw_->dir() + "/players.log"));
        return *players_.back();
    }

    std::shared_ptr<const sc::SCShareableContent> content() {
        std::shared_ptr<const sc::SCShareableContent> result;
        provider_->getShareableContent(false, true,
                                       [&](auto c, const auto&) { result = std::move(c); });
        return result;
    }

    const sc::SCRunningApplication* listed(const std::string& bundleId) {
        content_ = content();
        if (!content_) {
            return nullptr;
        }
        for (const sc::SCRunningApplication& app : content_->applications) {
            if (app.bundleIdentifier == bundleId) {
                return &app;
            }
        }
        return nullptr;
    }

    AppCaptureController& controller() {
        if (!controller_) {
            defaults_ = std::make_shared<UserDefaults>(
                defaultsDir_.filePath(QStringLiteral("defaults.json")));
            controller_ = std::make_shared<AppCaptureController>(defaults_, provider_);
        }
        return *controller_;
    }

    // Enables capture of the tone's application alone; true once its
    // source is there.
    bool startCapturing(const Tone& tone) {
        controller().setEnabledBundleIds({QString::fromLatin1(tone.bundleId)});
        controller().start();
        return pumpUntil([&] { return controller().currentSources().size() == 1; }, 30.0);
    }

    // Drains the capture source of `bundleId` until `frames` frames came.
    std::vector<float> captured(const QString& bundleId, size_t frames) {
        std::vector<float> got;
        pumpUntil(
            [&] {
                for (const AppCaptureSource& source : controller().currentSources()) {
                    if (source.bundleId != bundleId) {
                        continue;
                    }
                    float block[1024 * 2];
                    while (const uint32_t n = kp_ring_consume(source.ring, block, 1024, nullptr)) {
                        got.insert(got.end(), block, block + size_t{n} * 2);
                    }
                }
                return got.size() >= frames * 2;
            },
            30.0);
        return got;
    }

    // The tone's frequency and level, and nothing of `other`.
    static void expectTone(const std::vector<float>& got, const Tone& tone, const Tone& other) {
        ASSERT_FALSE(got.empty());
        EXPECT_NEAR(frequencyOf(got), tone.frequency, 0.5);
        const double expected = tone.amplitude / std::numbers::sqrt2;
        EXPECT_NEAR(decibels(rms(got, 0) / expected), 0.0, 0.1);
        EXPECT_NEAR(decibels(rms(got, 1) / expected), 0.0, 0.1);
        EXPECT_LT(powerAt(got, other.frequency), powerAt(got, tone.frequency) * 1e-6);
    }

    // The ids of the objects of this type ("Node", "Client") whose listing
    // has this property line.
    static std::vector<std::string> idsOf(const std::string& type, const std::string& property) {
        std::string out;
        pw_->run({"pw-cli", "ls", type}, &out);
        std::istringstream lines(out);
        std::string line, current;
        std::vector<std::string> ids;
        while (std::getline(lines, line)) {
            const size_t id = line.find("id ");
            if (id != std::string::npos && line.find(", type ") != std::string::npos) {
                current = line.substr(id + 3, line.find(',') - id - 3);
            } else if (line.find(property) != std::string::npos) {
                ids.push_back(current);
            }
        }
        return ids;
    }

    // The ports this output port is linked to.
    static std::vector<std::string> linksOf(const std::string& port) {
        std::string out;
        pw_->run({"pw-link", "--links", "--output"}, &out);
        std::istringstream lines(out);
        std::string line;
        std::vector<std::string> peers;
        bool inPort = false;
        while (std::getline(lines, line)) {
            if (line.find("|->") != std::string::npos) {
                if (inPort) {
                    peers.push_back(line.substr(line.find("|->") + 4));
                }
            } else {
                inPort = line == port;
            }
        }
        return peers;
    }

    static PrivatePipeWire* pw_;
    static std::string whyNot_;
    std::shared_ptr<sc::PipeWireCaptureProvider> provider_;
    std::shared_ptr<const sc::SCShareableContent> content_;
    QTemporaryDir defaultsDir_;
    std::shared_ptr<UserDefaults> defaults_;
    std::shared_ptr<AppCaptureController> controller_;
    std::vector<std::unique_ptr<ChildProcess>> players_;
};

PrivatePipeWire* PipeWireCaptureTest::pw_ = nullptr;
std::string PipeWireCaptureTest::whyNot_;

TEST_F(PipeWireCaptureTest, ListsEveryPlayerWithNameAndPidButNotThisProcess) {
    const pid_t a = play(kToneA).pid();
    const pid_t b = play(kToneB).pid();
    // A stream that says it belongs to this process is this application's
    // own and is never offered.
    play(kToneSelf, "application.process.id=" + std::to_string(getpid()));
    ASSERT_TRUE(WaitFor([&] { return listed(kToneA.bundleId) && listed(kToneB.bundleId); },
                        std::chrono::seconds(20)));
    WaitFor([&] { return false; }, std::chrono::milliseconds(500)); // the third has come too
    for (const auto& [tone, pid] : {std::pair{kToneA, a}, std::pair{kToneB, b}}) {
        const sc::SCRunningApplication* app = listed(tone.bundleId);
        ASSERT_NE(app, nullptr);
        EXPECT_EQ(app->applicationName, tone.name);
        EXPECT_EQ(app->processID, pid);
        EXPECT_EQ(provider_->activationPolicyForProcess(pid), sc::ActivationPolicy::regular);
        const auto windows = std::count_if(
            content_->windows.begin(), content_->windows.end(), [&](const sc::SCWindow& w) {
                return w.owningApplication && w.owningApplication->processID == pid;
            });
        EXPECT_EQ(windows, 1);
    }
    EXPECT_EQ(listed(kToneSelf.bundleId), nullptr);
    EXPECT_EQ(content_->applications.size(), 2u);
    EXPECT_TRUE(provider_->preflightScreenCaptureAccess());
}

TEST_F(PipeWireCaptureTest, CapturesOnlyTheChosenPlayerWhileBothGoOnPlaying) {
    play(kToneA);
    play(kToneB);
    ASSERT_TRUE(WaitFor([&] { return listed(kToneA.bundleId) && listed(kToneB.bundleId); },
                        std::chrono::seconds(20)));
    // What the sink plays, from before capture starts until after it ended.
    const std::string recording = pw_->dir() + "/sink.wav";
    auto recorder =
        pw_->spawn({"pw-record", "--target", kSink, "-P", "{ stream.capture.sink=true }",
                    "--format", "f32", "--rate", "48000", "--channels", "2", recording},
                   {}, pw_->dir() + "/recorder.log");
    WaitFor([&] { return false; }, std::chrono::milliseconds(700));

    ASSERT_TRUE(startCapturing(kToneA));
    EXPECT_EQ(controller().currentSources().front().name, QString::fromLatin1(kToneA.name));
    captured(QString::fromLatin1(kToneA.bundleId), 9600); // the first links settle
    expectTone(captured(QString::fromLatin1(kToneA.bundleId), 48000), kToneA, kToneB);

    controller().setEnabledBundleIds({});
    EXPECT_TRUE(controller().currentSources().empty());
    WaitFor([&] { return false; }, std::chrono::milliseconds(700));
    recorder->kill(SIGINT);
    ASSERT_TRUE(recorder->wait(std::chrono::seconds(10)));

    // Both tones play on the sink throughout: no 10 ms stretch of the
    // recording, once the sound is there, falls below half its level.
    const std::vector<float> sink = readFloatWav(recording);
    const double expected = std::sqrt(kToneA.amplitude * kToneA.amplitude / 2 +
                                      kToneB.amplitude * kToneB.amplitude / 2);
    constexpr size_t kWindow = 480 * 2;
    std::vector<double> levels;
    for (size_t i = 0; i + kWindow <= sink.size(); i += kWindow) {
        levels.push_back(rms({sink.begin() + long(i), sink.begin() + long(i + kWindow)}, 0));
    }
    const auto first =
        std::find_if(levels.begin(), levels.end(), [&](double l) { return l > expected / 2; });
    ASSERT_NE(first, levels.end());
    const auto last =
        std::find_if(levels.rbegin(), levels.rend(), [&](double l) { return l > expected / 2; });
    const auto gaps = std::count_if(first, last.base(), [&](double l) { return l < expected / 2; });
    EXPECT_EQ(gaps, 0);
    // Nor does any shorter stretch go silent between the first and the
    // last sound: the two tones together never stay near zero for eight
    // frames.
    size_t from = size_t(first - levels.begin()) * kWindow;
    while (from < sink.size() && std::fabs(sink[from]) < 1e-2f) {
        from += 2;
    }
    size_t to = size_t(last.base() - levels.begin()) * kWindow;
    while (to > from && std::fabs(sink[to - 2]) < 1e-2f) {
        to -= 2;
    }
    size_t quiet = 0, dropouts = 0;
    for (size_t i = from; i < to; i += 2) {
        quiet = std::fabs(sink[i]) < 1e-4f ? quiet + 1 : 0;
        dropouts += quiet == 8;
    }
    EXPECT_EQ(dropouts, 0u);
    EXPECT_GT(double(last.base() - first) * 0.01, 1.5); // the whole capture lies inside
}

TEST_F(PipeWireCaptureTest, PlayerThatStartsAgainIsCapturedAgainAfterOneRefresh) {
    ChildProcess* player = &play(kToneA);
    play(kToneB);
    ASSERT_TRUE(startCapturing(kToneA));

    player->kill(SIGTERM);
    player->wait(std::chrono::seconds(10));
    // The stream ends with its player: the source goes until it is back.
    ASSERT_TRUE(pumpUntil([&] { return controller().currentSources().empty(); }, 20.0));

    play(kToneA);
    ASSERT_TRUE(
        WaitFor([&] { return listed(kToneA.bundleId) != nullptr; }, std::chrono::seconds(20)));
    // One 3 s refresh, with room for a loaded machine.
    ASSERT_TRUE(pumpUntil([&] { return controller().currentSources().size() == 1; }, 10.0));
    captured(QString::fromLatin1(kToneA.bundleId), 9600);
    expectTone(captured(QString::fromLatin1(kToneA.bundleId), 48000), kToneA, kToneB);
}

TEST_F(PipeWireCaptureTest, ASecondStreamOfTheApplicationIsTakenUpAndMixedIn) {
    play(kToneA);
    ASSERT_TRUE(startCapturing(kToneA));
    const QString bundleId = QString::fromLatin1(kToneA.bundleId);
    captured(bundleId, 9600);
    expectTone(captured(bundleId, 48000), kToneA, kToneB);

    // The application opens another stream: capture starts again (within
    // one refresh) on both, and the ring carries their sum.
    play(kToneA2);
    bool mixed = false;
    for (int second = 0; second < 20 && !mixed; ++second) {
        mixed = amplitudeAt(captured(bundleId, 48000), kToneA2.frequency) > kToneA2.amplitude / 2;
    }
    ASSERT_TRUE(mixed);
    captured(bundleId, 9600);
    const std::vector<float> got = captured(bundleId, 48000);
    EXPECT_NEAR(decibels(amplitudeAt(got, kToneA.frequency) / kToneA.amplitude), 0.0, 0.1);
    EXPECT_NEAR(decibels(amplitudeAt(got, kToneA2.frequency) / kToneA2.amplitude), 0.0, 0.1);
    const double expected = std::sqrt(kToneA.amplitude * kToneA.amplitude / 2 +
                                      kToneA2.amplitude * kToneA2.amplitude / 2);
    EXPECT_NEAR(decibels(rms(got, 0) / expected), 0.0, 0.1);
}

TEST_F(PipeWireCaptureTest, SessionThatHidesOtherProgramsDeniesThePermission) {
    play(kToneA);
    ASSERT_TRUE(
        WaitFor([&] { return listed(kToneA.bundleId) != nullptr; }, std::chrono::seconds(20)));
    sc::installProvider(provider_);
    EXPECT_TRUE(AppCaptureController::screenRecordingAuthorized());

    // What a session manager does to a sandboxed client: no permission on
    // any object of the graph.
    const std::vector<std::string> clients =
        idsOf("Client", "pipewire.sec.pid = \"" + std::to_string(getpid()) + "\"");
    ASSERT_FALSE(clients.empty());
    for (const std::string& id : clients) {
        ASSERT_TRUE(pw_->run({"pw-cli", "permissions", id, "4294967295", "0"}));
    }
    EXPECT_TRUE(WaitFor([&] { return !AppCaptureController::screenRecordingAuthorized(); },
                        std::chrono::seconds(20)));
    EXPECT_EQ(listed(kToneA.bundleId), nullptr);
    sc::installProvider(nullptr);
}

TEST_F(PipeWireCaptureTest, PlayerMovedToAnotherSinkStaysCaptured) {
    ASSERT_NE(pw_->createNullNode("kp-test-headphones", "Test Headphones", "Audio/Sink"), 0u);
    play(kToneA);
    ASSERT_TRUE(startCapturing(kToneA));
    const QString bundleId = QString::fromLatin1(kToneA.bundleId);
    captured(bundleId, 9600);

    // The user sends the program to other speakers, as a mixer would; its
    // capture goes on from the same stream.
    const std::vector<std::string> streams = idsOf("Node", "media.class = \"Stream/Output/Audio\"");
    ASSERT_EQ(streams.size(), 1u);
    ASSERT_TRUE(pw_->run({"pw-metadata", streams.front(), "target.object", "kp-test-headphones"}));
    const auto sentToHeadphones = [] {
        const std::vector<std::string> peers = linksOf("pw-cat:output_FL");
        return std::count(peers.begin(), peers.end(), "kp-test-headphones:playback_FL") == 1 &&
               std::count(peers.begin(), peers.end(), std::string(kSink) + ":playback_FL") == 0;
    };
    ASSERT_TRUE(pumpUntil(
        [&] {
            captured(bundleId, 480);
            return sentToHeadphones();
        },
        20.0));
    ASSERT_TRUE(pumpUntil([&] { return controller().currentSources().size() == 1; }, 10.0));
    captured(bundleId, 9600);
    expectTone(captured(bundleId, 48000), kToneA, kToneB);
    pw_->destroyNode("kp-test-headphones");
}

TEST_F(PipeWireCaptureTest, ApplicationCapturesThroughPipeWireWhereADaemonAnswers) {
    sc::installProvider(nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<sc::PipeWireCaptureProvider>(sc::sharedProvider()),
              nullptr);

    // A session without a daemon: the programs that carry an application
    // tap remain capturable.
    QTemporaryDir empty;
    ::setenv("XDG_RUNTIME_DIR", empty.path().toLocal8Bit().constData(), 1);
    ::setenv("PIPEWIRE_RUNTIME_DIR", empty.path().toLocal8Bit().constData(), 1);
    sc::installProvider(nullptr);
    EXPECT_FALSE(sc::pipeWireDaemonAnswers());
    EXPECT_NE(std::dynamic_pointer_cast<sc::AppTapProvider>(sc::sharedProvider()), nullptr);
    sc::installProvider(nullptr);
    pw_->exportEnvironment();
    EXPECT_TRUE(sc::pipeWireDaemonAnswers());
}

TEST_F(PipeWireCaptureTest, DaemonThatCrashesAndComesBackIsConnectedAgain) {
    play(kToneA);
    ASSERT_TRUE(startCapturing(kToneA));
    const QString bundleId = QString::fromLatin1(kToneA.bundleId);
    captured(bundleId, 4800);

    pw_->killDaemon();
    players_.clear();
    // The stream ends with the daemon; scans report the failure meanwhile.
    ASSERT_TRUE(pumpUntil([&] { return controller().currentSources().empty(); }, 20.0));
    EXPECT_FALSE(provider_->preflightScreenCaptureAccess());

    ASSERT_TRUE(pw_->restartDaemon());
    ASSERT_NE(pw_->createNullNode(kSink, "Test Speakers", "Audio/Sink"), 0u);
    play(kToneA);
    ASSERT_TRUE(pumpUntil([&] { return controller().currentSources().size() == 1; }, 20.0));
    captured(bundleId, 9600);
    expectTone(captured(bundleId, 48000), kToneA, kToneB);
}

} // namespace
