#include "kp_transport.h"

#include <atomic>
#include <cstring>

// Positions live in plain memory that may be shared with another process, so
// they are accessed through atomic_ref in place. That is only sound when the
// access is lock-free: a lock would live in one process's memory only.
static_assert(std::atomic_ref<uint64_t>::is_always_lock_free, "64-bit positions must be lock-free");
static_assert(std::atomic_ref<uint32_t>::is_always_lock_free,
              "32-bit header words must be lock-free");

namespace {

constexpr int kWrite = 0;
constexpr int kRead = 1;

uint64_t load_relaxed(uint64_t* p) {
    return std::atomic_ref<uint64_t>(*p).load(std::memory_order_relaxed);
}

uint64_t load_acquire(const uint64_t* p) {
    return std::atomic_ref<uint64_t>(*const_cast<uint64_t*>(p)).load(std::memory_order_acquire);
}

// Copies `frames` frames between the ring starting at position `pos` and a
// linear block, in at most two runs (before and after the wrap).
void copy_into_ring(const kp_ring* ring, uint64_t pos, const float* src, uint32_t frames) {
    const uint32_t mask = ring->capacity - 1;
    const uint32_t start = static_cast<uint32_t>(pos & mask);
    const uint32_t first = frames < ring->capacity - start ? frames : ring->capacity - start;
    const size_t ch = ring->channels;
    std::memcpy(ring->data + start * ch, src, first * ch * sizeof(float));
    std::memcpy(ring->data, src + first * ch, (frames - first) * ch * sizeof(float));
}

void copy_from_ring(const kp_ring* ring, uint64_t pos, float* dst, uint32_t frames) {
    const uint32_t mask = ring->capacity - 1;
    const uint32_t start = static_cast<uint32_t>(pos & mask);
    const uint32_t first = frames < ring->capacity - start ? frames : ring->capacity - start;
    const size_t ch = ring->channels;
    std::memcpy(dst, ring->data + start * ch, first * ch * sizeof(float));
    std::memcpy(dst + first * ch, ring->data, (frames - first) * ch * sizeof(float));
}

} // namespace

uint32_t kp_ring_produce(kp_ring* ring, const float* src, uint32_t frames, uint64_t* overrun) {
    uint64_t* pos = ring->positions;
    uint64_t w = load_relaxed(&pos[kWrite]);
    const uint64_t r =
        load_acquire(&pos[kRead]); // partner: consumer's release of the read position
    if (w - r > ring->capacity) {
        // The positions were reset under us (a segment re-zeroed while we were
        // storing). Re-sync our own position to the reader's: the ring is empty.
        w = r;
    }
    const uint64_t used = w - r;
    const uint64_t free_frames = used < ring->capacity ? ring->capacity - used : 0;
    const uint32_t k = frames < free_frames ? frames : static_cast<uint32_t>(free_frames);
    if (k < frames && overrun) {
        *overrun += frames - k;
    }
    if (k > 0) {
        copy_into_ring(ring, w, src, k);
    }
    kp_store_u64(&pos[kWrite], w + k); // partner: consumer's acquire of the write position
    return k;
}

uint32_t kp_ring_consume(kp_ring* ring, float* dst, uint32_t frames, uint64_t* underrun) {
    uint64_t* pos = ring->positions;
    uint64_t r = load_relaxed(&pos[kRead]);
    const uint64_t w =
        load_acquire(&pos[kWrite]); // partner: producer's release of the write position
    if (w - r > ring->capacity) {
        // Broken invariant (positions reset under us): what lies between them
        // is not audio. Re-sync our own position to the writer's and go on.
        r = w;
    }
    const uint64_t waiting = w - r;
    const uint32_t k = frames < waiting ? frames : static_cast<uint32_t>(waiting);
    if (k > 0) {
        copy_from_ring(ring, r, dst, k);
    }
    if (k < frames) {
        std::memset(dst + static_cast<size_t>(k) * ring->channels, 0,
                    static_cast<size_t>(frames - k) * ring->channels * sizeof(float));
        if (underrun) {
            *underrun += frames - k;
        }
    }
    kp_store_u64(&pos[kRead], r + k); // partner: producer's acquire of the read position
    return k;
}

uint64_t kp_ring_used(const kp_ring* ring) {
    const uint64_t r =
        std::atomic_ref<uint64_t>(ring->positions[kRead]).load(std::memory_order_relaxed);
    const uint64_t w = load_acquire(&ring->positions[kWrite]);
    return w - r;
}

uint64_t kp_ring_avail(const kp_ring* ring) {
    const uint64_t w =
        std::atomic_ref<uint64_t>(ring->positions[kWrite]).load(std::memory_order_relaxed);
    const uint64_t r = load_acquire(&ring->positions[kRead]);
    const uint64_t used = w - r;
    return used < ring->capacity ? ring->capacity - used : 0;
}

namespace {

// A stamp packs the time in microseconds (40 bits, wrapping after 12 days)
// with the low 24 bits of the position it belongs to, so that one atomic
// word keeps the two together. Zero is "no stamp".
constexpr int kStampPositionBits = 24;
constexpr uint64_t kStampPositionMask = (1ull << kStampPositionBits) - 1;
constexpr uint64_t kStampTimeMask = (1ull << 40) - 1;

void stamp(kp_ring* ring, int side, uint64_t time_ns) {
    if (!ring->stamps) {
        return;
    }
    if (time_ns == 0) {
        kp_store_u64(&ring->stamps[side], 0); // a move at an unknown time
        return;
    }
    const uint64_t position = load_relaxed(&ring->positions[side]); // our own position
    const uint64_t word = (((time_ns / 1000) & kStampTimeMask) << kStampPositionBits) |
                          (position & kStampPositionMask);
    kp_store_u64(&ring->stamps[side], word ? word : 1);
}

// Sign-extends the low `bits` bits of a difference.
int64_t wrapped(uint64_t difference, int bits) {
    const int shift = 64 - bits;
    return static_cast<int64_t>(difference << shift) >> shift;
}

double lead(const kp_ring* ring, int side, uint64_t position, uint64_t now_ns, uint32_t rate,
            uint32_t limit) {
    if (!ring->stamps || now_ns == 0 || rate == 0) {
        return 0.0;
    }
    const uint64_t word = load_acquire(&ring->stamps[side]);
    if (word == 0) {
        return 0.0;
    }
    // The stamp may belong to a move before or after `position`.
    const int64_t moved = wrapped((word & kStampPositionMask) - position, kStampPositionBits);
    const int64_t elapsed_us = wrapped((now_ns / 1000) - (word >> kStampPositionBits), 40);
    const double frames =
        static_cast<double>(moved) + static_cast<double>(elapsed_us) * 1e-6 * rate;
    const double bound = static_cast<double>(limit);
    return frames < -bound ? -bound : (frames > bound ? bound : frames);
}

} // namespace

void kp_ring_stamp_write(kp_ring* ring, uint64_t time_ns) {
    stamp(ring, kWrite, time_ns);
}

void kp_ring_stamp_read(kp_ring* ring, uint64_t time_ns) {
    stamp(ring, kRead, time_ns);
}

double kp_ring_writer_lead(const kp_ring* ring, uint64_t position, uint64_t now_ns, uint32_t rate,
                           uint32_t limit) {
    return lead(ring, kWrite, position, now_ns, rate, limit);
}

double kp_ring_reader_lead(const kp_ring* ring, uint64_t position, uint64_t now_ns, uint32_t rate,
                           uint32_t limit) {
    return lead(ring, kRead, position, now_ns, rate, limit);
}

uint64_t kp_load_u64(const uint64_t* p) {
    return load_acquire(p);
}

void kp_store_u64(uint64_t* p, uint64_t value) {
    std::atomic_ref<uint64_t>(*p).store(value, std::memory_order_release);
}

uint32_t kp_load_u32(const uint32_t* p) {
    return std::atomic_ref<uint32_t>(*const_cast<uint32_t*>(p)).load(std::memory_order_acquire);
}

void kp_store_u32(uint32_t* p, uint32_t value) {
    std::atomic_ref<uint32_t>(*p).store(value, std::memory_order_release);
}
