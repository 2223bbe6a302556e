#pragma once
// Shared-memory audio transport: single-producer single-consumer rings of
// interleaved 32-bit float frames, and the virtual sound cards' segments that
// carry two such rings each between the application and the driver.
//
// Compiled into both the application and the driver; depends on the standard
// library and POSIX only. Every call here is real-time safe unless it says
// otherwise.

#include <cstddef>
#include <cstdint>

// ---- Types ---------------------------------------------------------------

// A view of one ring; it owns nothing. positions[0] is the write position
// (frames ever produced), positions[1] the read position (frames ever
// consumed). Both are free-running; the frame at position p lives at
// data[(p & (capacity - 1)) * channels]. The positions and data belong to
// whoever set the view up (a segment, a device handle, a capture entry) and
// must outlive every side that uses the view.
struct kp_ring {
    uint64_t* positions;
    float* data;
    uint32_t channels; // samples per frame
    uint32_t capacity; // frames; a power of two
};

// One row of the ten-row virtual sound-card table.
struct kp_virtual_spec {
    uint32_t channels;
    const char* name;
    const char* uid;
};

constexpr uint32_t kp_virtual_card_count = 10;
constexpr uint32_t kp_shm_magic = 0x4B505A56; // 'KPZV'
constexpr uint32_t kp_shm_capacity = 4096;    // frames per ring
constexpr uint32_t kp_shm_max_channels = 64;
constexpr size_t kp_shm_size = 0x201000; // bytes of one segment
constexpr size_t kp_shm_name_size = 64;  // bytes a name buffer needs

// Header of a virtual card's segment. The rings' positions and data follow at
// fixed offsets (see kp_ring_init); every byte not named here is zero.
struct kp_shm_header {
    uint32_t magic;       // kp_shm_magic while live, 0 once withdrawn; stored last
    uint32_t channels;    // 1..64, from the card table
    uint32_t rate;        // Hz; informational
    uint32_t capacity;    // frames per ring, 4096
    uint32_t one;         // always 1
    uint32_t connections; // raised by the driver at every connect
};

// ---- Ring operations (real-time safe; one producer, one consumer) --------

// Producer only. Copies up to `frames` frames from `src` (frames x channels
// floats) into the ring. Frames that do not fit are the last of the block;
// they are dropped and, when `overrun` is not null, added to it. Returns the
// frames written.
uint32_t kp_ring_produce(kp_ring* ring, const float* src, uint32_t frames, uint64_t* overrun);

// Consumer only. Fills `dst` with exactly `frames` whole frames: those
// waiting in the ring, then zeros. Missing frames are added to `underrun`
// when it is not null. Returns the frames read from the ring.
uint32_t kp_ring_consume(kp_ring* ring, float* dst, uint32_t frames, uint64_t* underrun);

// Frames waiting (exact for the consumer, a snapshot for anyone else).
uint64_t kp_ring_used(const kp_ring* ring);

// Free frames (exact for the producer, a snapshot for anyone else).
uint64_t kp_ring_avail(const kp_ring* ring);

// Acquire load and release store of a 64-bit position, in place.
uint64_t kp_load_u64(const uint64_t* p);
void kp_store_u64(uint64_t* p, uint64_t value);

// Acquire load and release store of a 32-bit header word, in place.
uint32_t kp_load_u32(const uint32_t* p);
void kp_store_u32(uint32_t* p, uint32_t value);

// ---- Virtual sound-card table and segments (not real-time safe) ----------

// The table row of card `index`, or null above 9. The row is static.
const kp_virtual_spec* kp_virtual_spec_at(uint32_t index);

// Formats "/zorvane_kelpaminter_v<index>" into `buf` (kp_shm_name_size
// bytes suffice); returns what snprintf returns. When the environment sets
// KP_TEST_SHM_PREFIX (tests only) the name becomes
// "/<prefix>_zorvane_kelpaminter_v<index>".
int kp_virtual_shm_name(char* buf, size_t size, uint32_t index);

// Application side: maps the named segment read-write (kp_shm_size bytes),
// creating it owner-only when missing and growing it when shorter. An
// existing object is reused as it is. Null on failure. Unmap with
// kp_shm_close.
kp_shm_header* kp_shm_create_named(const char* name);

// Driver side: maps an existing segment of at least kp_shm_size bytes; never
// creates. Null on failure.
kp_shm_header* kp_shm_open_named(const char* name);

// Unmaps a mapping from kp_shm_create_named or kp_shm_open_named; nothing
// for null.
void kp_shm_close(kp_shm_header* header);

// Removes the name; mappings stay valid until closed.
void kp_shm_destroy_named(const char* name);

// Binds `ring` to ring 0 (driver to application) or ring 1 (application to
// driver) of the segment; channels and capacity come from the header. The
// view is valid while the mapping is.
void kp_ring_init(kp_ring* ring, kp_shm_header* header, int half);

// 1 when the header is live: magic set, 1..64 channels, a power-of-two
// capacity of at most 4096 frames. Real-time safe.
int kp_is_connected(const kp_shm_header* header);
