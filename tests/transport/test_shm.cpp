#include "kp_transport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

std::string segment_name(uint32_t card) {
    char buf[kp_shm_name_size];
    kp_virtual_shm_name(buf, sizeof buf, card);
    return buf;
}

// Removes every card's name before and after each test.
class Segments : public ::testing::Test {
  protected:
    void SetUp() override { unlink_all(); }
    void TearDown() override { unlink_all(); }
    static void unlink_all() {
        for (uint32_t i = 0; i < kp_virtual_card_count; ++i) {
            kp_shm_destroy_named(segment_name(i).c_str());
        }
    }
    static off_t object_size(const std::string& name) {
        const int fd = shm_open(name.c_str(), O_RDONLY, 0);
        if (fd < 0) {
            return -1;
        }
        struct stat st {};
        fstat(fd, &st);
        close(fd);
        return st.st_size;
    }
    static void make_object(const std::string& name, off_t size) {
        const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, size), 0);
        close(fd);
    }
};

// What the application does at every start for one card.
kp_shm_header* publish(uint32_t card, uint32_t rate) {
    kp_shm_header* h = kp_shm_create_named(segment_name(card).c_str());
    if (!h) {
        return nullptr;
    }
    std::memset(h, 0, kp_shm_size);
    h->channels = kp_virtual_spec_at(card)->channels;
    h->rate = rate;
    h->capacity = kp_shm_capacity;
    h->one = 1;
    kp_store_u32(&h->magic, kp_shm_magic);
    return h;
}

TEST(CardTable, RowsAndNames) {
    EXPECT_EQ(kp_virtual_spec_at(10), nullptr);
    ASSERT_NE(kp_virtual_spec_at(9), nullptr);
    EXPECT_EQ(kp_virtual_spec_at(9)->channels, 2u);
    EXPECT_STREQ(kp_virtual_spec_at(9)->uid, "ZorvaneVirtualSoundcard-2chD");
    EXPECT_STREQ(kp_virtual_spec_at(0)->name, "Zorvane Virtual Soundcard 64ch");
    const uint32_t channels[] = {64, 32, 16, 8, 4, 4, 2, 2, 2, 2};
    for (uint32_t i = 0; i < 10; ++i) {
        EXPECT_EQ(kp_virtual_spec_at(i)->channels, channels[i]) << i;
    }
}

TEST(CardTable, SegmentNameFormat) {
    const char* inherited = std::getenv("KP_TEST_SHM_PREFIX");
    const std::string saved = inherited ? inherited : "";
    unsetenv("KP_TEST_SHM_PREFIX");
    char buf[kp_shm_name_size];
    EXPECT_EQ(kp_virtual_shm_name(buf, sizeof buf, 7), 23);
    EXPECT_STREQ(buf, "/zorvane_kelpaminter_v7");
    setenv("KP_TEST_SHM_PREFIX", "kptest_shm", 1);
    kp_virtual_shm_name(buf, sizeof buf, 0);
    EXPECT_STREQ(buf, "/kptest_shm_zorvane_kelpaminter_v0");
    setenv("KP_TEST_SHM_PREFIX", saved.c_str(), 1);
}

TEST(Layout, HeaderAndRingOffsets) {
    alignas(4096) static unsigned char segment[kp_shm_size];
    auto* h = reinterpret_cast<kp_shm_header*>(segment);
    h->channels = 2;
    h->capacity = 4096;
    kp_ring r0{}, r1{};
    kp_ring_init(&r0, h, 0);
    kp_ring_init(&r1, h, 1);
    EXPECT_EQ(reinterpret_cast<unsigned char*>(r0.positions) - segment, 64);
    EXPECT_EQ(reinterpret_cast<unsigned char*>(r1.positions) - segment, 128);
    EXPECT_EQ(reinterpret_cast<unsigned char*>(r0.data) - segment, 0x1000);
    EXPECT_EQ(reinterpret_cast<unsigned char*>(r1.data) - segment, 0x101000);
    EXPECT_EQ(reinterpret_cast<unsigned char*>(&h->connections) - segment, 20);
    EXPECT_EQ(r0.channels, 2u);
    EXPECT_EQ(r1.capacity, 4096u);
}

TEST(Layout, TwoChannelCardUsesOnlyTheFirst32KiB) {
    alignas(4096) static unsigned char segment[kp_shm_size];
    std::memset(segment, 0, sizeof segment);
    auto* h = reinterpret_cast<kp_shm_header*>(segment);
    h->channels = 2;
    h->capacity = 4096;
    kp_ring r0{};
    kp_ring_init(&r0, h, 0);
    std::vector<float> ones(4096 * 2, 1.0f);
    // Fill the ring twice over so every slot is written.
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(kp_ring_produce(&r0, ones.data(), 4096, nullptr), 4096u);
        std::vector<float> sink(4096 * 2);
        kp_ring_consume(&r0, sink.data(), 4096, nullptr);
    }
    const unsigned char* data = segment + 0x1000;
    EXPECT_NE(data[32 * 1024 - 1], 0);
    for (size_t i = 32 * 1024; i < 0x100000; ++i) {
        ASSERT_EQ(data[i], 0) << "byte " << i;
    }
}

struct ValidityCase {
    uint32_t magic, channels, capacity;
    int valid;
};

TEST(Validity, Table) {
    const ValidityCase cases[] = {
        {kp_shm_magic, 2, 4096, 1},  {0, 2, 4096, 0},
        {kp_shm_magic, 0, 4096, 0},  {kp_shm_magic, 65, 4096, 0},
        {kp_shm_magic, 64, 4096, 1}, {kp_shm_magic, 2, 0, 0},
        {kp_shm_magic, 2, 3, 0},     {kp_shm_magic, 2, 8192, 0},
        {kp_shm_magic, 64, 1, 1},    {0x12345678, 2, 4096, 0},
    };
    for (const auto& c : cases) {
        kp_shm_header h{};
        h.magic = c.magic;
        h.channels = c.channels;
        h.capacity = c.capacity;
        EXPECT_EQ(kp_is_connected(&h), c.valid)
            << std::hex << c.magic << std::dec << " ch " << c.channels << " cap " << c.capacity;
    }
}

TEST_F(Segments, CreateGrowsASmallerObjectAndKeepsALargerOne) {
    const std::string small = segment_name(1), large = segment_name(2);
    make_object(small, 1 << 20);
    make_object(large, 4 << 20);
    kp_shm_header* a = kp_shm_create_named(small.c_str());
    kp_shm_header* b = kp_shm_create_named(large.c_str());
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(object_size(small), static_cast<off_t>(kp_shm_size));
    EXPECT_EQ(object_size(large), 4 << 20);
    // The whole segment is usable.
    reinterpret_cast<unsigned char*>(a)[kp_shm_size - 1] = 1;
    reinterpret_cast<unsigned char*>(b)[kp_shm_size - 1] = 1;
    kp_shm_close(a);
    kp_shm_close(b);
    kp_shm_close(nullptr);
}

TEST_F(Segments, CreatedOwnerOnly) {
    kp_shm_header* h = kp_shm_create_named(segment_name(3).c_str());
    ASSERT_NE(h, nullptr);
    const int fd = shm_open(segment_name(3).c_str(), O_RDONLY, 0);
    struct stat st {};
    ASSERT_EQ(fstat(fd, &st), 0);
    close(fd);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    kp_shm_close(h);
}

TEST_F(Segments, DriverOpenRefusesMissingAndShortObjects) {
    EXPECT_EQ(kp_shm_open_named(segment_name(4).c_str()), nullptr);
    EXPECT_EQ(object_size(segment_name(4)), -1) << "open must never create";
    make_object(segment_name(5), 1 << 20);
    EXPECT_EQ(kp_shm_open_named(segment_name(5).c_str()), nullptr);
    kp_shm_header* app = kp_shm_create_named(segment_name(6).c_str());
    kp_shm_header* drv = kp_shm_open_named(segment_name(6).c_str());
    EXPECT_NE(drv, nullptr);
    kp_shm_close(drv);
    kp_shm_close(app);
}

// The driver's connect step: valid header, matching channels, then the counter.
bool driver_connect(kp_shm_header* h, uint32_t own_channels) {
    if (!kp_is_connected(h) || kp_load_u32(&h->channels) != own_channels) {
        return false;
    }
    kp_store_u32(&h->connections, kp_load_u32(&h->connections) + 1);
    return true;
}

TEST_F(Segments, ConnectionCounterCountsConnectsAndIsResetByTheNextStart) {
    kp_shm_header* app = publish(6, 48000);
    ASSERT_NE(app, nullptr);
    for (int i = 0; i < 2; ++i) {
        kp_shm_header* drv = kp_shm_open_named(segment_name(6).c_str());
        ASSERT_NE(drv, nullptr);
        EXPECT_FALSE(driver_connect(drv, 4)) << "another channel count is refused";
        EXPECT_TRUE(driver_connect(drv, 2));
        kp_shm_close(drv);
    }
    EXPECT_EQ(kp_load_u32(&app->connections), 2u);
    kp_shm_close(app);
    app = publish(6, 48000);
    EXPECT_EQ(kp_load_u32(&app->connections), 0u);
    kp_store_u32(&app->magic, 0);
    EXPECT_EQ(kp_is_connected(app), 0);
    kp_shm_close(app);
}

// Two processes through a real segment: a forked "driver" produces a counting
// pattern into ring 0 and echoes ring 1 back; the parent checks every frame.
TEST_F(Segments, FramesCrossProcessesThroughBothRings) {
    constexpr uint32_t kCard = 6; // two channels
    constexpr uint64_t kFrames = 400'000;
    kp_shm_header* app = publish(kCard, 48000);
    ASSERT_NE(app, nullptr);

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        kp_shm_header* drv = kp_shm_open_named(segment_name(kCard).c_str());
        if (!drv || !kp_is_connected(drv)) {
            _exit(2);
        }
        kp_ring out{}, in{};
        kp_ring_init(&out, drv, 0);
        kp_ring_init(&in, drv, 1);
        float buf[2 * 97];
        uint64_t next = 0;
        while (next < kFrames) {
            const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(97, kFrames - next));
            for (uint32_t f = 0; f < n; ++f) {
                buf[2 * f] = static_cast<float>(next + f);
                buf[2 * f + 1] = -static_cast<float>(next + f);
            }
            next += kp_ring_produce(&out, buf, n, nullptr);
        }
        _exit(0);
    }

    kp_ring in{};
    kp_ring_init(&in, app, 0);
    float buf[2 * 61];
    uint64_t expected = 0, bad = 0;
    while (expected < kFrames) {
        const uint32_t got = kp_ring_consume(&in, buf, 61, nullptr);
        for (uint32_t f = 0; f < got; ++f) {
            bad += buf[2 * f] != static_cast<float>(expected + f);
            bad += buf[2 * f + 1] != -static_cast<float>(expected + f);
        }
        expected += got;
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(bad, 0u);
    kp_shm_close(app);
}

} // namespace
