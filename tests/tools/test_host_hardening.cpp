// The audio host against clients that misbehave and against load: rings a
// client tries to cut short or wipes, card segments truncated under the
// driver, piles of idle connections, the per-user cap and a flood of bad
// requests. The daemon, the driver bundle and the play tool run as their own
// processes; this test plays the application's part.

#include "CardSegment.h"
#include "HostFixture.h"
#include "PosixTestSupport.h"
#include "kp_audiohost_client.h"

#include <gtest/gtest.h>

#include <cmath>
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>

namespace {

constexpr size_t kCap = 256; // connections one user may hold

// RMS of what the card played during `frames` frames, read from ring 0 as
// it arrives; negative when that much did not arrive in time.
double PlayedLevel(AppSegment& app, size_t frames) {
    std::vector<float> block(2 * kp_shm_capacity);
    double energy = 0;
    size_t got = 0;
    const bool arrived = WaitFor(
        [&] {
            const uint32_t n =
                kp_ring_consume(&app.playback, block.data(), kp_shm_capacity, nullptr);
            for (size_t i = 0; i < 2 * size_t(n); ++i) {
                energy += double(block[i]) * block[i];
            }
            got += n;
            return got >= frames;
        },
        std::chrono::seconds(30));
    return arrived ? std::sqrt(energy / double(2 * got)) : -1;
}

void DrainPlayback(AppSegment& app) {
    std::vector<float> block(2 * kp_shm_capacity);
    while (kp_ring_consume(&app.playback, block.data(), kp_shm_capacity, nullptr) > 0) {
    }
}

size_t CountLines(const std::string& text, const std::string& needle) {
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++count;
    }
    return count;
}

// Names in /dev/shm that begin with `prefix`.
std::vector<std::string> SegmentsWithPrefix(const std::string& prefix) {
    std::vector<std::string> names;
    if (DIR* dir = opendir("/dev/shm")) {
        while (const dirent* e = readdir(dir)) {
            if (std::string(e->d_name).rfind(prefix, 0) == 0) {
                names.push_back(e->d_name);
            }
        }
        closedir(dir);
    }
    return names;
}

class Hardening : public ::testing::Test {
  protected:
    void SetUp() override {
        prefix_ = UniquePrefix("hard"); // short: the names have room for 63 bytes
        setenv("KP_TEST_SHM_PREFIX", prefix_.c_str(), 1);
        daemon_ = std::make_unique<Daemon>(dir_.path(), prefix_);
    }
    void TearDown() override {
        for (const int fd : idle_) {
            close(fd);
        }
        if (HasFailure()) {
            std::fprintf(stderr, "daemon log:\n%s\n", ReadText(daemon_->logPath()).c_str());
        }
    }
    std::unique_ptr<ChildProcess> play(const std::string& device) {
        return std::make_unique<ChildProcess>(
            std::vector<std::string>{KP_PLAY, "--device", device, "--tone", "1000", "--seconds",
                                     "120", "--level", "0.5"},
            daemon_->env(), "/dev/null", daemon_->logPath());
    }
    std::unique_ptr<audiohost::HostConnection> connect() {
        std::string error;
        auto c = audiohost::HostConnection::Connect(&error, daemon_->socketPath());
        EXPECT_TRUE(c) << error;
        return c;
    }
    bool daemonAlive() { return !daemon_->process()->wait(std::chrono::milliseconds(0)); }
    // Opens idle connections until `count` are held by this test.
    void holdIdle(size_t count) {
        while (idle_.size() < count) {
            const int fd = ConnectUnixSocket(daemon_->socketPath());
            ASSERT_GE(fd, 0);
            idle_.push_back(fd);
        }
    }

    TempDir dir_;
    std::string prefix_;
    std::unique_ptr<Daemon> daemon_;
    std::vector<int> idle_;
};

TEST_F(Hardening, AClientCannotCutItsRingShortAndWipingItHurtsNoOtherClient) {
    AppSegment app(6);
    ASSERT_TRUE(app.ok());
    daemon_->start(false);
    ASSERT_TRUE(daemon_->waitReady());
    auto player = play("ZorvaneVirtualSoundcard-2chA");
    ASSERT_TRUE(WaitFor([&] { return app.connections() >= 1; }, std::chrono::seconds(30)));

    // A second client of the same card that turns on its own ring.
    auto rogue = connect();
    ASSERT_TRUE(rogue);
    const auto reply = rogue->Request("PLAY ZorvaneVirtualSoundcard-2chA", nullptr);
    ASSERT_TRUE(reply && reply->rfind("OK ", 0) == 0) << reply.value_or("no answer");
    const int fd = rogue->TakeDescriptor();
    ASSERT_GE(fd, 0) << "the ring came without its descriptor";
    struct stat st {};
    ASSERT_EQ(fstat(fd, &st), 0);
    const size_t size = size_t(st.st_size);
    EXPECT_EQ(size, audiohost::ClientSegmentSize(2, audiohost::kClientRingFrames));
    EXPECT_NE(ftruncate(fd, 0), 0);
    EXPECT_EQ(errno, EPERM);
    EXPECT_NE(ftruncate(fd, off_t(size / 2)), 0);
    EXPECT_NE(ftruncate(fd, off_t(size * 2)), 0);
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(size_t(st.st_size), size);

    // Wiping the ring, or writing nonsense positions, while the host cycles.
    auto* ring =
        static_cast<unsigned char*>(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    ASSERT_NE(ring, MAP_FAILED);
    close(fd);
    DrainPlayback(app);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    for (uint64_t n = 0; std::chrono::steady_clock::now() < end; ++n) {
        std::memset(ring, 0, size);
        const uint64_t nonsense[2] = {n * 0x9E3779B97F4A7C15ull, 3};
        std::memcpy(ring + 64, nonsense, sizeof nonsense);
    }
    std::memset(ring, 0, size);
    EXPECT_TRUE(daemonAlive());
    // The honest client's tone still comes through (the rogue's ring is
    // silent, so the mix is the tone alone).
    EXPECT_NEAR(PlayedLevel(app, 24000), 0.5 / std::sqrt(2.0), 0.1);
    munmap(ring, size);

    // The rogue goes; it is dropped and nothing of it is left anywhere.
    rogue.reset();
    auto host = connect();
    ASSERT_TRUE(WaitFor([&] { return host->Request("CLIENTS", nullptr) == "OK 1"; }));
    player->kill(SIGKILL);
    ASSERT_TRUE(WaitFor([&] { return host->Request("CLIENTS", nullptr) == "OK 0"; }));
    EXPECT_EQ(SegmentsWithPrefix(prefix_),
              std::vector<std::string>{app.name().substr(1)}); // only the card's own
}

TEST_F(Hardening, ACardSegmentTruncatedUnderTheHostCostsOnlyThatCardUntilItIsRecreated) {
    AppSegment cut(6), other(7);
    ASSERT_TRUE(cut.ok() && other.ok());
    daemon_->start(false);
    ASSERT_TRUE(daemon_->waitReady());
    auto playCut = play("ZorvaneVirtualSoundcard-2chA");
    auto playOther = play("ZorvaneVirtualSoundcard-2chB");
    ASSERT_TRUE(WaitFor([&] { return cut.connections() >= 1 && other.connections() >= 1; },
                        std::chrono::seconds(30)));

    // Another process cuts card 6's object down to its header page.
    ASSERT_TRUE(TruncateSegmentElsewhere(cut.name(), 4096));

    // Two checks of the driver go by (one a second); the host lives on and
    // card 7 keeps playing.
    DrainPlayback(other);
    EXPECT_NEAR(PlayedLevel(other, 2 * 48000), 0.5 / std::sqrt(2.0), 0.1);
    ASSERT_TRUE(daemonAlive());
    auto host = connect();
    EXPECT_EQ(host->Request("LIST", nullptr), "OK 10");
    EXPECT_EQ(host->Request("CLIENTS", nullptr), "OK 2");

    // The application re-creates the segment; the driver attaches again and
    // card 6 carries the tone once more.
    EXPECT_EQ(kp_shm_check(cut.header()), kp_shm_bad_size);
    ASSERT_TRUE(cut.recreate());
    ASSERT_TRUE(WaitFor([&] { return cut.connections() >= 1; }, std::chrono::seconds(30)));
    EXPECT_NEAR(PlayedLevel(cut, 24000), 0.5 / std::sqrt(2.0), 0.1);
}

TEST_F(Hardening, IdleConnectionsDoNotKeepANewClientWaiting) {
    AppSegment app(6);
    ASSERT_TRUE(app.ok());
    daemon_->start(false);
    ASSERT_TRUE(daemon_->waitReady());
    holdIdle(kCap - 8);
    auto host = connect();
    ASSERT_TRUE(host);
    EXPECT_EQ(host->Request("LIST", nullptr, 5000), "OK 10");
    auto player = play("ZorvaneVirtualSoundcard-2chA");
    ASSERT_TRUE(WaitFor([&] { return app.connections() >= 1; }, std::chrono::seconds(30)));
    EXPECT_NEAR(PlayedLevel(app, 24000), 0.5 / std::sqrt(2.0), 0.1);
}

TEST_F(Hardening, AUserHoldsAtMostTheCapAndTheNextConnectionIsToldWhy) {
    daemon_->start(true);
    ASSERT_TRUE(daemon_->waitReady());
    holdIdle(kCap);
    // The host takes connections in turn; once it holds the cap, the next
    // one gets the reason and is closed.
    std::string answer;
    ASSERT_TRUE(WaitFor([&] {
        auto c = audiohost::HostConnection::Connect(nullptr, daemon_->socketPath());
        answer = c ? c->ReadLine(2000).value_or("") : "";
        return !answer.empty();
    }));
    EXPECT_EQ(answer, "ERR too many connections (at most 256 per user)");
    const std::string log = ReadText(daemon_->logPath());
    EXPECT_NE(log.find("refused a connection from pid"), std::string::npos);

    // One goes; a new one is served again.
    close(idle_.back());
    idle_.pop_back();
    EXPECT_TRUE(WaitFor([&] {
        auto c = audiohost::HostConnection::Connect(nullptr, daemon_->socketPath());
        return c && c->Request("LIST", nullptr, 2000) == "OK 10";
    }));
}

TEST_F(Hardening, AFloodOfBadRequestsWritesABoundedLog) {
    daemon_->start(true);
    ASSERT_TRUE(daemon_->waitReady());
    auto flood = connect();
    ASSERT_TRUE(flood);
    constexpr int kRequests = 4000, kBatch = 100;
    const auto start = std::chrono::steady_clock::now();
    std::string batch;
    for (int i = 0; i < kBatch; ++i) {
        batch += "FROB\n";
    }
    for (int sent = 0; sent < kRequests; sent += kBatch) {
        ASSERT_EQ(send(flood->fd(), batch.data(), batch.size(), MSG_NOSIGNAL),
                  ssize_t(batch.size()));
        for (int i = 0; i < kBatch; ++i) {
            ASSERT_EQ(flood->ReadLine(5000), "ERR unknown request"); // every one is answered
        }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The summary of the last second comes at the host's next turn after it.
    ASSERT_TRUE(WaitFor(
        [&] { return ReadText(daemon_->logPath()).find("suppressed") != std::string::npos; }));
    const std::string log = ReadText(daemon_->logPath());
    const size_t lines = CountLines(log, "FROB");
    EXPECT_GE(lines, 1u);
    EXPECT_LE(double(lines), 10 * (seconds + 2)) << lines << " lines in " << seconds << " s";
    EXPECT_NE(log.find("suppressed"), std::string::npos);
    EXPECT_LT(log.size(), 20000u);
    EXPECT_EQ(flood->Request("LIST", nullptr), "OK 10");
}

} // namespace
