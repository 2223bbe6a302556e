#include "kp_shm_guard.h"

#include <atomic>
#include <csignal>
#include <cstdint>
#include <mutex>
#include <sys/mman.h>

namespace kp_guard {
namespace {

// A fixed table, so the fault handler reads it without a lock and without
// allocating. A process maps ten card segments on either side; the rest is
// room for tests and restarts that overlap.
constexpr size_t kSlots = 128;

// A slot is claimed (`used`) before it is filled; `base` is stored last with
// release and cleared first, so a reader that sees a base also sees the
// length and descriptor that belong to it.
struct Slot {
    std::atomic<bool> used{false};
    std::atomic<uintptr_t> base{0};
    std::atomic<size_t> length{0};
    std::atomic<int> fd{-1};
    std::atomic<bool> faulted{false};
};

Slot gSlots[kSlots];
struct sigaction gPrevious {};
std::once_flag gInstalled;

static_assert(std::atomic<uintptr_t>::is_always_lock_free &&
                  std::atomic<size_t>::is_always_lock_free,
              "the fault handler reads the registry lock-free");

Slot* find(const void* base) {
    const auto key = reinterpret_cast<uintptr_t>(base);
    if (key == 0) {
        return nullptr;
    }
    for (Slot& s : gSlots) {
        if (s.base.load(std::memory_order_acquire) == key) { // partner: add's release
            return &s;
        }
    }
    return nullptr;
}

// Async-signal-safe: atomics and mmap only.
bool repair(const void* address) {
    const auto at = reinterpret_cast<uintptr_t>(address);
    for (Slot& s : gSlots) {
        const uintptr_t base = s.base.load(std::memory_order_acquire);
        const size_t length = s.length.load(std::memory_order_relaxed);
        if (base == 0 || at < base || at - base >= length) {
            continue;
        }
        // Zero pages over the whole mapping: the faulting access is repeated
        // on return and now reads (or writes) plain memory. A header of zeros
        // reads as withdrawn, rings of zeros as empty.
        [[maybe_unused]] const MappingSwap swap;
        void* p = mmap(reinterpret_cast<void*>(base), length, PROT_READ | PROT_WRITE,
                       MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) {
            return false;
        }
        s.faulted.store(true, std::memory_order_release); // partner: faulted()'s acquire
        return true;
    }
    return false;
}

// Whatever was installed before us gets the faults that are not ours.
void chain(int signal, siginfo_t* info, void* context) {
    if (gPrevious.sa_flags & SA_SIGINFO) {
        if (gPrevious.sa_sigaction) {
            gPrevious.sa_sigaction(signal, info, context);
            return;
        }
    } else if (gPrevious.sa_handler != SIG_DFL && gPrevious.sa_handler != SIG_IGN) {
        gPrevious.sa_handler(signal);
        return;
    }
    // The default action, as if we had never been here: the signal stays
    // blocked until this handler returns, then ends the process.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigaction(signal, &dfl, nullptr);
    raise(signal);
}

void onBusError(int signal, siginfo_t* info, void* context) {
    if (info && info->si_code > 0 && repair(info->si_addr)) {
        return;
    }
    chain(signal, info, context);
}

void install() {
    struct sigaction sa {};
    sa.sa_sigaction = onBusError;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGBUS, &sa, &gPrevious);
}

} // namespace

bool add(void* base, size_t length, int fd) {
    std::call_once(gInstalled, install);
    for (Slot& s : gSlots) {
        bool expected = false;
        if (!s.used.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
            continue;
        }
        s.length.store(length, std::memory_order_relaxed);
        s.fd.store(fd, std::memory_order_relaxed);
        s.faulted.store(false, std::memory_order_relaxed);
        s.base.store(reinterpret_cast<uintptr_t>(base), std::memory_order_release);
        return true;
    }
    return false;
}

int remove(const void* base) {
    Slot* s = find(base);
    if (!s) {
        return -1;
    }
    s->base.store(0, std::memory_order_release);
    const int old = s->fd.exchange(-1, std::memory_order_relaxed);
    s->used.store(false, std::memory_order_release); // partner: add's claim
    return old;
}

int fd(const void* base) {
    const Slot* s = find(base);
    return s ? s->fd.load(std::memory_order_relaxed) : -1;
}

bool faulted(const void* base) {
    const Slot* s = find(base);
    return s && s->faulted.load(std::memory_order_acquire); // partner: repair's release
}

void clearFault(const void* base) {
    if (Slot* s = find(base)) {
        s->faulted.store(false, std::memory_order_release);
    }
}

int replace(const void* base, int fd) {
    Slot* s = find(base);
    return s ? s->fd.exchange(fd, std::memory_order_relaxed) : -1;
}

} // namespace kp_guard
