#include "DriverFixture.h"
#include "PosixTestSupport.h"

#include <algorithm>
#include <fcntl.h>
#include <numeric>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>

namespace {

constexpr uint32_t kCycle = 512;

class LinkTest : public DriverFixture {
  protected:
    // Adds a playback client on `card` with `frames` frames queued, each frame
    // filled with `value`.
    int addPlayer(uint32_t index, TestRing& ring, uint32_t frames, float value) {
        std::vector<float> block(size_t(frames) * ring.ring.channels, value);
        kp_ring_produce(&ring.ring, block.data(), frames, nullptr);
        std::string error;
        const int id = host_.addClient(uid(index), audiohost::ClientDirection::Play, ring.ring,
                                       getpid(), &error);
        EXPECT_GE(id, 0) << error;
        return id;
    }
    int addRecorder(uint32_t index, TestRing& ring) {
        std::string error;
        const int id = host_.addClient(uid(index), audiohost::ClientDirection::Record, ring.ring,
                                       getpid(), &error);
        EXPECT_GE(id, 0) << error;
        return id;
    }
    // Runs cycles until the card's link has run its first check.
    void runUntilFirstCheck(uint32_t index) {
        const uint64_t checks = link(index).checks();
        while (link(index).checks() == checks) {
            host_.runCycles(1);
        }
    }
    // A player with 40000 frames of 0.25 and a recorder on card 6, attached.
    void attachPlayerAndRecorder(TestRing& play, TestRing& record) {
        addPlayer(6, play, 40000, 0.25f);
        addRecorder(6, record);
        runUntilFirstCheck(6);
        ASSERT_TRUE(link(6).connected());
    }
};

TEST_F(LinkTest, MissingSegmentDiscardsPlaybackAndRecordsSilence) {
    // Card 6 (2 channels) has no segment. Ten seconds of one stream at
    // 48000 Hz, playback on card 6 and recording on card 7.
    TestRing play(2, 1 << 20), record(2, 1 << 20);
    addPlayer(6, play, 0, 0.0f);
    addRecorder(7, record);
    std::vector<float> tone(2 * kCycle, 0.5f);
    std::vector<float> got(2 * kCycle);
    uint64_t recorded = 0, recordedNonZero = 0;
    for (uint64_t c = 0; c < 10 * 48000 / kCycle; ++c) {
        kp_ring_produce(&play.ring, tone.data(), kCycle, nullptr);
        host_.runCycles(1);
        const uint32_t n = kp_ring_consume(&record.ring, got.data(), kCycle, nullptr);
        recorded += n;
        recordedNonZero +=
            std::count_if(got.begin(), got.begin() + 2 * n, [](float v) { return v != 0; });
    }
    for (const uint32_t c : {6u, 7u}) {
        SCOPED_TRACE(c);
        EXPECT_FALSE(link(c).connected());
        EXPECT_NEAR(double(link(c).checks()), 10.0, 1.0); // tried about ten times
        EXPECT_EQ(link(c).overrun(), 0u);
    }
    EXPECT_EQ(kp_ring_used(&play.ring), 0u); // the playback was taken and discarded
    EXPECT_EQ(recorded, 10u * 48000 / kCycle * kCycle);
    EXPECT_EQ(recordedNonZero, 0u);
}

TEST_F(LinkTest, PlaybackAndRecordingFeedOneCheckCounter) {
    TestRing play(2, 1 << 20), record(2, 1 << 20);
    addPlayer(6, play, 0, 0.0f);
    addRecorder(6, record);
    host_.runCycles(10 * 48000 / kCycle);
    EXPECT_NEAR(double(link(6).checks()), 20.0, 1.0);
}

TEST_F(LinkTest, PlaybackReachesRingZeroAndRecordingsComeFromRingOne) {
    AppSegment seg(6);
    ASSERT_TRUE(seg.header());
    TestRing play(2, 1 << 16), record(2);
    attachPlayerAndRecorder(play, record);
    EXPECT_EQ(kp_load_u32(&seg.header()->connections), 1u);

    // Drain what the attaching cycle produced, then one exact cycle.
    std::vector<float> out(2 * 4096);
    kp_ring_consume(&seg.playback(), out.data(), 4096, nullptr);
    std::vector<float> known(2 * kCycle);
    std::iota(known.begin(), known.end(), 1.0f);
    while (kp_ring_consume(&record.ring, out.data(), 4096, nullptr) > 0) {
    }
    kp_ring_produce(&seg.recording(), known.data(), kCycle, nullptr);
    host_.runCycles(1);
    ASSERT_EQ(kp_ring_consume(&seg.playback(), out.data(), kCycle, nullptr), kCycle);
    EXPECT_TRUE(
        std::all_of(out.begin(), out.begin() + 2 * kCycle, [](float v) { return v == 0.25f; }));
    ASSERT_EQ(kp_ring_consume(&record.ring, out.data(), kCycle, nullptr), kCycle);
    EXPECT_TRUE(std::equal(known.begin(), known.end(), out.begin()));
}

// A card whose segment exists attaches when its I/O starts, so the first
// cycle of a stream already reaches the application; later checks keep the
// 48000-frame cadence.
TEST_F(LinkTest, AttachesAtTheStartOfIOThenChecksAtTheCadence) {
    AppSegment seg(6);
    ASSERT_TRUE(seg.header());
    TestRing play(2, 1 << 16);
    addPlayer(6, play, 8 * kCycle, 0.25f);
    host_.runCycles(1);
    EXPECT_TRUE(link(6).connected());
    EXPECT_EQ(link(6).checks(), 1u);
    EXPECT_EQ(kp_ring_used(&seg.playback()), kCycle); // the stream's first cycle
    // The first cycle counts towards the next check: 94 cycles of 512 frames
    // are the first to reach 48000.
    host_.runCycles(92);
    EXPECT_EQ(link(6).checks(), 1u);
    host_.runCycles(1);
    EXPECT_EQ(link(6).checks(), 2u);
}

// With no segment yet, the start of I/O tries at once and then the cadence
// takes over: one try more than the cadence alone gives, not one per cycle.
TEST_F(LinkTest, AnUnattachedStartTriesOnceAtOnce) {
    TestRing play(2, 1 << 16);
    addPlayer(6, play, 0, 0.0f);
    host_.runCycles(1);
    EXPECT_EQ(link(6).checks(), 1u);
    host_.runCycles(10);
    EXPECT_EQ(link(6).checks(), 1u);
    AppSegment seg(6); // the application starts later: the cadence finds it
    runUntilFirstCheck(6);
    EXPECT_TRUE(link(6).connected());
}

// A recording that starts on an attached card hears the application's audio
// of its own time from its first cycle, not what waited in ring 1 while
// nobody recorded.
TEST_F(LinkTest, ANewRecordingStartsWithFreshAudio) {
    AppSegment seg(6);
    TestRing play(2, 1 << 16);
    const int player = addPlayer(6, play, 0, 0.0f);
    host_.runCycles(1);
    ASSERT_TRUE(link(6).connected());
    host_.removeClient(player); // the card's I/O stops; the link stays attached
    std::vector<float> stale(2 * 3000, 9.0f);
    kp_ring_produce(&seg.recording(), stale.data(), 3000, nullptr);

    TestRing record(2);
    addRecorder(6, record);
    std::vector<float> fresh(2 * kCycle, 0.5f);
    kp_ring_produce(&seg.recording(), fresh.data(), kCycle, nullptr);
    host_.runCycles(2);
    std::vector<float> got(2 * 2 * kCycle);
    ASSERT_EQ(kp_ring_consume(&record.ring, got.data(), 2 * kCycle, nullptr), 2 * kCycle);
    EXPECT_EQ(std::count(got.begin(), got.end(), 9.0f), 0);
    // The fresh block was written after the start but before the first
    // cycle ran, so the drop at the start took it too: silence, then what
    // the application writes from then on.
    kp_ring_produce(&seg.recording(), fresh.data(), kCycle, nullptr);
    host_.runCycles(1);
    ASSERT_EQ(kp_ring_consume(&record.ring, got.data(), kCycle, nullptr), kCycle);
    EXPECT_TRUE(
        std::all_of(got.begin(), got.begin() + 2 * kCycle, [](float v) { return v == 0.5f; }));
}

uint64_t MonotonicNow() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

// The stamp's time, in microseconds.
uint64_t StampMicros(uint64_t stamp) {
    return stamp >> 24;
}

// A card's playback and its recordings stamp the segment's rings with the
// time of the host's cycle, which reaches the driver through the device's
// zero time stamp, at the positions they moved to.
TEST_F(LinkTest, PlaybackAndRecordingStampTheirRingsWithTheCyclesTime) {
    AppSegment seg(6);
    ASSERT_TRUE(seg.header());
    TestRing play(2, 1 << 16), record(2);
    attachPlayerAndRecorder(play, record);
    const uint64_t before = MonotonicNow();
    host_.runCycles(1);
    const uint64_t after = MonotonicNow();
    const kp_ring& out = seg.playback();
    const kp_ring& in = seg.recording();
    for (const uint64_t stamp : {out.stamps[0], in.stamps[1]}) {
        EXPECT_GE(StampMicros(stamp), before / 1000);
        EXPECT_LE(StampMicros(stamp), after / 1000);
    }
    EXPECT_EQ(out.stamps[0] & 0xffffff, kp_load_u64(&out.positions[0]) & 0xffffff);
    EXPECT_EQ(in.stamps[1] & 0xffffff, kp_load_u64(&in.positions[1]) & 0xffffff);
}

// The stamp is the cycle's own time however late the thread ran; a cycle
// that comes without one is placed on the device's clock from the last that
// had one.
TEST_F(LinkTest, AStampIsTheCyclesTimeOnTheDevicesClock) {
    AppSegment seg(6);
    ASSERT_TRUE(seg.header());
    TestRing play(2, 1 << 16);
    addPlayer(6, play, 0, 0.0f);
    runUntilFirstCheck(6);
    ASSERT_TRUE(link(6).connected());
    const auto stream = card(6)->GetStreamByIndex(aspl::Direction::Output, 0);
    ASSERT_TRUE(stream);
    std::vector<float> block(2 * kCycle, 0.5f);
    const kp_ring& out = seg.playback();
    const auto write = [&](Float64 sampleTime, uint64_t hostTime) {
        const AudioServerPlugInIOCycleInfo info{1, kCycle, sampleTime, sampleTime, hostTime};
        return card(6)->DoIOOperation(stream->GetID(), 0, kAudioServerPlugInIOOperationWriteMix,
                                      kCycle, &info, block.data());
    };
    const auto leadAt = [&](uint64_t now) {
        return kp_ring_writer_lead(&out, kp_load_u64(&out.positions[0]), now, 48000, 4096);
    };
    const uint64_t cycle = 1000 * 1000000000ull; // long before the test ran
    ASSERT_EQ(write(48000, cycle), kAudioHardwareNoError);
    EXPECT_NEAR(leadAt(cycle + 5000000), 240.0, 0.1); // 5 ms after the cycle's time
    ASSERT_EQ(write(48000 + kCycle, 0), kAudioHardwareNoError);
    EXPECT_NEAR(leadAt(cycle + 10666667 + 5000000), 240.0, 0.1);
}

TEST_F(LinkTest, ByteCountsBecomeFrames) {
    // 1000 bytes on a 2-channel card are 125 frames.
    SharedMemoryHandler twoChannels("/kpt_unused", 2);
    std::vector<float> buffer(250, 1.0f);
    twoChannels.OnWriteMixedOutput(nullptr, 0, 0, buffer.data(), 1000);
    EXPECT_EQ(twoChannels.link().framesSinceCheck(), 125u);
    twoChannels.OnReadClientInput(nullptr, nullptr, 0, 0, buffer.data(), 1000);
    EXPECT_EQ(twoChannels.link().framesSinceCheck(), 250u);
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](float v) { return v == 0; }));

    // A handler of 0 channels counts nothing and moves nothing.
    SharedMemoryHandler none("/kpt_unused", 0);
    std::fill(buffer.begin(), buffer.end(), 1.0f);
    none.OnWriteMixedOutput(nullptr, 0, 0, buffer.data(), 1000);
    none.OnReadClientInput(nullptr, nullptr, 0, 0, buffer.data(), 1000);
    EXPECT_EQ(none.link().framesSinceCheck(), 0u);
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](float v) { return v == 1.0f; }));
}

TEST_F(LinkTest, RefusesASegmentOfAnotherChannelCount) {
    AppSegment seg(4, 8); // card 4 has 4 channels; the header says 8
    ASSERT_TRUE(seg.header());
    TestRing play(4);
    addPlayer(4, play, 0, 0.0f);
    runUntilFirstCheck(4);
    runUntilFirstCheck(4);
    EXPECT_FALSE(link(4).connected());
    EXPECT_EQ(kp_load_u32(&seg.header()->connections), 0u);
    EXPECT_EQ(kp_ring_used(&seg.playback()), 0u);
}

TEST_F(LinkTest, WithdrawnSegmentDetachesAtTheNextCheck) {
    AppSegment seg(7);
    TestRing play(2), record(2);
    addPlayer(7, play, 0, 0.0f);
    addRecorder(7, record);
    runUntilFirstCheck(7);
    ASSERT_TRUE(link(7).connected());

    seg.withdraw();
    std::vector<float> ones(2 * 4096, 1.0f);
    kp_ring_produce(&seg.recording(), ones.data(), 4096, nullptr);
    runUntilFirstCheck(7);
    EXPECT_FALSE(link(7).connected());
    // Ring 1 is no longer read: the recording is silence from now on.
    const uint64_t left = kp_ring_used(&seg.recording());
    std::vector<float> got(2 * 4096);
    while (kp_ring_consume(&record.ring, got.data(), 4096, nullptr) > 0) {
    }
    host_.runCycles(4);
    EXPECT_EQ(kp_ring_used(&seg.recording()), left);
    ASSERT_EQ(kp_ring_consume(&record.ring, got.data(), 4 * kCycle, nullptr), 4 * kCycle);
    EXPECT_TRUE(std::all_of(got.begin(), got.begin() + 8 * kCycle, [](float v) { return v == 0; }));
}

TEST_F(LinkTest, TwoRecordingClientsDivideTheFrames) {
    AppSegment seg(8);
    TestRing a(2), b(2);
    addRecorder(8, a);
    addRecorder(8, b);
    runUntilFirstCheck(8);
    ASSERT_TRUE(link(8).connected());
    std::vector<float> scratch(2 * 16384);
    kp_ring_consume(&a.ring, scratch.data(), 16384, nullptr);
    kp_ring_consume(&b.ring, scratch.data(), 16384, nullptr);

    // Frame k of the known signal carries k in both channels.
    std::vector<float> known(2 * 2 * kCycle);
    for (size_t k = 0; k < 2 * kCycle; ++k) {
        known[2 * k] = known[2 * k + 1] = float(k + 1);
    }
    kp_ring_produce(&seg.recording(), known.data(), 2 * kCycle, nullptr);
    host_.runCycles(1);
    std::vector<float> first(2 * kCycle), second(2 * kCycle);
    ASSERT_EQ(kp_ring_consume(&a.ring, first.data(), kCycle, nullptr), kCycle);
    ASSERT_EQ(kp_ring_consume(&b.ring, second.data(), kCycle, nullptr), kCycle);
    std::vector<float> both(first);
    both.insert(both.end(), second.begin(), second.end());
    EXPECT_EQ(both, known); // each frame once, none twice
    EXPECT_EQ(kp_ring_used(&seg.recording()), 0u);
}

TEST_F(LinkTest, PlaybackOfAGoneApplicationCountsAsOverrun) {
    AppSegment seg(9); // published, then never read again
    TestRing play(2, 1 << 16);
    addPlayer(9, play, 0, 0.0f);
    std::vector<float> block(2 * kCycle, 0.5f);
    const auto cycle = [&] {
        kp_ring_produce(&play.ring, block.data(), kCycle, nullptr);
        host_.runCycles(1);
    };
    while (!link(9).connected()) {
        cycle();
    }
    while (kp_ring_used(&seg.playback()) < kp_shm_capacity) {
        cycle();
    }
    const uint64_t overrunAtFull = link(9).overrun();
    for (int i = 0; i < 10; ++i) {
        cycle();
    }
    EXPECT_EQ(kp_ring_used(&seg.playback()), kp_shm_capacity);
    EXPECT_EQ(link(9).overrun(), overrunAtFull + 10 * kCycle);
}

TEST_F(LinkTest, ConnectionCounterSurvivesAnApplicationRestart) {
    AppSegment seg(6);
    TestRing play(2, 1 << 20);
    addPlayer(6, play, 0, 0.0f);
    runUntilFirstCheck(6);
    ASSERT_TRUE(link(6).connected());
    EXPECT_EQ(kp_load_u32(&seg.header()->connections), 1u);

    // A restart re-zeroes the segment in place and writes a new header
    // between two checks; the driver stays attached.
    std::memset(static_cast<void*>(seg.header()), 0, kp_shm_size);
    seg.header()->channels = 2;
    seg.header()->capacity = kp_shm_capacity;
    seg.header()->one = 1;
    kp_store_u32(&seg.header()->magic, kp_shm_magic);
    EXPECT_EQ(kp_load_u32(&seg.header()->connections), 0u);

    runUntilFirstCheck(6);
    EXPECT_TRUE(link(6).connected());
    EXPECT_GE(kp_load_u32(&seg.header()->connections), 1u); // "a driver connected since the start"
}

// Objects under a card's name that the driver must not attach to, each with
// a header that would otherwise pass.
struct UnfitCase {
    const char* what;
    off_t size;
    mode_t mode;
    bool otherOwner; // needs root
    kp_shm_status expected;
};

TEST_F(LinkTest, RefusesSegmentsThatAreNotTheUsersOwnAndLeavesThemAlone) {
    const UnfitCase cases[] = {
        {"readable by all", off_t(kp_shm_size), 0644, false, kp_shm_bad_mode},
        {"writable by all", off_t(kp_shm_size), 0666, false, kp_shm_bad_mode},
        {"too large", off_t(2 * kp_shm_size), 0600, false, kp_shm_bad_size},
        {"another user's", off_t(kp_shm_size), 0600, true, kp_shm_foreign},
    };
    TestRing play(2, 1 << 20);
    addPlayer(6, play, 0, 0.0f);
    const std::vector<float> tone(2 * kCycle, 0.5f);
    for (const UnfitCase& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.otherOwner && geteuid() != 0) {
            continue;
        }
        const std::string name = SegmentName(6);
        shm_unlink(name.c_str());
        const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, c.size), 0);
        const kp_shm_header live{kp_shm_magic, 2, 48000, kp_shm_capacity, 1, 0};
        ASSERT_EQ(pwrite(fd, &live, sizeof live, 0), ssize_t(sizeof live));
        ASSERT_EQ(fchmod(fd, c.mode), 0);
        if (c.otherOwner) {
            ASSERT_EQ(fchown(fd, 65534, 65534), 0);
        }
        for (int check = 0; check < 2; ++check) {
            kp_ring_produce(&play.ring, tone.data(), kCycle, nullptr);
            runUntilFirstCheck(6);
        }
        EXPECT_FALSE(link(6).connected());
        EXPECT_EQ(link(6).refusal(), c.expected) << kp_shm_status_text(link(6).refusal());
        kp_shm_header after{};
        ASSERT_EQ(pread(fd, &after, sizeof after, 0), ssize_t(sizeof after));
        EXPECT_EQ(after.connections, 0u) << "the counter was raised";
        std::vector<float> ring0(64);
        ASSERT_EQ(pread(fd, ring0.data(), 64 * sizeof(float), 0x1000), ssize_t(64 * sizeof(float)));
        EXPECT_TRUE(std::all_of(ring0.begin(), ring0.end(), [](float v) { return v == 0; }))
            << "playback was written into it";
        struct stat st {};
        ASSERT_EQ(fstat(fd, &st), 0);
        EXPECT_EQ(st.st_size, c.size);
        close(fd);
        shm_unlink(name.c_str());
    }
}

TEST_F(LinkTest, ASegmentTruncatedUnderTheDriverDetachesItUntilTheApplicationRecreatesIt) {
    AppSegment seg(6);
    ASSERT_TRUE(seg.header());
    TestRing play(2, 1 << 20), record(2, 1 << 20);
    addPlayer(6, play, 0, 0.0f);
    addRecorder(6, record);
    const std::vector<float> tone(2 * kCycle, 0.5f);
    const auto cycles = [&](int n) {
        for (int i = 0; i < n; ++i) {
            kp_ring_produce(&play.ring, tone.data(), kCycle, nullptr);
            host_.runCycles(1);
        }
    };
    runUntilFirstCheck(6);
    ASSERT_TRUE(link(6).connected());

    // The rings go; the playback and recording of the next cycles reach
    // past the end of the object. They must not end the host.
    ASSERT_TRUE(TruncateSegmentElsewhere(SegmentName(6), 4096));
    cycles(4);
    runUntilFirstCheck(6);
    EXPECT_FALSE(link(6).connected());
    runUntilFirstCheck(6);
    EXPECT_FALSE(link(6).connected()) << "attached to a truncated object";
    EXPECT_EQ(link(6).refusal(), kp_shm_bad_size);

    // The application's periodic check re-creates it; the driver comes back.
    ASSERT_EQ(kp_shm_check(seg.header()), kp_shm_bad_size);
    ASSERT_EQ(kp_shm_recreate_named(seg.header(), SegmentName(6).c_str()), seg.header());
    seg.header()->channels = 2;
    seg.header()->capacity = kp_shm_capacity;
    seg.header()->one = 1;
    kp_store_u32(&seg.header()->magic, kp_shm_magic);
    runUntilFirstCheck(6);
    ASSERT_TRUE(link(6).connected());
    EXPECT_EQ(kp_load_u32(&seg.header()->connections), 1u);
    std::vector<float> got(2 * 4096);
    kp_ring_consume(&seg.playback(), got.data(), 4096, nullptr);
    cycles(1);
    ASSERT_EQ(kp_ring_consume(&seg.playback(), got.data(), kCycle, nullptr), kCycle);
    EXPECT_EQ(got[0], 0.5f);
}

} // namespace
