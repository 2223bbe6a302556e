#include "kp_transport.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Byte offsets inside a segment; both deliverables depend on them.
constexpr size_t kRing0Positions = 64;
constexpr size_t kRing1Positions = 128;
constexpr size_t kRing0Data = 0x1000;
constexpr size_t kRing1Data = 0x101000;

static_assert(kRing1Data + kp_shm_capacity * kp_shm_max_channels * sizeof(float) == kp_shm_size);
static_assert(sizeof(kp_shm_header) == 24);

// The peer runs as the same user; nobody else needs the audio.
constexpr mode_t kSegmentMode = 0600;

kp_shm_header* map_segment(int fd) {
    void* p = mmap(nullptr, kp_shm_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    return p == MAP_FAILED ? nullptr : static_cast<kp_shm_header*>(p);
}

bool is_power_of_two(uint32_t v) {
    return v != 0 && (v & (v - 1)) == 0;
}

} // namespace

const kp_virtual_spec* kp_virtual_spec_at(uint32_t index) {
    static const kp_virtual_spec cards[kp_virtual_card_count] = {
        {64, "Zorvane Virtual Soundcard 64ch", "ZorvaneVirtualSoundcard-64ch"},
        {32, "Zorvane Virtual Soundcard 32ch", "ZorvaneVirtualSoundcard-32ch"},
        {16, "Zorvane Virtual Soundcard 16ch", "ZorvaneVirtualSoundcard-16ch"},
        {8, "Zorvane Virtual Soundcard 8ch", "ZorvaneVirtualSoundcard-8ch"},
        {4, "Zorvane Virtual Soundcard 4ch A", "ZorvaneVirtualSoundcard-4chA"},
        {4, "Zorvane Virtual Soundcard 4ch B", "ZorvaneVirtualSoundcard-4chB"},
        {2, "Zorvane Virtual Soundcard 2ch A", "ZorvaneVirtualSoundcard-2chA"},
        {2, "Zorvane Virtual Soundcard 2ch B", "ZorvaneVirtualSoundcard-2chB"},
        {2, "Zorvane Virtual Soundcard 2ch C", "ZorvaneVirtualSoundcard-2chC"},
        {2, "Zorvane Virtual Soundcard 2ch D", "ZorvaneVirtualSoundcard-2chD"},
    };
    return index < kp_virtual_card_count ? &cards[index] : nullptr;
}

int kp_virtual_shm_name(char* buf, size_t size, uint32_t index) {
    // Tests that run beside a live application (or each other) give their
    // processes a private namespace; unset, the names are the real ones.
    const char* prefix = std::getenv("KP_TEST_SHM_PREFIX");
    if (prefix && *prefix) {
        return std::snprintf(buf, size, "/%s_zorvane_kelpaminter_v%u", prefix, index);
    }
    return std::snprintf(buf, size, "/zorvane_kelpaminter_v%u", index);
}

kp_shm_header* kp_shm_create_named(const char* name) {
    // No O_EXCL: a segment left behind by an earlier run is reused.
    const int fd = shm_open(name, O_RDWR | O_CREAT, kSegmentMode);
    if (fd < 0) {
        return nullptr;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(kp_shm_size)) {
        if (ftruncate(fd, static_cast<off_t>(kp_shm_size)) != 0) {
            close(fd);
            return nullptr;
        }
    }
    return map_segment(fd);
}

kp_shm_header* kp_shm_open_named(const char* name) {
    const int fd = shm_open(name, O_RDWR, 0);
    if (fd < 0) {
        return nullptr;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(kp_shm_size)) {
        close(fd);
        return nullptr;
    }
    return map_segment(fd);
}

void kp_shm_close(kp_shm_header* header) {
    if (header) {
        munmap(header, kp_shm_size);
    }
}

void kp_shm_destroy_named(const char* name) {
    shm_unlink(name);
}

void kp_ring_init(kp_ring* ring, kp_shm_header* header, int half) {
    auto* base = reinterpret_cast<unsigned char*>(header);
    const bool second = half != 0;
    ring->positions =
        reinterpret_cast<uint64_t*>(base + (second ? kRing1Positions : kRing0Positions));
    ring->data = reinterpret_cast<float*>(base + (second ? kRing1Data : kRing0Data));
    ring->channels = header->channels;
    ring->capacity = header->capacity;
}

int kp_is_connected(const kp_shm_header* header) {
    const uint32_t magic = kp_load_u32(&header->magic); // partner: publisher's release of the magic
    const uint32_t channels = kp_load_u32(&header->channels);
    const uint32_t capacity = kp_load_u32(&header->capacity);
    return magic == kp_shm_magic && channels >= 1 && channels <= kp_shm_max_channels &&
           capacity <= kp_shm_capacity && is_power_of_two(capacity);
}
