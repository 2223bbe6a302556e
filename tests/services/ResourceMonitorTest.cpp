/*
 * Replays scripted samples through a fake source to check the CPU and memory figures that
 * ResourceMonitor reports. Each test fills a queue, builds a monitor on it, and calls update()
 * once per entry, so the expected numbers follow from recorded proc files and chosen clock values.
 * The source takes one entry when asked for the time and answers the other queries from it. A last
 * test runs against the real system and checks only ranges.
 */
#include "ResourceMonitor.h"

#include <QFile>

#include <gtest/gtest.h>

#include <deque>
#include <memory>

namespace {

// A missing file is recorded as a test failure as well as returned as nullopt, so it can't pass
// for a deliberately unreadable sample. ADD_FAILURE fits here because FAIL would need a void
// function.
std::optional<QByteArray> fixture(const char* name) {
    QFile file(QStringLiteral(KP_SERVICES_FIXTURES "/proc/") + QString::fromLatin1(name));
    if (!file.open(QIODevice::ReadOnly)) {
        ADD_FAILURE() << "missing fixture " << name;
        return std::nullopt;
    }
    return file.readAll();
}

// One scripted sample per update: time, /proc/stat file (null: unreadable)
// and process CPU time.
struct Sample {
    double now;
    const char* stat;
    uint64_t cpuMicros;
    // Null simulates an unreadable meminfo; entries that leave it out get the normal recording.
    const char* meminfo = "meminfo.txt";
};

class RecordedSource final : public ResourceSampleSource {
  public:
    RecordedSource(std::deque<Sample>* samples, unsigned cores)
        : samples_(samples), cores_(cores) {}
    // Moves the script forward, so an update must ask for the time exactly once and before the
    // other readings. The queue must not be empty: front() on an empty deque is undefined.
    double now() override {
        current_ = samples_->front();
        samples_->pop_front();
        return current_.now;
    }
    std::optional<QByteArray> procStat() override {
        return current_.stat ? fixture(current_.stat) : std::nullopt;
    }
    std::optional<QByteArray> procMeminfo() override {
        return current_.meminfo ? fixture(current_.meminfo) : std::nullopt;
    }
    std::optional<QByteArray> procSelfStatus() override { return fixture("self-status.txt"); }
    std::optional<uint64_t> processCPUMicros() override { return current_.cpuMicros; }
    unsigned processorCount() override { return cores_; }
    // 8 GiB, deliberately unlike the recorded meminfo total, so a test can tell which of the two
    // was used.
    uint64_t physicalMemoryBytes() override { return 8ull << 30; }

  private:
    std::deque<Sample>* samples_;
    unsigned cores_;
    Sample current_{};
};

class ResourceMonitorTest : public testing::Test {
  protected:
    ResourceMonitor monitorWith(unsigned cores) {
        return ResourceMonitor(std::make_unique<RecordedSource>(&samples, cores));
    }
    // The source keeps a pointer to this queue, so it must outlive the monitor. Monitors local to
    // a test body satisfy that.
    std::deque<Sample> samples;
};

TEST_F(ResourceMonitorTest, AllZeroBeforeTheFirstUpdateAndOnlyMemoryAfterIt) {
    samples = {{100.0, "stat-a.txt", 5'000'000}};
    ResourceMonitor monitor = monitorWith(8);
    EXPECT_EQ(monitor.systemTotalBytes(), 0u);
    EXPECT_EQ(monitor.appMemoryBytes(), 0u);
    monitor.update();
    EXPECT_EQ(monitor.systemTotalBytes(), 24680692ull * 1024);
    EXPECT_EQ(monitor.systemFreeBytes(), 21618512ull * 1024); // MemAvailable
    EXPECT_EQ(monitor.appMemoryBytes(), 2196ull * 1024);      // VmRSS
    EXPECT_EQ(monitor.appCPUPercent(), 0.0);
    EXPECT_EQ(monitor.systemCPUPercent(), 0.0);
}

// The app used 1,000,000 microseconds in 1 second, which is 100% of one core, or 12.5% of eight.
TEST_F(ResourceMonitorTest, SharesBetweenTwoRecordedSamplesAreExactFractions) {
    // One fully busy thread for one second on eight cores; system ticks from
    // the recording: busy 767 + 47 of 1515.
    samples = {{100.0, "stat-a.txt", 5'000'000}, {101.0, "stat-b.txt", 6'000'000}};
    ResourceMonitor monitor = monitorWith(8);
    monitor.update();
    monitor.update();
    EXPECT_DOUBLE_EQ(monitor.appCPUPercent(), 12.5);
    EXPECT_DOUBLE_EQ(monitor.systemCPUPercent(), 814.0 / 1515.0 * 100.0);
}

TEST_F(ResourceMonitorTest, CountersThatWentBackGiveNoFigureAndRebaseline) {
    samples = {{100.0, "stat-a.txt", 0},
               {101.0, "stat-b.txt", 0},
               {102.0, "stat-c-went-back.txt", 0},
               {103.0, "stat-d.txt", 0}};
    ResourceMonitor monitor = monitorWith(8);
    monitor.update();
    monitor.update();
    const double before = monitor.systemCPUPercent();
    monitor.update(); // counters below the baseline: the last figure stays
    EXPECT_DOUBLE_EQ(monitor.systemCPUPercent(), before);
    monitor.update(); // measured from the new baseline: busy 200 of 1000
    EXPECT_DOUBLE_EQ(monitor.systemCPUPercent(), 20.0);
}

TEST_F(ResourceMonitorTest, AFailedHostSampleKeepsTheFigureAndTheBaseline) {
    samples = {{100.0, "stat-a.txt", 0},
               {101.0, "stat-b.txt", 0},
               {102.0, nullptr, 0},
               {103.0, "stat-malformed.txt", 0},
               {104.0, "stat-b.txt", 0}};
    ResourceMonitor monitor = monitorWith(8);
    monitor.update();
    monitor.update();
    const double measured = monitor.systemCPUPercent();
    monitor.update();
    EXPECT_DOUBLE_EQ(monitor.systemCPUPercent(), measured);
    monitor.update();
    EXPECT_DOUBLE_EQ(monitor.systemCPUPercent(), measured);
    // A result of 0 instead of the kept figure shows that this sample was evaluated, not skipped
    // like the two before it.
    monitor.update(); // same counters as the kept baseline: nothing elapsed
    EXPECT_EQ(monitor.systemCPUPercent(), 0.0);
}

TEST_F(ResourceMonitorTest, NoElapsedTimeOrABackwardCpuClockGivesNoNonsense) {
    samples = {{100.0, "stat-a.txt", 1'000'000},
               {100.0, "stat-b.txt", 1'500'000},
               {101.0, "stat-b.txt", 2'500'000},
               {102.0, "stat-b.txt", 1'000}};
    ResourceMonitor monitor = monitorWith(4);
    monitor.update();
    monitor.update();
    EXPECT_EQ(monitor.appCPUPercent(), 0.0); // same clock tick
    // The 25 also proves that the zero-time sample became the CPU baseline: 2.5 s - 1.5 s over 1 s
    // on four cores. Measuring from the first sample would give 37.5.
    monitor.update();
    EXPECT_DOUBLE_EQ(monitor.appCPUPercent(), 25.0);
    monitor.update(); // CPU time went back: the last figure stays
    EXPECT_DOUBLE_EQ(monitor.appCPUPercent(), 25.0);
}

TEST_F(ResourceMonitorTest, MemoryFallbacks) {
    samples = {{100.0, "stat-a.txt", 0, "meminfo-no-available.txt"},
               {101.0, "stat-b.txt", 0, nullptr}};
    ResourceMonitor monitor = monitorWith(8);
    monitor.update();
    EXPECT_EQ(monitor.systemFreeBytes(), (21126748ull + 2870696ull) * 1024); // free + inactive
    // Without meminfo, the total comes from physicalMemoryBytes() and free memory reads 0.
    monitor.update();
    EXPECT_EQ(monitor.systemFreeBytes(), 0u);
    EXPECT_EQ(monitor.systemTotalBytes(), 8ull << 30);
}

TEST(ResourceMonitorLiveTest, SamplesTheRunningSystem) {
    ResourceMonitor monitor;
    monitor.update();
    // CPU shares need two samples. These come back to back, so few or no ticks may have passed and
    // 0% must be accepted.
    monitor.update();
    EXPECT_GT(monitor.systemTotalBytes(), 0u);
    EXPECT_GT(monitor.appMemoryBytes(), 0u);
    EXPECT_LE(monitor.systemFreeBytes(), monitor.systemTotalBytes());
    EXPECT_GE(monitor.systemCPUPercent(), 0.0);
    EXPECT_LE(monitor.systemCPUPercent(), 100.0);
}

} // namespace
