/*
 * Carries a player's audio to another process through a shared memory segment named after the
 * player's pid: a header, then a ring of floats at kp_apptap_data_offset. The writer creates the
 * segment, fills the header, publishes the magic and last adds a registry file named by its pid.
 * kp_apptap_list finds players by those file names, while a reader maps the segment straight from
 * the pid. Both sides then work on one ring whose positions lie in the header: index 0 is the
 * writer's, index 1 the reader's. A magic of zero means that the tap is not ready yet or has
 * ended.
 */
#include "kp_apptap.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <new>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// Keeps both names as they were built at open, so that close unlinks exactly those, even if the
// environment they were derived from has changed since.
struct kp_apptap_writer {
    kp_apptap_header* header;
    size_t size;
    kp_ring ring;
    char shm_name[96];
    char entry_path[512];
};

struct kp_apptap_reader {
    kp_apptap_header* header;
    size_t size;
    kp_ring ring;
    int32_t pid;
    uint32_t rate; // Hz, as checked at open
};

namespace {

// Rates a reader accepts; the converter's output grows with 48000 / rate.
constexpr uint32_t kMinTapRate = 1000;
// At the limits the factor is 48000 / 1000 = 48 and 48000 / 768000 = 1/16.
constexpr uint32_t kMaxTapRate = 768000;

size_t segment_size(uint32_t channels) {
    // The size_t cast widens the product before it can wrap in 32 bits. Callers check `channels`
    // against kp_apptap_max_channels first.
    return kp_apptap_data_offset + size_t{kp_apptap_capacity} * channels * sizeof(float);
}

// Writer and reader must see the same KP_TEST_SHM_PREFIX, or they compute different names. For pid
// 1234 the name is /zorvane_kelpaminter_tap_1234, and with the prefix "t1" it is
// /t1_zorvane_kelpaminter_tap_1234.
bool segment_name(char* buf, size_t size, int32_t pid) {
    const char* prefix = std::getenv("KP_TEST_SHM_PREFIX");
    const int n = prefix && *prefix
                      ? std::snprintf(buf, size, "/%s_zorvane_kelpaminter_tap_%d", prefix, pid)
                      : std::snprintf(buf, size, "/zorvane_kelpaminter_tap_%d", pid);
    // snprintf returns the length it needed, so n >= size means the name was cut; a cut pid could
    // name another player's segment.
    return n > 0 && static_cast<size_t>(n) < size;
}

bool entry_path(char* buf, size_t size, int32_t pid) {
    char dir[400];
    if (!kp_apptap_registry_dir(dir, sizeof dir)) {
        return false;
    }
    const int n = std::snprintf(buf, size, "%s/%d", dir, pid);
    return n > 0 && static_cast<size_t>(n) < size;
}

bool process_exists(int32_t pid) {
    // Signal 0 delivers nothing and only tests the pid; EPERM means that the process exists under
    // another user. Zero and negative pids would address process groups, hence the first test.
    return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM);
}

bool text_ok(const char* s) {
    return s && *s && std::strlen(s) < kp_apptap_text_size;
}

// A header is valid once its magic is published and its shape is sane; the
// segment must be large enough for the shape it claims.
bool header_valid(const kp_apptap_header* h, size_t mapped, int32_t pid) {
    // The order matters: the magic is loaded first, so that the fields stored before it are
    // visible, and the channel range is checked before segment_size multiplies by it.
    return kp_load_u32(&h->magic) == kp_apptap_magic && h->pid == pid && h->channels >= 1 &&
           h->channels <= kp_apptap_max_channels && h->capacity == kp_apptap_capacity &&
           h->rate > 0 && mapped >= segment_size(h->channels) &&
           std::memchr(h->bundle_id, 0, kp_apptap_text_size) != nullptr &&
           std::memchr(h->name, 0, kp_apptap_text_size) != nullptr;
}

// Undoes map_segment.
void unmap_segment(kp_apptap_header* header, size_t size) {
    // Must come before munmap: once unmapped, the address range may be given to another mapping,
    // which would then still be registered as guarded.
    kp_shm_unguard_mapping(header);
    ::munmap(header, size);
}

// Maps the segment of `pid` read-write, guarded against truncation, checking
// its size; null on failure. Unmap with unmap_segment.
kp_apptap_header* map_segment(int32_t pid, size_t* size_out) {
    char name[96];
    if (!segment_name(name, sizeof name, pid)) {
        return nullptr;
    }
    // Readers need write access too, because they store their read position in the header.
    const int fd = ::shm_open(name, O_RDWR, 0);
    if (fd < 0) {
        return nullptr;
    }
    struct stat st {};
    // header_valid reads the whole header, so a shorter object is refused here. That includes the
    // zero-length one seen between the writer's shm_open and ftruncate.
    if (::fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(kp_apptap_data_offset)) {
        ::close(fd);
        return nullptr;
    }
    const size_t size = static_cast<size_t>(st.st_size);
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (p == MAP_FAILED) {
        return nullptr;
    }
    // The writer may truncate its object under us, even between the fstat
    // above and the reads below: the fault handler then puts zeros in its
    // place, and a zeroed magic reads as a tap that ended.
    if (!kp_shm_guard_mapping(p, size)) {
        ::munmap(p, size);
        return nullptr;
    }
    auto* header = static_cast<kp_apptap_header*>(p);
    if (!header_valid(header, size, pid)) {
        unmap_segment(header, size);
        return nullptr;
    }
    *size_out = size;
    return header;
}

// Writes under a temporary name and renames, so the entry never shows up half written.
// kp_apptap_list skips the temporary file, since "1234.tmp" is not a plain number.
bool write_entry(const char* path, const char* shm_name) {
    char tmp[560];
    std::snprintf(tmp, sizeof tmp, "%s.tmp", path);
    const int fd = ::open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    const size_t len = std::strlen(shm_name);
    const bool ok = ::write(fd, shm_name, len) == static_cast<ssize_t>(len);
    ::close(fd);
    if (!ok || ::rename(tmp, path) != 0) {
        ::unlink(tmp);
        return false;
    }
    return true;
}

} // namespace

// Only builds the path; kp_apptap_writer_open makes the directory. Without a runtime folder, uid
// 1000 gets /tmp/zorvane-kelpaminter-apptap-1000.
bool kp_apptap_registry_dir(char* buf, size_t size) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const int n = runtime && *runtime
                      ? std::snprintf(buf, size, "%s/zorvane-kelpaminter-apptap", runtime)
                      : std::snprintf(buf, size, "/tmp/zorvane-kelpaminter-apptap-%u",
                                      static_cast<unsigned>(::getuid()));
    return n > 0 && static_cast<size_t>(n) < size;
}

// Returns null on failure, after undoing the steps already taken. A process can have one tap at a
// time, because the segment and the entry are told apart by pid alone.
kp_apptap_writer* kp_apptap_writer_open(const char* bundle_id, const char* name, uint32_t rate,
                                        uint32_t channels) {
    if (!text_ok(bundle_id) || !text_ok(name) || rate == 0 || channels < 1 ||
        channels > kp_apptap_max_channels) {
        return nullptr;
    }
    auto* w = new (std::nothrow) kp_apptap_writer{};
    if (!w) {
        return nullptr;
    }
    const int32_t pid = static_cast<int32_t>(::getpid());
    char dir[400];
    // All names are built before anything is created, so a failure here has only `w` to free.
    if (!segment_name(w->shm_name, sizeof w->shm_name, pid) ||
        !entry_path(w->entry_path, sizeof w->entry_path, pid) ||
        !kp_apptap_registry_dir(dir, sizeof dir)) {
        delete w;
        return nullptr;
    }
    if (::mkdir(dir, 0700) != 0 && errno != EEXIST) {
        delete w;
        return nullptr;
    }
    w->size = segment_size(channels);
    // A segment left by an earlier process with our pid is stale.
    ::shm_unlink(w->shm_name);
    const int fd = ::shm_open(w->shm_name, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd < 0) {
        delete w;
        return nullptr;
    }
    void* p = MAP_FAILED;
    // A new object grown by ftruncate is filled with zeros, so the magic stays invalid and both
    // positions start at 0 until the header is complete.
    if (::ftruncate(fd, static_cast<off_t>(w->size)) == 0) {
        p = ::mmap(nullptr, w->size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    ::close(fd);
    if (p == MAP_FAILED) {
        ::shm_unlink(w->shm_name);
        delete w;
        return nullptr;
    }
    w->header = static_cast<kp_apptap_header*>(p);
    kp_apptap_header* h = w->header;
    h->rate = rate;
    h->channels = channels;
    h->capacity = kp_apptap_capacity;
    h->pid = pid;
    std::snprintf(h->bundle_id, sizeof h->bundle_id, "%s", bundle_id);
    std::snprintf(h->name, sizeof h->name, "%s", name);
    w->ring = kp_ring{h->positions,
                      reinterpret_cast<float*>(reinterpret_cast<char*>(h) + kp_apptap_data_offset),
                      channels, kp_apptap_capacity};
    kp_store_u32(&h->magic, kp_apptap_magic); // partner: header_valid's acquire load
    // Comes after the magic, so whoever finds the entry can already map a finished header.
    if (!write_entry(w->entry_path, w->shm_name)) {
        ::munmap(p, w->size);
        ::shm_unlink(w->shm_name);
        delete w;
        return nullptr;
    }
    return w;
}

uint32_t kp_apptap_write(kp_apptap_writer* writer, const float* frames_in, uint32_t frames) {
    if (!writer || !frames_in) {
        return 0;
    }
    return kp_ring_produce(&writer->ring, frames_in, frames, nullptr);
}

// No kp_apptap_write may be running or follow, as the ring's memory and the writer itself are
// released here.
void kp_apptap_writer_close(kp_apptap_writer* writer) {
    if (!writer) {
        return;
    }
    ::unlink(writer->entry_path);
    // Readers keep their own mapping after the unmap and unlink below; this zero is what tells
    // them, through kp_apptap_reader_alive, that the tap has ended.
    kp_store_u32(&writer->header->magic, 0);
    ::munmap(writer->header, writer->size);
    ::shm_unlink(writer->shm_name);
    delete writer;
}

size_t kp_apptap_list(kp_apptap_entry* out, size_t max) {
    char dir[400];
    if (!out || max == 0 || !kp_apptap_registry_dir(dir, sizeof dir)) {
        return 0;
    }
    DIR* d = ::opendir(dir);
    if (!d) {
        return 0;
    }
    // Collected first, so that the unlinks below do not change the directory while readdir is
    // walking it.
    std::vector<int32_t> pids;
    while (dirent* e = ::readdir(d)) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        // Drops ".", ".." and names with anything after the digits, as well as numbers that do not
        // fit a positive int32_t.
        if (end == e->d_name || *end != '\0' || pid <= 0 || pid > INT32_MAX) {
            continue;
        }
        pids.push_back(static_cast<int32_t>(pid));
    }
    ::closedir(d);
    std::sort(pids.begin(), pids.end());
    size_t n = 0;
    for (int32_t pid : pids) {
        if (!process_exists(pid)) {
            // The player died without closing its tap: clean up after it.
            char path[512], name[96];
            if (entry_path(path, sizeof path, pid)) {
                ::unlink(path);
            }
            if (segment_name(name, sizeof name, pid)) {
                ::shm_unlink(name);
            }
            continue;
        }
        size_t size = 0;
        kp_apptap_header* h = map_segment(pid, &size);
        // A live process without a valid segment may be just opening or closing its tap, so its
        // entry is left alone.
        if (!h) {
            continue;
        }
        // The loop goes on when `out` is full, so leftovers of dead players with higher pids are
        // still removed. With max 2 and five live taps, the two lowest pids are returned.
        if (n < max) {
            kp_apptap_entry& entry = out[n++];
            entry.pid = pid;
            entry.rate = h->rate;
            entry.channels = h->channels;
            std::memcpy(entry.bundle_id, h->bundle_id, kp_apptap_text_size);
            std::memcpy(entry.name, h->name, kp_apptap_text_size);
        }
        unmap_segment(h, size);
    }
    return n;
}

// Allows one reader per tap: the read position lies in the shared header, so a second reader would
// move the first one's.
kp_apptap_reader* kp_apptap_reader_open(int32_t pid) {
    if (!process_exists(pid)) {
        return nullptr;
    }
    size_t size = 0;
    kp_apptap_header* h = map_segment(pid, &size);
    if (!h) {
        return nullptr;
    }
    auto* r = new (std::nothrow) kp_apptap_reader{};
    if (!r) {
        unmap_segment(h, size);
        return nullptr;
    }
    // The writer is another process: take the shape once and check that
    // copy, so that a header changed after the check cannot reshape the ring
    // or the converter under us.
    const uint32_t channels = h->channels;
    const uint32_t capacity = h->capacity;
    const uint32_t rate = h->rate;
    // Stricter than header_valid, which takes any rate above 0: a tap at 500 Hz is listed but
    // cannot be opened.
    if (channels < 1 || channels > kp_apptap_max_channels || capacity != kp_apptap_capacity ||
        rate < kMinTapRate || rate > kMaxTapRate || size < segment_size(channels)) {
        delete r;
        unmap_segment(h, size);
        return nullptr;
    }
    r->header = h;
    r->size = size;
    r->pid = pid;
    r->rate = rate;
    r->ring = kp_ring{h->positions,
                      reinterpret_cast<float*>(reinterpret_cast<char*>(h) + kp_apptap_data_offset),
                      channels, capacity};
    // Whatever waits in the ring was played before anyone listened: skip it
    // by moving our own (read) position up to the writer's.
    kp_store_u64(&h->positions[1], kp_load_u64(&h->positions[0]));
    return r;
}

// The ring belongs to the reader and must not be used after kp_apptap_reader_close.
kp_ring* kp_apptap_reader_ring(kp_apptap_reader* reader) {
    return reader ? &reader->ring : nullptr;
}

uint32_t kp_apptap_reader_rate(const kp_apptap_reader* reader) {
    return reader ? reader->rate : 0;
}

// Both tests are needed: a player that closes its tap may run on with the magic cleared, while one
// that crashed leaves the magic set but its pid gone.
bool kp_apptap_reader_alive(const kp_apptap_reader* reader) {
    return reader && process_exists(reader->pid) &&
           kp_load_u32(&reader->header->magic) == kp_apptap_magic;
}

// Drops only this process's mapping; the segment's name and the entry are left to the writer, or
// to kp_apptap_list once the writer is dead.
void kp_apptap_reader_close(kp_apptap_reader* reader) {
    if (!reader) {
        return;
    }
    unmap_segment(reader->header, reader->size);
    delete reader;
}
