#pragma once
// The registry of this process's segment mappings and the SIGBUS handler
// that keeps a truncated segment from killing the process. Internal to the
// transport.

#include <cstddef>

#if defined(__SANITIZE_THREAD__)
extern "C" void AnnotateIgnoreWritesBegin(const char* file, int line);
extern "C" void AnnotateIgnoreWritesEnd(const char* file, int line);
#endif

namespace kp_guard {

// Held around an mmap that replaces a segment mapping which another thread
// may be reading and writing: the kernel swaps the pages in one step, and
// that thread then sees the new content as if a peer process had written
// it. The thread sanitizer would take the swap for a plain racing write.
struct MappingSwap {
#if defined(__SANITIZE_THREAD__)
    MappingSwap() {
        AnnotateIgnoreWritesBegin(__FILE__, __LINE__);
    }
    ~MappingSwap() {
        AnnotateIgnoreWritesEnd(__FILE__, __LINE__);
    }
#endif
};

// Registers a mapping of `length` bytes at `base` whose object is open as
// `fd` (the registry keeps the descriptor until remove). Installs the
// handler on first use. False when the registry is full.
bool add(void* base, size_t length, int fd);

// Forgets the mapping at `base`; returns its descriptor (the caller closes
// it), or -1 when `base` is not registered. Call before unmapping.
int remove(const void* base);

// The descriptor of the mapping at `base`, or -1.
int fd(const void* base);

// True when a fault replaced the mapping at `base` with zero pages.
// Lock-free, no system call.
bool faulted(const void* base);

// Clears the fault mark of the mapping at `base`. A caller that swaps the
// mapping clears it before the swap: a fault still being handled on another
// thread may zero the new pages too, and must then leave its mark.
void clearFault(const void* base);

// Replaces the descriptor of the mapping at `base` with `fd`; returns the
// old descriptor (the caller closes it), or -1.
int replace(const void* base, int fd);

} // namespace kp_guard
