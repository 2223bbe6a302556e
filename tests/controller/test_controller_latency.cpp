// Latency groups, their stored form, and the diagnostics rows.
#include "controller_test_support.h"

#include "UserDefaults.h"

#include <QDir>

#include <cmath>

namespace {

// Where the first sample above half scale lies in one channel; -1 for none.
int64_t onsetFrame(const kp::hal::WavData& wav, uint32_t channel) {
    for (size_t f = 0; f * wav.channels + channel < wav.samples.size(); ++f) {
        if (std::fabs(wav.samples[f * wav.channels + channel]) > 0.5f) {
            return int64_t(f);
        }
    }
    return -1;
}

void writeImpulse(const std::string& path, uint32_t at, uint32_t frames) {
    std::vector<float> samples(frames, 0.0f);
    samples[at] = 1.0f;
    kp::hal::WavWriter writer;
    ASSERT_TRUE(writer.open(path, 1, 48000));
    writer.write(samples.data(), frames);
    writer.close();
}

class LatencyTest : public ControllerTest {
  protected:
    void SetUp() override {
        ControllerTest::SetUp();
        auto slow = simDevice("slow", "Slow Out", 0, 2);
        slow.description.outputLatency = 480; // + 96 safety = 576 frames = 12 ms
        slow.description.outputSafetyOffset = 96;
        auto fast = simDevice("fast", "Fast Out", 0, 2);
        fast.description.outputLatency = 192; // 4 ms
        auto mic = simDevice("mic", "Mic", 1, 0);
        mic.description.inputLatency = 48; // 1 ms
        install(
            {slow, fast, mic,
             simDevice("ZorvaneVirtualSoundcard-2chA", "Zorvane Virtual Soundcard 2ch A", 2, 2)});
    }
};

TEST_F(LatencyTest, StoredGroupsAreReadLeniently) {
    QVariantMap good;
    good.insert(QStringLiteral("name"), QStringLiteral("Room"));
    good.insert(QStringLiteral("devices"),
                QVariantList{QStringLiteral("Slow Out"), 5, QString(), QStringLiteral("Gone")});
    QVariantMap unnamed;
    unnamed.insert(QStringLiteral("name"), QString());
    defaults_->setObject(QVariantList{good, 7, unnamed}, QStringLiteral("LatencyGroups"));
    makeController();
    EXPECT_EQ(ctl_->latencyGroupNames(), QStringList{QStringLiteral("Room")});
    ASSERT_EQ(ctl_->latencyGroups()[0].devices.size(), 2u);

    ASSERT_TRUE(ctl_->start());
    ctl_->refreshNames();
    // Only connected members are listed; the absent one still counts (0 ms).
    EXPECT_EQ(ctl_->devicesInLatencyGroupNamed(QStringLiteral("Room")),
              QStringList{QStringLiteral("Slow Out")});
    EXPECT_NEAR(ctl_->deviceInherentLatencyMs(QStringLiteral("Slow Out")), 12.0, 1e-9);
    EXPECT_NEAR(ctl_->deviceInherentLatencyMs(QStringLiteral("Fast Out")), 4.0, 1e-9);
    EXPECT_NEAR(ctl_->deviceInherentLatencyMs(QStringLiteral("Mic")), 1.0, 1e-9);
    EXPECT_NEAR(ctl_->latencyGroupTargetMs(QStringLiteral("Room")), 12.0, 1e-9);
    EXPECT_EQ(ctl_->latencyGroupTargetMs(QStringLiteral("None")), 0.0);
    EXPECT_FALSE(ctl_->ungroupedDevices().contains(QStringLiteral("Slow Out")));
    EXPECT_TRUE(ctl_->ungroupedDevices().contains(QStringLiteral("Fast Out")));
}

TEST_F(LatencyTest, EditsSaveAndRestart) {
    makeController();
    ASSERT_TRUE(ctl_->start());
    ctl_->createLatencyGroupNamed(QStringLiteral("A"));
    ASSERT_TRUE(pumpUntil([&] { return !ctl_->isRestarting(); }));
    ctl_->createLatencyGroupNamed(QStringLiteral("A")); // exists: nothing
    EXPECT_FALSE(ctl_->isRestarting());
    ctl_->createLatencyGroupNamed(QStringLiteral("B"));
    ASSERT_TRUE(pumpUntil([&] { return !ctl_->isRestarting(); }));
    ctl_->setDevice(QStringLiteral("Fast Out"), QStringLiteral("A"), true);
    ASSERT_TRUE(pumpUntil([&] { return !ctl_->isRestarting(); }));
    ctl_->setDevice(QStringLiteral("Fast Out"), QStringLiteral("B"), true); // moves it
    ASSERT_TRUE(pumpUntil([&] { return !ctl_->isRestarting(); }));
    EXPECT_TRUE(ctl_->latencyGroups()[0].devices.empty());
    EXPECT_EQ(ctl_->latencyGroups()[1].devices, std::vector<std::string>{"Fast Out"});
    ctl_->deleteLatencyGroupNamed(QStringLiteral("nothing")); // saves and restarts anyway
    EXPECT_TRUE(ctl_->isRestarting());
    ASSERT_TRUE(pumpUntil([&] { return !ctl_->isRestarting(); }));
    const auto stored = defaults_->arrayForKey(QStringLiteral("LatencyGroups"));
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->size(), 2);
}

TEST_F(LatencyTest, DiagnosticsRows) {
    makeController();
    EXPECT_TRUE(ctl_->diagnosticRows().empty());
    ASSERT_TRUE(ctl_->start());
    const auto rows = ctl_->diagnosticRows();
    // Three physical devices, then the virtual card.
    ASSERT_EQ(rows.size(), 4u);
    for (const auto& row : rows) {
        ASSERT_EQ(row.size(), 6u);
    }
    const QString master = ctl_->masterClockResolvedDeviceName();
    EXPECT_EQ(master, QStringLiteral("Fast Out"));
    bool sawMaster = false;
    for (const auto& row : rows) {
        if (row[0].startsWith(QStringLiteral("Fast Out")) && row[0] != QStringLiteral("Fast Out")) {
            sawMaster = true; // carries the master-clock suffix
        }
        if (row[0] == QStringLiteral("Mic")) {
            EXPECT_EQ(row[1], QStringLiteral("0"));
            EXPECT_EQ(row[2], QStringLiteral("-"));
            EXPECT_EQ(row[4], QStringLiteral("-"));
            EXPECT_EQ(row[5], QStringLiteral("-∞"));
        }
        if (row[0] == QStringLiteral("Slow Out")) {
            EXPECT_EQ(row[1], QStringLiteral("-"));
            EXPECT_NE(row[2], QStringLiteral("-"));
            EXPECT_EQ(row[3], QStringLiteral("-"));
        }
        if (row[0] == QStringLiteral("Zorvane Virtual Soundcard 2ch A")) {
            EXPECT_EQ(row[1], QStringLiteral("-"));
            EXPECT_EQ(row[2], QStringLiteral("-"));
            EXPECT_NE(row[4], QStringLiteral("-"));
        }
    }
    EXPECT_TRUE(sawMaster);
    EXPECT_EQ(ctl_->effectiveBufferFrames(), ctl_->tickFrames()); // no cycle ran yet
    runOutputCycle(*backend_, "fast", 2, 256);
    EXPECT_EQ(ctl_->effectiveBufferFrames(), 256u);
    ctl_->resetDiagnostics();
    EXPECT_GE(ctl_->roundTripLatencyMs(), 0.0);
}

// Two inputs of one group hear the same event, 12 ms and 4 ms after it
// happened; the master output plays each on its own channel. Aligned, both
// copies come out on the same frame, also when the difference (384 frames)
// is shorter than a tick. `offset` is how many frames the faster copy comes
// after the slower one.
TEST_F(ControllerTest, AlignedInputsNeverEndLaterThanTheGroupsTarget) {
    const struct {
        uint32_t tick;
        int64_t offset;
    } cases[] = {{512, 0}, {128, 0}, {256, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tick);
        defaults_->setInteger(c.tick, QStringLiteral("TickFrames"));
        QVariantMap group;
        group.insert(QStringLiteral("name"), QStringLiteral("Room"));
        group.insert(QStringLiteral("devices"),
                     QVariantList{QStringLiteral("Slow Mic"), QStringLiteral("Fast Mic")});
        defaults_->setObject(QVariantList{group}, QStringLiteral("LatencyGroups"));
        const std::string dir = dir_.path().toStdString();
        constexpr uint32_t kEvent = 3000;
        writeImpulse(dir + "/slow.wav", kEvent + 576, 16384);
        writeImpulse(dir + "/fast.wav", kEvent + 192, 16384);
        auto slow = simDevice("slow", "Slow Mic", 1, 0, 48000, c.tick);
        slow.description.inputLatency = 576; // 12 ms
        slow.input = {kp::hal::SimInput::Signal::file, 440, 1, dir + "/slow.wav"};
        auto fast = simDevice("fast", "Fast Mic", 1, 0, 48000, c.tick);
        fast.description.inputLatency = 192; // 4 ms
        fast.input = {kp::hal::SimInput::Signal::file, 440, 1, dir + "/fast.wav"};
        auto out = simDevice("out", "Out", 0, 2, 48000, c.tick);
        out.outputPath = dir + "/out.wav";
        install({slow, fast, out});
        makeController();
        ASSERT_TRUE(ctl_->start());
        ctl_->importRoutes({QVariant(QVariantList{"Out", 0, "Fast Mic", 0}),
                            QVariant(QVariantList{"Out", 1, "Slow Mic", 0})});
        for (uint32_t frames = 0; frames < 12000; frames += c.tick) {
            backend_->runCycles("fast", 1);
            backend_->runCycles("slow", 1);
            backend_->runCycles("out", 1);
        }
        ctl_->stop();
        std::string error;
        const auto wav = kp::hal::readWavFile(dir + "/out.wav", &error);
        ASSERT_TRUE(wav) << error;
        const int64_t fastAt = onsetFrame(*wav, 0), slowAt = onsetFrame(*wav, 1);
        ASSERT_GE(fastAt, 0);
        ASSERT_GE(slowAt, 0);
        EXPECT_EQ(fastAt - slowAt, c.offset);
        EXPECT_LE(fastAt, slowAt);
        ctl_.reset();
    }
}

// The status line's latency is what a card's playback takes to the output it
// is routed to, measured frame by frame through the card's segment and the
// master output's cycles; a card sink that nobody records from, whose ring
// stays full, is no path of the signal and adds nothing.
class StatusLatencyTest : public ControllerTest {};

TEST_F(StatusLatencyTest, IsWhatACardsPlaybackTakesToItsOutput) {
    const std::string card = "Zorvane Virtual Soundcard 2ch A";
    install({simDevice("out", "Out", 0, 2), simDevice("ZorvaneVirtualSoundcard-2chA", card, 2, 2)});
    makeController();
    ASSERT_TRUE(ctl_->start());
    ctl_->setRoute(sourceEndpoint(sourceDevice(card)), sinkEndpoint(sinkDevice("Out")));
    ctl_->setRoute(enableGenerator(), sinkEndpoint(sinkDevice(card)));
    ASSERT_EQ(ctl_->masterClockResolvedDeviceName(), QStringLiteral("Out"));
    EXPECT_EQ(ctl_->roundTripLatencyMs(), 0.0); // nothing has run through yet

    char name[kp_shm_name_size];
    kp_virtual_shm_name(name, sizeof name, 6);
    kp_shm_header* seg = kp_shm_open_named(name);
    ASSERT_NE(seg, nullptr);
    kp_ring playback{};
    kp_ring_init(&playback, seg, 0);
    // Frame k of the card's playback carries k + 1. The card's cycle runs at
    // its own time, not in step with the output's: here it writes half of
    // its 512 frames just before the output's cycle (which ticks the engine)
    // and half just after, so its frames wait half a tick for the tick on
    // average, as they do between two threads.
    constexpr uint32_t kCycle = 512;
    std::vector<float> block(2 * kCycle);
    const auto write = [&](uint64_t first, uint32_t count) {
        for (uint32_t j = 0; j < count; ++j) {
            block[2 * j] = block[2 * j + 1] = float(first + j + 1);
        }
        kp_ring_produce(&playback, block.data(), count, nullptr);
    };
    double frames = 0;
    uint64_t counted = 0;
    for (uint64_t cycle = 0; cycle < 600; ++cycle) {
        write(cycle * kCycle, kCycle / 2);
        const std::vector<float> out = runOutputCycle(*backend_, "out", 2, kCycle);
        write(cycle * kCycle + kCycle / 2, kCycle / 2);
        for (uint32_t j = 0; cycle >= 300 && j < kCycle; ++j) {
            if (out[2 * j] >= 1.0f) {
                const auto frame = uint64_t(std::lround(out[2 * j])) - 1;
                frames += double(cycle - frame / kCycle) * kCycle;
                ++counted;
            }
        }
    }
    ASSERT_GT(counted, 0u);
    const double measured = frames / double(counted) / 48.0;
    EXPECT_GT(measured, 10.0);
    std::printf("measured %.2f ms, shown %.2f ms\n", measured, ctl_->roundTripLatencyMs());
    EXPECT_NEAR(ctl_->roundTripLatencyMs(), measured, 0.1 * measured);
    // The card's ring 1, never read, is full by now.
    kp_ring recording{};
    kp_ring_init(&recording, seg, 1);
    EXPECT_GT(kp_ring_used(&recording), 1000u);
    kp_shm_close(seg);
}

} // namespace
