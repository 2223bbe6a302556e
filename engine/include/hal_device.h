#pragma once
// Device I/O: one open audio device with a ring carrying its input towards
// the engine (source ring) and one carrying the engine's output towards it
// (sink ring). Its IOProc (hal_io_proc) runs on the device's I/O thread from
// open to close; on the master device it also runs one engine tick per cycle,
// between the input and output halves.
//
// Threads: open, close, hal_device_set_master and the reset run on the
// controller's thread, one call at a time per handle; the getters may run on
// any thread. Every call accepts null and answers it with 0, null or nothing.

#include "kp_hal.h"
#include "kp_transport.h"

#include <cstdint>

// ---- Types ---------------------------------------------------------------

struct HalDevice; // opaque
struct Engine;

constexpr int hal_device_name_size = 128;     // bytes, NUL included
constexpr int hal_device_max_capacity = 4096; // frames

// ---- Open and close (controller thread; not real-time safe) ----------------

// Opens device `device` with rings of `capacity` frames (a power of two, at
// most 4096; anything else fails). Reads its name ("Device-<id>" when
// unreadable), channel counts per direction and nominal rate (0 when
// unreadable), lowers an I/O buffer larger than the capacity to capacity / 2,
// then installs and starts the IOProc. Null when the capacity is refused,
// memory runs out or the IOProc cannot be created or started. The handle owns
// its rings; free it with hal_device_close.
HalDevice* hal_device_open(AudioObjectID device, int32_t capacity);

// Stops the IOProc (a cycle in progress finishes first), removes it and frees
// the rings and the handle. Unlink the master and stop the engine from using
// the rings before. Null allowed.
void hal_device_close(HalDevice* dev);

// ---- The IOProc (device I/O thread) ------------------------------------------

// Per cycle: the device input is interleaved into the source ring (dropped,
// uncounted, when the input streams no longer sum to the input channel
// count), the linked engine ticks once over the cycle's frames, and the sink
// ring is de-interleaved into the device output (silence when the output
// layout changed). Frames per cycle: those of the first input buffer with
// data (else the first output buffer), capped at the capacity; output frames
// beyond the cap are zeroed. Each buffer is read and written only within its
// own mDataByteSize; buffers without data are skipped. A ring shortfall is
// zero-filled and counted as sink underrun, a full source ring counts source
// overrun. Real-time safe: no allocation, locks, logging or system calls.
// `client` is the HalDevice.
OSStatus hal_io_proc(AudioObjectID device, const AudioTimeStamp* now, const AudioBufferList* input,
                     const AudioTimeStamp* input_time, AudioBufferList* output,
                     const AudioTimeStamp* output_time, void* client);

// ---- Getters (any thread) -------------------------------------------------------

// The stored name; owned by the handle, valid until hal_device_close.
const char* hal_device_name(const HalDevice* dev);
AudioObjectID hal_device_id(const HalDevice* dev);

// The source ring (null without input channels). Owned by the handle, valid
// until hal_device_close. The IOProc fills it only from the first call of
// this getter on, so that the engine's first read finds recent audio rather
// than a ring that filled while nothing read it: ask for the ring when
// handing it to the engine.
kp_ring* hal_device_source_ring(HalDevice* dev);
// The sink ring (null without output channels); owned as above.
kp_ring* hal_device_sink_ring(HalDevice* dev);

uint32_t hal_device_channels_in(const HalDevice* dev);
uint32_t hal_device_channels_out(const HalDevice* dev);
uint32_t hal_device_sample_rate(const HalDevice* dev);   // Hz, read at open
uint32_t hal_device_io_frames(const HalDevice* dev);     // frames of the last cycle that had any
int32_t hal_device_is_master(const HalDevice* dev);      // 1 while an engine is linked
uint64_t hal_device_io_count(const HalDevice* dev);      // IOProc calls
uint64_t hal_device_src_overrun(const HalDevice* dev);   // input frames dropped, ring full
uint64_t hal_device_sink_underrun(const HalDevice* dev); // output frames zero-filled

// ---- Control (controller thread) ------------------------------------------------

// Zeroes the overrun and underrun counters. Null allowed.
void hal_device_reset_diagnostics(HalDevice* dev);

// Links `engine` (ticked by this device's IOProc from its next cycle) or, for
// null, unlinks. After an unlink one cycle already in progress may still tick
// the old engine: close the device, or let a cycle pass, before destroying it.
// Null handle allowed.
void hal_device_set_master(HalDevice* dev, Engine* engine);
