#pragma once
// Application tap: a process that plays audio publishes what it plays in a
// per-process shared-memory ring, with a small registry entry that names the
// application. The screen-capture provider lists the live entries as
// capturable applications and reads their rings.
//
// Registry: one file per process, "$XDG_RUNTIME_DIR/zorvane-kelpaminter-apptap/
// <pid>" (falls back to /tmp/zorvane-kelpaminter-apptap-<uid> without
// XDG_RUNTIME_DIR), holding the segment name. Segment: "/zorvane_kelpaminter_
// tap_<pid>" ("/<prefix>_zorvane_kelpaminter_tap_<pid>" when the environment
// sets KP_TEST_SHM_PREFIX), created owner-only, laid out as kp_apptap_header
// followed by the ring's data. The writer is the ring's producer, the one
// reader its consumer.
//
// Standard library and POSIX only.

#include "kp_transport.h"

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// ---- Types -----------------------------------------------------------------

constexpr uint32_t kp_apptap_magic = 0x4B504154; // 'KPAT'
constexpr uint32_t kp_apptap_capacity = 16384;   // frames
constexpr uint32_t kp_apptap_max_channels = 8;
constexpr size_t kp_apptap_text_size = 128; // bytes of each text field, NUL included

struct kp_apptap_header {
    uint32_t magic; // kp_apptap_magic once the header is filled; stored last
    uint32_t rate;  // Hz of what the writer plays
    uint32_t channels;
    uint32_t capacity; // frames
    int32_t pid;
    uint32_t reserved[3];
    uint64_t positions[2]; // ring write and read positions
    char bundle_id[kp_apptap_text_size];
    char name[kp_apptap_text_size];
    // capacity x channels floats follow at kp_apptap_data_offset.
};

constexpr size_t kp_apptap_data_offset = 512;
static_assert(sizeof(kp_apptap_header) <= kp_apptap_data_offset);

struct kp_apptap_writer;
struct kp_apptap_reader;

// One registry entry as listed.
struct kp_apptap_entry {
    int32_t pid;
    uint32_t rate;
    uint32_t channels;
    char bundle_id[kp_apptap_text_size];
    char name[kp_apptap_text_size];
};

// ---- Writer (the playing process) --------------------------------------------

// Creates this process's segment and registry entry. Bundle identifier and
// name must be non-empty and shorter than kp_apptap_text_size; 1..8
// channels; a rate above 0. Null on bad arguments or failure. Not real-time
// safe.
kp_apptap_writer* kp_apptap_writer_open(const char* bundle_id, const char* name, uint32_t rate,
                                        uint32_t channels);

// Publishes `frames` interleaved frames of the writer's channel count; frames
// that do not fit are dropped (a tap never holds the player up). Returns the
// frames written. Real-time safe; call from one thread.
uint32_t kp_apptap_write(kp_apptap_writer* writer, const float* frames_in, uint32_t frames);

// Removes the registry entry and the segment and frees the writer. Nothing
// for null. Not real-time safe.
void kp_apptap_writer_close(kp_apptap_writer* writer);

// ---- Reader (the capture provider) --------------------------------------------

// Fills up to `max` entries of live taps (the process exists and its segment
// is valid), in ascending process order; removes stale entries it finds.
// Returns the number filled. Not real-time safe.
size_t kp_apptap_list(kp_apptap_entry* out, size_t max);

// Maps the tap of process `pid` and becomes its consumer, starting at what
// the writer publishes next. Null when there is no valid tap.
kp_apptap_reader* kp_apptap_reader_open(int32_t pid);

// The ring of the reader (channels and capacity from the header) and the
// writer's rate. Valid until kp_apptap_reader_close.
kp_ring* kp_apptap_reader_ring(kp_apptap_reader* reader);
uint32_t kp_apptap_reader_rate(const kp_apptap_reader* reader);

// True while the writing process still exists and its segment is valid.
bool kp_apptap_reader_alive(const kp_apptap_reader* reader);

void kp_apptap_reader_close(kp_apptap_reader* reader);

// The registry folder as described above, into `buf`; false when it does
// not fit.
bool kp_apptap_registry_dir(char* buf, size_t size);
