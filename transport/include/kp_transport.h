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
//
// `stamps`, when not null, holds when each side last moved its position:
// stamps[0] for the writer, stamps[1] for the reader (see kp_ring_stamp_*).
// A ring without them works the same; only the lead estimates read zero.
struct kp_ring {
    uint64_t* positions;
    float* data;
    uint32_t channels; // samples per frame
    uint32_t capacity; // frames; a power of two
    uint64_t* stamps = nullptr;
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

// Header of a virtual card's segment. The rings' positions, their stamps and
// their data follow at fixed offsets (see kp_ring_init); every other byte not
// named here is zero.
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

// ---- Position time stamps (real-time safe) --------------------------------
// A side that moves its position once per device cycle records, after the
// move, the time of that cycle on the device's clock (CLOCK_MONOTONIC ns:
// where the cycle lies in the device's schedule, not when its thread woke).
// The other side can then tell how far that device has got since, between
// its moves, by comparing with the ideal time of its own cycle: a level measured
// that way moves smoothly with the device's clock, where the bare positions
// only change by whole cycles. A time of 0 (unknown) clears the stamp.
// Nothing for a ring without stamps.
void kp_ring_stamp_write(kp_ring* ring, uint64_t time_ns); // producer only
void kp_ring_stamp_read(kp_ring* ring, uint64_t time_ns);  // consumer only

// Frames the writer (reader) has moved on beyond `position` by `now_ns`,
// going by its last stamp and its `rate` in Hz, within -limit..limit. Less
// than zero when the stamp's time is after `now_ns`: the side moved early,
// or the caller's time is an ideal one and its thread ran late. Zero
// without a stamp, or when `now_ns` or `rate` is zero. `position` is the
// writer's (reader's) position as the caller last loaded it.
double kp_ring_writer_lead(const kp_ring* ring, uint64_t position, uint64_t now_ns, uint32_t rate,
                           uint32_t limit);
double kp_ring_reader_lead(const kp_ring* ring, uint64_t position, uint64_t now_ns, uint32_t rate,
                           uint32_t limit);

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

// Why a segment call gave no mapping, or what a check found.
enum kp_shm_status : int {
    kp_shm_ok = 0,
    kp_shm_missing,     // no object under the name
    kp_shm_failed,      // a system call failed (errno tells which)
    kp_shm_denied,      // the object cannot be opened for reading and writing
    kp_shm_not_regular, // a link or something other than a memory object
    kp_shm_foreign,     // the object belongs to another user
    kp_shm_bad_mode,    // the object is not owner-only (0600)
    kp_shm_bad_size,    // the object does not hold exactly kp_shm_size bytes
    kp_shm_faulted,     // the object shrank under the mapping, which now reads zeros
    kp_shm_unlinked,    // the name no longer leads to the mapped object
};

// A short English text for the status, for logs; static storage.
const char* kp_shm_status_text(kp_shm_status status);

// Application side: maps the named segment read-write (kp_shm_size bytes),
// creating it owner-only when missing. An existing object is used only when
// it belongs to this user, is owner-only and holds exactly kp_shm_size bytes;
// any other is neither used nor written. Null on failure, with the reason in
// `status` when it is not null. Unmap with kp_shm_close.
kp_shm_header* kp_shm_create_named(const char* name, kp_shm_status* status = nullptr);

// Driver side: maps an existing segment under the same checks as
// kp_shm_create_named; never creates. Null on failure, the reason in `status`.
kp_shm_header* kp_shm_open_named(const char* name, kp_shm_status* status = nullptr);

// Unmaps a mapping from kp_shm_create_named, kp_shm_open_named or
// kp_shm_recreate_named; nothing for null.
void kp_shm_close(kp_shm_header* header);

// Removes the name when the object under it belongs to this user; mappings
// stay valid until closed.
void kp_shm_destroy_named(const char* name);

// ---- Segments that go bad under a mapping --------------------------------
//
// Every mapping made here is registered with a process-wide SIGBUS handler:
// when the object is truncated under it (by a peer, a stray process or a
// bug), the access that faults finds anonymous zero pages in place of the
// whole mapping and goes on; the mapping is marked faulted. Rings over it then
// read as empty and the header as withdrawn, so the real-time side carries on
// with silence while a control side notices and drops or re-creates the
// segment. Faults outside these mappings go to the handler that was installed
// before.

// 1 when a fault replaced the mapping with zero pages, else 0 (also for an
// address that is not a mapping of ours). Real-time safe: no lock, no system
// call.
int kp_shm_is_faulted(const kp_shm_header* header);

// The state of a mapped segment: kp_shm_faulted, kp_shm_bad_size when the
// object changed size, kp_shm_unlinked when its name was removed, otherwise
// kp_shm_ok. Not real-time safe (one fstat); meant for periodic checks.
kp_shm_status kp_shm_check(const kp_shm_header* header);

// Registers a shared mapping made elsewhere (`length` bytes at `base`) with
// the same handler, so that a peer truncating its object cannot end this
// process: the mapping then reads as zeros and kp_shm_is_faulted answers 1.
// Returns 1, or 0 when the registry is full. Not real-time safe.
int kp_shm_guard_mapping(void* base, size_t length);

// Forgets a mapping registered by kp_shm_guard_mapping; call it before
// unmapping. Not real-time safe.
void kp_shm_unguard_mapping(const void* base);

// Application side, for a segment that kp_shm_check found bad: removes the
// name (when it still leads to an object of this user), creates a fresh
// owner-only object under it and maps that at the same address, so ring
// views bound to the old mapping stay valid. The new segment is all zeros:
// the caller publishes the header again. Returns `header`, or null with the
// reason in `status`; the old mapping then stays as it was.
kp_shm_header* kp_shm_recreate_named(kp_shm_header* header, const char* name,
                                     kp_shm_status* status = nullptr);

// Binds `ring` to ring 0 (driver to application) or ring 1 (application to
// driver) of the segment; channels and capacity come from the header. The
// view is valid while the mapping is.
void kp_ring_init(kp_ring* ring, kp_shm_header* header, int half);

// 1 when the header is live: magic set, 1..64 channels, a power-of-two
// capacity of at most 4096 frames. Real-time safe.
int kp_is_connected(const kp_shm_header* header);
