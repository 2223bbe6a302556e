#include "kp_transport.h"

#include "kp_shm_guard.h"

#include <cerrno>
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
// Each ring's two position stamps follow its two positions.
constexpr size_t kRing0Data = 0x1000;
constexpr size_t kRing1Data = 0x101000;

static_assert(kRing1Data + kp_shm_capacity * kp_shm_max_channels * sizeof(float) == kp_shm_size);
static_assert(sizeof(kp_shm_header) == 24);

// The peer runs as the same user; nobody else needs the audio.
constexpr mode_t kSegmentMode = 0600;

// O_NOFOLLOW: a link planted under the name is never followed. O_NONBLOCK:
// a FIFO planted there cannot hold the caller up.
constexpr int kOpenFlags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;

void report(kp_shm_status* status, kp_shm_status value) {
    if (status) {
        *status = value;
    }
}

kp_shm_status open_failure(int error) {
    switch (error) {
    case ENOENT:
        return kp_shm_missing;
    case EACCES:
    case EPERM:
        return kp_shm_denied;
    case ELOOP:
        return kp_shm_not_regular;
    default:
        return kp_shm_failed;
    }
}

// What makes an object fit to be used: ours, owner-only, exactly one
// segment's size. Anything else is left exactly as it is.
kp_shm_status check_object(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        return kp_shm_failed;
    }
    if (!S_ISREG(st.st_mode)) {
        return kp_shm_not_regular;
    }
    if (st.st_uid != geteuid()) {
        return kp_shm_foreign;
    }
    if ((st.st_mode & 07777) != kSegmentMode) {
        return kp_shm_bad_mode;
    }
    if (st.st_size != static_cast<off_t>(kp_shm_size)) {
        return kp_shm_bad_size;
    }
    return kp_shm_ok;
}

// Creates a new object under `name` (never an existing one) and sizes it;
// the descriptor, or -1 with the reason in `status` and `exists` set when
// the name was taken.
int create_fresh(const char* name, kp_shm_status* status, bool* exists) {
    *exists = false;
    const int fd = shm_open(name, kOpenFlags | O_CREAT | O_EXCL, kSegmentMode);
    if (fd < 0) {
        *exists = errno == EEXIST;
        report(status, open_failure(errno));
        return -1;
    }
    // fchmod: the umask may have taken bits the peer needs.
    if (fchmod(fd, kSegmentMode) != 0 || ftruncate(fd, static_cast<off_t>(kp_shm_size)) != 0) {
        close(fd);
        shm_unlink(name); // ours, made just now
        report(status, kp_shm_failed);
        return -1;
    }
    return fd;
}

// Opens the existing object under `name` and checks it; -1 when it is absent
// or unfit, with the reason in `status`.
int open_checked(const char* name, kp_shm_status* status) {
    const int fd = shm_open(name, kOpenFlags, 0);
    if (fd < 0) {
        report(status, open_failure(errno));
        return -1;
    }
    const kp_shm_status fit = check_object(fd);
    if (fit != kp_shm_ok) {
        close(fd);
        report(status, fit);
        return -1;
    }
    return fd;
}

// The application's segment under `name`: a new one, or one left behind by
// an earlier run of ours. Someone else's (or anything that is not what we
// make) is refused untouched. The descriptor, or -1 with the reason.
int obtain_segment(const char* name, kp_shm_status* status) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        bool exists = false;
        int fd = create_fresh(name, status, &exists);
        if (fd < 0 && exists) {
            kp_shm_status why = kp_shm_ok;
            fd = open_checked(name, &why);
            report(status, why);
            if (why == kp_shm_missing) {
                continue; // removed between the two opens: try again
            }
        }
        return fd;
    }
    return -1;
}

// Maps `fd` at `at`, replacing the mapping there, or anywhere when `at` is
// null. A real-time thread may be using the old mapping meanwhile; the kernel
// swaps the pages in one step, and what that thread then sees is the new
// segment's content, as if a peer process had written it.
void* map_at(int fd, void* at) {
    [[maybe_unused]] const kp_guard::MappingSwap swap;
    return mmap(at, kp_shm_size, PROT_READ | PROT_WRITE, MAP_SHARED | (at ? MAP_FIXED : 0), fd, 0);
}

// Maps `fd` (at `at` when not null, replacing what is there) and registers
// the mapping with the fault handler, which keeps the descriptor.
kp_shm_header* map_segment(int fd, void* at, kp_shm_status* status) {
    void* p = map_at(fd, at);
    if (p == MAP_FAILED) {
        close(fd);
        report(status, kp_shm_failed);
        return nullptr;
    }
    if (!at && !kp_guard::add(p, kp_shm_size, fd)) {
        munmap(p, kp_shm_size);
        close(fd);
        report(status, kp_shm_failed);
        return nullptr;
    }
    report(status, kp_shm_ok);
    return static_cast<kp_shm_header*>(p);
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

const char* kp_shm_status_text(kp_shm_status status) {
    switch (status) {
    case kp_shm_ok:
        return "in order";
    case kp_shm_missing:
        return "no such segment";
    case kp_shm_failed:
        return "a system call failed";
    case kp_shm_denied:
        return "the segment cannot be opened (it belongs to another user)";
    case kp_shm_not_regular:
        return "the name is a link or not a memory object";
    case kp_shm_foreign:
        return "the segment belongs to another user";
    case kp_shm_bad_mode:
        return "the segment is not owner-only";
    case kp_shm_bad_size:
        return "the segment has the wrong size";
    case kp_shm_faulted:
        return "the segment was truncated under its mapping";
    case kp_shm_unlinked:
        return "the segment's name was removed";
    }
    return "unknown";
}

kp_shm_header* kp_shm_create_named(const char* name, kp_shm_status* status) {
    const int fd = obtain_segment(name, status);
    return fd < 0 ? nullptr : map_segment(fd, nullptr, status);
}

kp_shm_header* kp_shm_open_named(const char* name, kp_shm_status* status) {
    const int fd = open_checked(name, status);
    return fd < 0 ? nullptr : map_segment(fd, nullptr, status);
}

void kp_shm_close(kp_shm_header* header) {
    if (header) {
        const int fd = kp_guard::remove(header);
        munmap(header, kp_shm_size);
        if (fd >= 0) {
            close(fd);
        }
    }
}

void kp_shm_destroy_named(const char* name) {
    // Another user's object (root could remove it) is left alone.
    const int fd = shm_open(name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0);
    if (fd < 0) {
        return;
    }
    struct stat st {};
    const bool ours = fstat(fd, &st) == 0 && st.st_uid == geteuid();
    close(fd);
    if (ours) {
        shm_unlink(name);
    }
}

int kp_shm_is_faulted(const kp_shm_header* header) {
    return kp_guard::faulted(header) ? 1 : 0;
}

int kp_shm_guard_mapping(void* base, size_t length) {
    return kp_guard::add(base, length, -1) ? 1 : 0;
}

void kp_shm_unguard_mapping(const void* base) {
    kp_guard::remove(base);
}

kp_shm_status kp_shm_check(const kp_shm_header* header) {
    if (kp_guard::faulted(header)) {
        return kp_shm_faulted;
    }
    struct stat st {};
    const int fd = kp_guard::fd(header);
    if (fd < 0 || fstat(fd, &st) != 0) {
        return kp_shm_failed;
    }
    if (st.st_size != static_cast<off_t>(kp_shm_size)) {
        return kp_shm_bad_size;
    }
    return st.st_nlink == 0 ? kp_shm_unlinked : kp_shm_ok;
}

kp_shm_header* kp_shm_recreate_named(kp_shm_header* header, const char* name,
                                     kp_shm_status* status) {
    const int old = kp_guard::fd(header);
    if (old < 0) {
        report(status, kp_shm_failed);
        return nullptr;
    }
    kp_shm_destroy_named(name);
    const int fd = obtain_segment(name, status);
    if (fd < 0) {
        return nullptr;
    }
    // A thread that faulted on the old pages may still be in the handler and
    // lay zeros over the new ones; cleared first, its mark then survives and
    // the next check re-creates again instead of trusting a dead mapping.
    kp_guard::clearFault(header);
    if (!map_segment(fd, header, status)) {
        shm_unlink(name);
        return nullptr;
    }
    close(kp_guard::replace(header, fd));
    return header;
}

void kp_ring_init(kp_ring* ring, kp_shm_header* header, int half) {
    auto* base = reinterpret_cast<unsigned char*>(header);
    const bool second = half != 0;
    ring->positions =
        reinterpret_cast<uint64_t*>(base + (second ? kRing1Positions : kRing0Positions));
    ring->data = reinterpret_cast<float*>(base + (second ? kRing1Data : kRing0Data));
    ring->stamps = ring->positions + 2;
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
