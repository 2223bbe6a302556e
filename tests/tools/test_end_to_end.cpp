// Card 6 end to end across processes: this test plays the application's
// part (it publishes the card's segment), the daemon hosts the driver
// bundle, the play and record tools are the card's clients.

#include "CardSegment.h"
#include "HostFixture.h"
#include "Wav.h"
#include "kp_audiohost_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr uint32_t kCard = 6;
constexpr double kRate = 48000;
constexpr uint32_t kCycleFrames = 512;

struct ClientLine {
    std::string direction;
    uint64_t used = 0;
};

std::vector<ClientLine> Clients(audiohost::HostConnection& c) {
    std::vector<std::string> lines;
    c.Request("CLIENTS", &lines);
    std::vector<ClientLine> out;
    for (const std::string& line : lines) {
        ClientLine client;
        for (const std::string& word : audiohost::SplitWords(line)) {
            if (word.rfind("direction=", 0) == 0) {
                client.direction = word.substr(10);
            } else if (word.rfind("used=", 0) == 0) {
                client.used = std::stoull(word.substr(5));
            }
        }
        out.push_back(client);
    }
    return out;
}

std::optional<ClientLine> Client(audiohost::HostConnection& c, const std::string& direction) {
    for (const ClientLine& client : Clients(c)) {
        if (client.direction == direction) {
            return client;
        }
    }
    return std::nullopt;
}

float Tone(uint64_t frame, double frequency, double level) {
    // The play tool's own formula, so the manual-clock comparison is exact.
    const double step = 2.0 * std::numbers::pi * frequency / kRate;
    return float(level * std::sin(step * double(frame)));
}

// Frequency from upward crossings (with hysteresis) and the RMS level of one
// channel of interleaved stereo.
void Analyse(const std::vector<float>& stereo, double* frequency, double* rms) {
    const size_t frames = stereo.size() / 2;
    size_t crossings = 0;
    bool low = false;
    double energy = 0;
    for (size_t i = 0; i < frames; ++i) {
        const float v = stereo[2 * i];
        energy += double(v) * v;
        if (v < -0.05f) {
            low = true;
        } else if (low && v > 0.05f) {
            ++crossings;
            low = false;
        }
    }
    *frequency = double(crossings) * kRate / double(frames);
    *rms = std::sqrt(energy / double(frames));
}

class EndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        prefix_ = UniquePrefix(::testing::UnitTest::GetInstance()->current_test_info()->name());
        setenv("KP_TEST_SHM_PREFIX", prefix_.c_str(), 1);
        daemon_ = std::make_unique<Daemon>(dir_.path(), prefix_);
    }
    void TearDown() override {
        if (HasFailure()) {
            std::fprintf(stderr, "daemon log:\n%s\n", ReadText(daemon_->logPath()).c_str());
        }
    }
    std::unique_ptr<ChildProcess> tool(const std::vector<std::string>& argv) {
        return std::make_unique<ChildProcess>(argv, daemon_->env(), "/dev/null",
                                              daemon_->logPath());
    }
    // The daemon on its manual clock, and a connection to it; null (with
    // the failure recorded) when either fails.
    std::unique_ptr<audiohost::HostConnection> startManualHost() {
        daemon_->start(true);
        if (!daemon_->waitReady()) {
            ADD_FAILURE() << "the daemon did not come up";
            return nullptr;
        }
        return connect();
    }

    std::unique_ptr<audiohost::HostConnection> connect() {
        std::string error;
        auto c = audiohost::HostConnection::Connect(&error, daemon_->socketPath());
        EXPECT_TRUE(c) << error;
        return c;
    }

    TempDir dir_;
    std::string prefix_;
    std::unique_ptr<Daemon> daemon_;
};

TEST_F(EndToEnd, ManualClockCarriesTheToneAndTheRecordingExactly) {
    AppSegment app(kCard);
    ASSERT_TRUE(app.ok());
    auto host = startManualHost();
    ASSERT_TRUE(host);

    // Two seconds of a 1 kHz tone into card 6, by name.
    constexpr uint64_t kToneFrames = 2 * 48000;
    auto play = tool({KP_PLAY, "--device", "Zorvane Virtual Soundcard 2ch A", "--tone", "1000",
                      "--seconds", "2", "--level", "0.5"});
    ASSERT_TRUE(WaitFor([&] { return Client(*host, "play").has_value(); }));

    // Batches of 8 cycles (4096 frames, ring 0's size), each once the tool has
    // filled its ring as far as it can, so that no cycle finds it short.
    std::vector<float> received;
    uint64_t consumed = 0, firstFrame = 0;
    while (consumed < kToneFrames) {
        const uint64_t want =
            std::min<uint64_t>(audiohost::kClientRingFrames, kToneFrames - consumed);
        ASSERT_TRUE(WaitFor([&] {
            const auto c = Client(*host, "play");
            return c && c->used >= want;
        }));
        ASSERT_EQ(host->Request("CYCLES 8", nullptr), "OK");
        consumed += 8 * kCycleFrames;
        std::vector<float> block(2 * kp_shm_capacity);
        const uint32_t n = kp_ring_consume(&app.playback, block.data(), kp_shm_capacity, nullptr);
        if (received.empty() && n > 0) {
            firstFrame = consumed - n;
        }
        received.insert(received.end(), block.begin(), block.begin() + 2 * n);
    }
    // The driver attaches when the card's I/O starts: the first cycle is heard.
    EXPECT_EQ(firstFrame, 0u);
    // Raised at the connect and again at each check while connected (after
    // 48000 and 96000 frames).
    EXPECT_EQ(app.connections(), 3u);
    ASSERT_EQ(received.size() / 2, consumed - firstFrame);
    size_t mismatches = 0;
    for (size_t i = 0; i < received.size() / 2; ++i) {
        // The tone, then silence once the tool has played it all.
        const uint64_t frame = firstFrame + i;
        const float expected = frame < kToneFrames ? Tone(frame, 1000, 0.5) : 0.0f;
        mismatches += received[2 * i] != expected || received[2 * i + 1] != expected;
    }
    EXPECT_EQ(mismatches, 0u);
    int status = -1;
    ASSERT_TRUE(play->wait(std::chrono::seconds(20), &status));
    EXPECT_EQ(status, 0);

    // A known signal written into ring 1 comes out in the record tool's file.
    const std::string wav = dir_.path() + "/recorded.wav";
    auto record = tool(
        {KP_RECORD, "--device", "ZorvaneVirtualSoundcard-2chA", "--wav", wav, "--frames", "2048"});
    ASSERT_TRUE(WaitFor([&] { return Client(*host, "record").has_value(); }));
    ASSERT_TRUE(WaitFor([&] { return !Client(*host, "play"); }));
    // What ring 1 holds when the recording's first cycle runs is from before
    // the recording and is dropped; what the application writes from then on
    // is recorded.
    std::vector<float> stale(2 * 1000, 0.75f);
    kp_ring_produce(&app.recording, stale.data(), 1000, nullptr);
    ASSERT_EQ(host->Request("CYCLES 1", nullptr), "OK");
    std::vector<float> known(2 * 2048);
    for (size_t i = 0; i < known.size(); ++i) {
        known[i] = float(int(i % 200) - 100) / 128.0f;
    }
    ASSERT_EQ(kp_ring_produce(&app.recording, known.data(), 2048, nullptr), 2048u);
    ASSERT_EQ(host->Request("CYCLES 4", nullptr), "OK");
    ASSERT_TRUE(record->wait(std::chrono::seconds(20), &status));
    EXPECT_EQ(status, 0);

    std::string error;
    auto reader = kptools::WavReader::Open(wav, &error);
    ASSERT_TRUE(reader) << error;
    EXPECT_EQ(reader->channels(), 2u);
    EXPECT_EQ(reader->rate(), 48000u);
    // The first cycle found ring 1 empty after the drop: 512 frames of silence.
    std::vector<float> got(2 * 4096);
    ASSERT_EQ(reader->read(got.data(), 4096), 2048u);
    const size_t first = 2 * kCycleFrames;
    EXPECT_TRUE(std::all_of(got.begin(), got.begin() + first, [](float v) { return v == 0; }));
    EXPECT_TRUE(std::equal(got.begin() + first, got.begin() + 2 * 2048, known.begin()));
}

// The record tool's output is a pipe nobody reads for a while (a disk that
// holds writes back): the tool must go on emptying the host's ring, so that
// once its output moves again the recording is whole.
TEST_F(EndToEnd, ARecordingWhoseOutputStallsLosesNothing) {
    AppSegment app(kCard);
    ASSERT_TRUE(app.ok());
    auto host = startManualHost();
    ASSERT_TRUE(host);
    const std::string fifo = dir_.path() + "/stalled.raw";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK); // read only at the end
    ASSERT_GE(reader, 0);

    // Four times what the pipe and the host's ring for the tool hold.
    constexpr uint32_t kCycles = 64;
    constexpr uint64_t kFrames = uint64_t(kCycles) * kCycleFrames;
    ChildProcess record({KP_RECORD, "--device", "ZorvaneVirtualSoundcard-2chA", "--raw", "--frames",
                         std::to_string(kFrames + kCycleFrames)},
                        daemon_->env(), fifo, daemon_->logPath());
    ASSERT_TRUE(WaitFor([&] { return Client(*host, "record").has_value(); }));
    ASSERT_EQ(host->Request("CYCLES 1", nullptr), "OK"); // the first cycle drops what waited
    std::vector<float> block(2 * kCycleFrames);
    for (uint32_t c = 0; c < kCycles; ++c) {
        for (uint32_t i = 0; i < block.size(); ++i) {
            block[i] = float((c * block.size() + i) % 1000 + 1) / 1024.0f;
        }
        ASSERT_EQ(kp_ring_produce(&app.recording, block.data(), kCycleFrames, nullptr),
                  kCycleFrames);
        ASSERT_EQ(host->Request("CYCLES 1", nullptr), "OK");
        // Each cycle's frames leave the host's ring before the next cycle.
        EXPECT_TRUE(WaitFor([&] {
            const auto client = Client(*host, "record");
            return client && client->used == 0;
        })) << "the tool stopped taking from the host at cycle "
            << c;
        if (HasFailure()) {
            break;
        }
    }
    fcntl(reader, F_SETFL, 0);
    std::vector<float> got;
    float chunk[4096];
    for (ssize_t n; (n = read(reader, chunk, sizeof chunk)) > 0;) {
        got.insert(got.end(), chunk, chunk + size_t(n) / sizeof(float));
    }
    close(reader);
    int status = -1;
    ASSERT_TRUE(record.wait(std::chrono::seconds(20), &status));
    EXPECT_EQ(status, 0);
    // The first cycle's silence, then every frame written, in order.
    ASSERT_EQ(got.size(), 2 * (kFrames + kCycleFrames));
    size_t wrong = 0;
    for (size_t i = 0; i < 2 * kFrames; ++i) {
        wrong += got[2 * kCycleFrames + i] != float(i % 1000 + 1) / 1024.0f;
    }
    EXPECT_EQ(wrong, 0u);
}

TEST_F(EndToEnd, RealTimeCarriesTheToneAndTheRecording) {
    AppSegment app(kCard);
    ASSERT_TRUE(app.ok());
    daemon_->start(false);
    ASSERT_TRUE(daemon_->waitReady());

    auto play = tool({KP_PLAY, "--device", "ZorvaneVirtualSoundcard-2chA", "--tone", "1000",
                      "--seconds", "30", "--level", "0.5"});
    ASSERT_TRUE(WaitFor([&] { return app.connections() >= 1; }, std::chrono::seconds(30)));

    // Half a second of what the card plays, once the first block is in.
    std::vector<float> received, block(2 * kp_shm_capacity);
    const bool collected = WaitFor(
        [&] {
            const uint32_t n =
                kp_ring_consume(&app.playback, block.data(), kp_shm_capacity, nullptr);
            if (n > 0 || !received.empty()) {
                received.insert(received.end(), block.begin(), block.begin() + 2 * n);
            }
            return received.size() >= 2 * 24000;
        },
        std::chrono::seconds(30));
    ASSERT_TRUE(collected);
    double frequency = 0, rms = 0;
    Analyse(received, &frequency, &rms);
    EXPECT_NEAR(frequency, 1000, 100);
    EXPECT_NEAR(rms, 0.5 / std::sqrt(2.0), 0.1);
    play.reset();

    // A 440 Hz signal kept flowing into ring 1 reaches the record tool's file.
    std::atomic<bool> done{false};
    std::thread feeder([&] {
        std::vector<float> chunk(2 * 256);
        uint64_t frame = 0;
        while (!done.load()) {
            while (kp_ring_avail(&app.recording) >= 256) {
                for (size_t i = 0; i < 256; ++i, ++frame) {
                    chunk[2 * i] = chunk[2 * i + 1] = Tone(frame, 440, 0.25);
                }
                kp_ring_produce(&app.recording, chunk.data(), 256, nullptr);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    const std::string wav = dir_.path() + "/recorded.wav";
    auto record = tool(
        {KP_RECORD, "--device", "Zorvane Virtual Soundcard 2ch A", "--wav", wav, "--seconds", "1"});
    int status = -1;
    const bool ended = record->wait(std::chrono::seconds(30), &status);
    done.store(true);
    feeder.join();
    ASSERT_TRUE(ended);
    EXPECT_EQ(status, 0);
    std::string error;
    auto reader = kptools::WavReader::Open(wav, &error);
    ASSERT_TRUE(reader) << error;
    std::vector<float> got(2 * 48000);
    ASSERT_EQ(reader->read(got.data(), 48000), 48000u);
    // The second half: the start may hold the silence before the feed began.
    std::vector<float> tail(got.begin() + 48000, got.end());
    Analyse(tail, &frequency, &rms);
    EXPECT_NEAR(frequency, 440, 44);
    EXPECT_NEAR(rms, 0.25 / std::sqrt(2.0), 0.06);
}

TEST_F(EndToEnd, MalformedRequestsGetAnErrorAndALogLine) {
    auto host = startManualHost();
    ASSERT_TRUE(host);
    for (const char* bad :
         {"FROB", "PLAY", "PLAY no%20such%20card", "SETRATE ZorvaneVirtualSoundcard-2chA abc",
          "SETRATE ZorvaneVirtualSoundcard-2chA 12345", "CYCLES -1", "LIST %zz"}) {
        const auto reply = host->Request(bad, nullptr);
        ASSERT_TRUE(reply) << bad;
        EXPECT_EQ(reply->rfind("ERR ", 0), 0u) << bad << ": " << *reply;
    }
    EXPECT_EQ(host->Request("LIST", nullptr), "OK 10"); // still serving
    const std::string log = ReadText(daemon_->logPath());
    EXPECT_NE(log.find("FROB"), std::string::npos);
    EXPECT_NE(log.find("no such device"), std::string::npos);

    // A line without an end never grows without bound.
    auto flood = connect();
    const std::string junk(8192, 'x');
    send(flood->fd(), junk.data(), junk.size(), MSG_NOSIGNAL);
    const auto reply = flood->ReadLine(5000);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, "ERR request too long");
    EXPECT_TRUE(WaitFor([&] { return flood->Closed(); }));
}

TEST_F(EndToEnd, ADeadClientIsDroppedAndASecondHostRefusedWhileOneServes) {
    daemon_->start(false);
    ASSERT_TRUE(daemon_->waitReady());
    auto host = connect();
    ASSERT_TRUE(host);
    auto play = tool({KP_PLAY, "--device", "ZorvaneVirtualSoundcard-2chB", "--tone", "440"});
    ASSERT_TRUE(WaitFor([&] { return Client(*host, "play").has_value(); }));
    play->kill(SIGKILL);
    ASSERT_TRUE(WaitFor([&] { return Clients(*host).empty(); }));
    EXPECT_EQ(host->Request("LIST", nullptr), "OK 10");

    int status = -1;
    ChildProcess second({KP_AUDIOHOSTD}, daemon_->env(), "/dev/null", daemon_->logPath());
    ASSERT_TRUE(second.wait(std::chrono::seconds(20), &status));
    EXPECT_EQ(status, 1);
    EXPECT_EQ(host->Request("LIST", nullptr), "OK 10"); // the first one still serves
}

TEST_F(EndToEnd, RecordToolReportsAHostThatWentAwayAndKeepsTheFile) {
    daemon_->start(false);
    ASSERT_TRUE(daemon_->waitReady());
    const std::string wav = dir_.path() + "/cut.wav";
    auto record = tool(
        {KP_RECORD, "--device", "ZorvaneVirtualSoundcard-2chC", "--wav", wav, "--seconds", "600"});
    {
        auto host = connect();
        ASSERT_TRUE(host);
        ASSERT_TRUE(WaitFor([&] { return Client(*host, "record").has_value(); }));
    }
    daemon_->kill();
    int status = -1;
    ASSERT_TRUE(record->wait(std::chrono::seconds(20), &status));
    EXPECT_EQ(status, 1);
    EXPECT_NE(ReadText(daemon_->logPath()).find("the audio host went away"), std::string::npos);
    std::string error;
    EXPECT_TRUE(kptools::WavReader::Open(wav, &error)) << error; // what came is kept
}

TEST_F(EndToEnd, ToolsReportAMissingHostOrCard) {
    int status = -1;
    auto play = tool({KP_PLAY, "--device", "ZorvaneVirtualSoundcard-2chA", "--tone", "440"});
    ASSERT_TRUE(play->wait(std::chrono::seconds(20), &status));
    EXPECT_EQ(status, 1); // no daemon
    daemon_->start(true);
    ASSERT_TRUE(daemon_->waitReady());
    auto record = tool({KP_RECORD, "--device", "no such card", "--raw"});
    ASSERT_TRUE(record->wait(std::chrono::seconds(20), &status));
    EXPECT_EQ(status, 1);
    auto usage = tool({KP_PLAY, "--device", "x"});
    ASSERT_TRUE(usage->wait(std::chrono::seconds(20), &status));
    EXPECT_EQ(status, 2);
    EXPECT_NE(ReadText(daemon_->logPath()).find("no such device"), std::string::npos);
}

} // namespace
