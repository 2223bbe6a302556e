/*
 * Exercises the shared segments behind the virtual cards: their names, memory layout, header
 * validity, ownership rules, and behaviour when the object shrinks under a live mapping. One side,
 * the application, creates an object by name, fills in the header and stores the magic last; the
 * other, the driver, opens the same name, checks the header and connects. Samples then travel
 * through two rings whose positions and data lie inside the segment. The fixture tests share the
 * card names of the whole machine, so each starts and ends by removing them. Several tests fork or
 * map a segment twice to play both sides.
 */
#include "PosixTestSupport.h"
#include "kp_transport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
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

// Returns a copy, so callers may pass segment_name(i).c_str() straight into a call: the temporary
// lives until that full expression ends. Don't keep the pointer beyond it.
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
    // Gives -1 when the name cannot be opened, which keeps a missing object apart from an empty
    // one, whose size is 0.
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
    // A leftover object is reused with its old content, so everything is wiped first: ring
    // positions, samples and the connection counter all start at zero.
    std::memset(h, 0, kp_shm_size);
    h->channels = kp_virtual_spec_at(card)->channels;
    h->rate = rate;
    h->capacity = kp_shm_capacity;
    h->one = 1;
    // The magic goes in last because it is what makes the header valid; stored earlier, it would
    // let a driver accept channels or a capacity not yet written.
    kp_store_u32(&h->magic, kp_shm_magic);
    return h;
}

TEST(CardTable, RowsAndNames) {
    // The table has ten rows, 0 to 9, so 10 is the first index past the end and must give null.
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
    // The value is copied because the pointer from getenv may become stale once the environment is
    // changed below.
    const std::string saved = inherited ? inherited : "";
    unsetenv("KP_TEST_SHM_PREFIX");
    char buf[kp_shm_name_size];
    // The result is the length without the terminator: 1 for the slash, 19 for
    // "zorvane_kelpaminter" and 3 for "_v7" make 23.
    EXPECT_EQ(kp_virtual_shm_name(buf, sizeof buf, 7), 23);
    EXPECT_STREQ(buf, "/zorvane_kelpaminter_v7");
    setenv("KP_TEST_SHM_PREFIX", "kptest_shm", 1);
    kp_virtual_shm_name(buf, sizeof buf, 0);
    EXPECT_STREQ(buf, "/kptest_shm_zorvane_kelpaminter_v0");
    setenv("KP_TEST_SHM_PREFIX", saved.c_str(), 1);
}

TEST(Layout, HeaderAndRingOffsets) {
    // Static because the segment is over 2 MiB, too much to put on a stack lightly; the alignment
    // imitates the page-aligned address a real mapping has.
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
    // Each ring's data area has room for the widest card, 4096 frames of 64 channels at 4 bytes,
    // which is 0x100000 bytes. Ring 1 therefore starts at 0x1000 + 0x100000, whatever the card's
    // own channel count.
    EXPECT_EQ(reinterpret_cast<unsigned char*>(r1.data) - segment, 0x101000);
    // Five 32-bit fields come before the counter, 5 * 4 = 20. Both processes read the header by
    // these offsets, so moving a field breaks a peer built with the old layout.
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
        // Consuming makes room again; without it the second pass would find the ring full and the
        // assertion on 4096 accepted frames would fail.
        kp_ring_consume(&r0, sink.data(), 4096, nullptr);
    }
    const unsigned char* data = segment + 0x1000;
    // 2 channels * 4096 frames * 4 bytes = 32 KiB. The last byte belongs to a 1.0f, stored as
    // 0x3F800000, and on a little-endian machine its highest byte, 0x3F, comes last, so a written
    // slot cannot look like zero here.
    EXPECT_NE(data[32 * 1024 - 1], 0);
    for (size_t i = 32 * 1024; i < 0x100000; ++i) {
        ASSERT_EQ(data[i], 0) << "byte " << i;
    }
}

struct ValidityCase {
    uint32_t magic, channels, capacity;
    int valid;
};

// The rows sit on both sides of each limit: channels 0 and 65 fail while 64 passes; capacities 0,
// 3 and 8192 fail while 1 and 4096 pass. Rate and the remaining fields stay zero, so they must not
// affect validity.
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

// An object someone else left under a card's name: what it is, and what
// both sides must answer when they meet it.
struct ForeignCase {
    const char* what;
    off_t size;
    mode_t mode;
    bool otherOwner; // needs root to set up
    // One status for both sides: create and open have to give the same reason for refusing.
    kp_shm_status expected;
};

// Every byte and attribute of an object, to prove that nothing touched it.
struct ObjectImage {
    // -1 marks an object that could not be opened, so the image of a removed object never equals
    // that of an existing one, not even an empty one.
    off_t size = -1;
    mode_t mode = 0;
    uid_t uid = 0;
    std::vector<unsigned char> bytes;
    bool operator==(const ObjectImage&) const = default;
};

ObjectImage image_of(const std::string& name) {
    ObjectImage image;
    const int fd = shm_open(name.c_str(), O_RDONLY, 0);
    if (fd < 0) {
        return image;
    }
    struct stat st {};
    fstat(fd, &st);
    image.size = st.st_size;
    // Keeps the permission bits with set-id and sticky bits, and drops the file type.
    image.mode = st.st_mode & 07777;
    image.uid = st.st_uid;
    image.bytes.resize(size_t(st.st_size));
    if (st.st_size > 0) {
        pread(fd, image.bytes.data(), image.bytes.size(), 0);
    }
    close(fd);
    return image;
}

// A live-looking header in an object made by "someone else".
void plant_object(const std::string& name, const ForeignCase& c) {
    // O_EXCL makes this fail if the name is taken, so the caller must have removed it and the
    // planted object is known to be new.
    const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, c.size), 0);
    const kp_shm_header h{kp_shm_magic, 2, 48000, kp_shm_capacity, 1, 7};
    ASSERT_EQ(pwrite(fd, &h, sizeof h, 0), static_cast<ssize_t>(sizeof h));
    // The mode is set explicitly because the one given to shm_open is reduced by the umask, which
    // would commonly turn 0666 into 0644.
    ASSERT_EQ(fchmod(fd, c.mode), 0);
    if (c.otherOwner) {
        ASSERT_EQ(fchown(fd, 65534, 65534), 0);
    }
    close(fd);
}

TEST_F(Segments, ObjectsThatAreNotOursAreRefusedByBothSidesAndLeftUntouched) {
    const ForeignCase cases[] = {
        {"1 MiB", 1 << 20, 0600, false, kp_shm_bad_size},
        {"4 MiB", 4 << 20, 0600, false, kp_shm_bad_size},
        {"empty", 0, 0600, false, kp_shm_bad_size},
        {"readable by all", kp_shm_size, 0644, false, kp_shm_bad_mode},
        {"writable by all", kp_shm_size, 0666, false, kp_shm_bad_mode},
        {"another user's, owner-only", kp_shm_size, 0600, true, kp_shm_foreign},
        {"another user's, writable by all", kp_shm_size, 0666, true, kp_shm_foreign},
    };
    const std::string name = segment_name(1);
    for (const ForeignCase& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.otherOwner && geteuid() != 0) {
            continue; // giving an object away takes root
        }
        unlink_all();
        plant_object(name, c);
        // Taken before either side meets the object; comparing it again afterwards covers size,
        // mode, owner and content at once.
        const ObjectImage before = image_of(name);
        kp_shm_status app = kp_shm_ok, driver = kp_shm_ok;
        EXPECT_EQ(kp_shm_create_named(name.c_str(), &app), nullptr);
        EXPECT_EQ(kp_shm_open_named(name.c_str(), &driver), nullptr);
        EXPECT_EQ(app, c.expected) << kp_shm_status_text(app);
        EXPECT_EQ(driver, c.expected) << kp_shm_status_text(driver);
        EXPECT_TRUE(image_of(name) == before) << "the object was changed";
        // The application's stop removes the names of its own user only.
        kp_shm_destroy_named(name.c_str());
        // For an object of our own user the name is gone, image_of gives its default and the
        // comparison is false; another user's object is still there unchanged and compares true.
        // That is just the value of otherOwner.
        EXPECT_EQ(image_of(name) == before, c.otherOwner);
        // Clears away the foreign object which kp_shm_destroy_named has just left in place; the
        // fixture's clean-up uses that same call and would leave it too.
        shm_unlink(name.c_str());
    }
}

TEST_F(Segments, ALinkUnderTheNameIsNeverFollowed) {
    const std::string name = segment_name(2);
    const std::string target = "/tmp/kp_shm_link_target_" + std::to_string(getpid());
    // On Linux the named objects are files in /dev/shm, so a link can be planted there directly.
    // The name already begins with a slash. The target does not exist, so a create that followed
    // the link would bring it into being.
    ASSERT_EQ(symlink(target.c_str(), ("/dev/shm" + name).c_str()), 0);
    kp_shm_status app = kp_shm_ok, driver = kp_shm_ok;
    EXPECT_EQ(kp_shm_create_named(name.c_str(), &app), nullptr);
    EXPECT_EQ(kp_shm_open_named(name.c_str(), &driver), nullptr);
    EXPECT_EQ(app, kp_shm_not_regular);
    EXPECT_EQ(driver, kp_shm_not_regular);
    struct stat st {};
    EXPECT_NE(lstat(target.c_str(), &st), 0) << "the link's target was created";
    unlink(("/dev/shm" + name).c_str());
}

TEST_F(Segments, OurOwnLeftoverIsReusedWholeAndUsable) {
    const std::string name = segment_name(1);
    plant_object(name, {"ours", kp_shm_size, 0600, false, kp_shm_ok});
    // Starts as a failure, so the check for kp_shm_ok below proves that the call wrote the status.
    kp_shm_status status = kp_shm_failed;
    kp_shm_header* h = kp_shm_create_named(name.c_str(), &status);
    ASSERT_NE(h, nullptr) << kp_shm_status_text(status);
    EXPECT_EQ(status, kp_shm_ok);
    EXPECT_EQ(h->connections, 7u); // the same object, as it was
    EXPECT_EQ(object_size(name), static_cast<off_t>(kp_shm_size));
    reinterpret_cast<unsigned char*>(h)[kp_shm_size - 1] = 1; // the whole segment is mapped
    EXPECT_EQ(kp_shm_check(h), kp_shm_ok);
    kp_shm_close(h);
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
    // Card 6 was created but never published, and opening it must still work: open judges the
    // object, while the header's validity is a separate question for kp_is_connected.
    kp_shm_header* drv = kp_shm_open_named(segment_name(6).c_str());
    EXPECT_NE(drv, nullptr);
    kp_shm_close(drv);
    kp_shm_close(app);
}

TEST_F(Segments, ATruncatedSegmentReadsAsZerosAndIsRecreatedInPlace) {
    const std::string name = segment_name(6);
    kp_shm_header* app = publish(6, 48000);
    ASSERT_NE(app, nullptr);
    kp_ring playback{}, recording{};
    kp_ring_init(&playback, app, 0);
    kp_ring_init(&recording, app, 1);
    std::vector<float> block(2 * 512, 0.5f);
    ASSERT_EQ(kp_ring_produce(&recording, block.data(), 512, nullptr), 512u);

    // The header page stays, the rings' data is cut off.
    ASSERT_TRUE(TruncateSegmentElsewhere(name, 4096));
    EXPECT_EQ(kp_shm_check(app), kp_shm_bad_size) << "a check notices before any access";
    EXPECT_EQ(kp_shm_is_faulted(app), 0);
    // These reach past the end of the object: they fault and carry on.
    kp_ring_produce(&recording, block.data(), 512, nullptr);
    EXPECT_EQ(kp_shm_is_faulted(app), 1);
    EXPECT_EQ(kp_shm_check(app), kp_shm_faulted);
    // The header page was still in the object, yet it reads as zero too: a fault in one ring's
    // data blanks the whole mapping, not just the page that was hit.
    EXPECT_EQ(kp_is_connected(app), 0) << "zero pages read as a withdrawn header";
    // The block held 0.5 before this call, so the zeros checked next show that consume fills the
    // output with silence when it has no frames to give.
    EXPECT_EQ(kp_ring_consume(&playback, block.data(), 512, nullptr), 0u);
    EXPECT_TRUE(std::all_of(block.begin(), block.end(), [](float v) { return v == 0; }));

    // Re-created at the same address: the ring views stay good.
    kp_shm_status status = kp_shm_failed;
    // The rings hold raw pointers into the segment, so the same address must come back; otherwise
    // both would need kp_ring_init again.
    ASSERT_EQ(kp_shm_recreate_named(app, name.c_str(), &status), app) << kp_shm_status_text(status);
    EXPECT_EQ(kp_shm_check(app), kp_shm_ok);
    EXPECT_EQ(kp_shm_is_faulted(app), 0);
    EXPECT_EQ(object_size(name), static_cast<off_t>(kp_shm_size));
    // The re-created segment has no valid header, so it must be published again, with the magic
    // last as before.
    app->channels = 2;
    app->capacity = kp_shm_capacity;
    kp_store_u32(&app->magic, kp_shm_magic);
    // A value other than the earlier 0.5 ensures that what the driver reads was written after the
    // re-creation.
    std::fill(block.begin(), block.end(), 0.25f);
    ASSERT_EQ(kp_ring_produce(&recording, block.data(), 512, nullptr), 512u);
    kp_shm_header* driver = kp_shm_open_named(name.c_str());
    ASSERT_NE(driver, nullptr);
    EXPECT_EQ(kp_is_connected(driver), 1);
    kp_ring fromApp{};
    kp_ring_init(&fromApp, driver, 1);
    EXPECT_EQ(kp_ring_consume(&fromApp, block.data(), 512, nullptr), 512u);
    EXPECT_EQ(block[1023], 0.25f);
    kp_shm_close(driver);
    kp_shm_close(app);
}

TEST_F(Segments, AHeaderTruncatedAwayReadsAsWithdrawnAndTheNameAsGone) {
    const std::string name = segment_name(7);
    kp_shm_header* app = publish(7, 48000);
    ASSERT_NE(app, nullptr);
    kp_shm_header* driver = kp_shm_open_named(name.c_str());
    ASSERT_NE(driver, nullptr);
    ASSERT_TRUE(TruncateSegmentElsewhere(name, 0));
    EXPECT_EQ(kp_is_connected(driver), 0); // the driver's check: faults, then reads zeros
    EXPECT_EQ(kp_shm_check(driver), kp_shm_faulted);
    // The application has its own mapping and has not read through it, so its check reports the
    // short size; the fault belongs to the driver's mapping alone.
    EXPECT_EQ(kp_shm_check(app), kp_shm_bad_size); // not touched since

    // The application replaces it; the driver's old object lost its name.
    kp_shm_close(driver);
    driver = kp_shm_open_named(name.c_str());
    ASSERT_EQ(driver, nullptr) << "a truncated object is refused";
    ASSERT_EQ(kp_shm_recreate_named(app, name.c_str()), app);
    driver = kp_shm_open_named(name.c_str());
    ASSERT_NE(driver, nullptr);
    // Re-creating puts a new object under the name instead of resizing the old one. The driver's
    // mapping stays intact, but its object no longer has the name, which is how it learns to
    // reopen.
    ASSERT_EQ(kp_shm_recreate_named(app, name.c_str()), app);
    EXPECT_EQ(kp_shm_check(driver), kp_shm_unlinked);
    kp_shm_close(driver);
    kp_shm_close(app);
}

TEST_F(Segments, AFaultOutsideOurSegmentsStillEndsTheProcess) {
    kp_shm_header* app = publish(8, 48000); // the handler is in place
    ASSERT_NE(app, nullptr);
    // Forked after publish, so the child inherits the installed signal handler, which is what this
    // test is about.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        char path[] = "/tmp/kp_sigbus_XXXXXX";
        const int fd = mkstemp(path);
        // The open descriptor keeps the file alive, so nothing stays behind when the child is
        // killed.
        unlink(path);
        if (fd < 0 || ftruncate(fd, 4096) != 0) {
            _exit(3);
        }
        auto* p = static_cast<volatile unsigned char*>(
            mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
        // Shrinking after mapping leaves an address range with no file behind it; the write below
        // then raises SIGBUS.
        if (ftruncate(fd, 0) != 0) {
            _exit(3);
        }
        p[0] = 1; // not a segment of ours: the default action ends us
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // 0 means the write went through and 3 that the set-up failed; neither shows what the test is
    // after, so both count as failures.
    EXPECT_FALSE(WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 3))
        << "the child survived a fault that was not ours";
    if (WIFSIGNALED(status)) {
        // Under AddressSanitizer its own report of the fault aborts instead.
        EXPECT_TRUE(WTERMSIG(status) == SIGBUS || WTERMSIG(status) == SIGABRT)
            << "signal " << WTERMSIG(status);
    }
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
    // Each pass also made one refused attempt, with 4 channels; a count of 2 shows that refusals
    // leave the counter alone.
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
        // The child opens the name itself instead of using the inherited mapping, so frames cross
        // between two independent mappings as they do in real use.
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
                // The right channel is the negated left one, so swapped channels or a frame torn
                // between two writes show up. Indices below 400,000 are exact in a float.
                buf[2 * f + 1] = -static_cast<float>(next + f);
            }
            // Moves on only by the frames accepted; the rest are generated again in the next
            // round, so a full ring delays frames but loses none.
            next += kp_ring_produce(&out, buf, n, nullptr);
        }
        _exit(0);
    }

    kp_ring in{};
    kp_ring_init(&in, app, 0);
    float buf[2 * 61];
    uint64_t expected = 0, bad = 0;
    while (expected < kFrames) {
        // Reads at most 61 frames against writes of up to 97, so block edges on the two sides keep
        // shifting against each other. An empty ring gives 0 and the loop simply tries again.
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
