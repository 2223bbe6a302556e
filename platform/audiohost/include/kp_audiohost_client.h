#pragma once
// The client side of the audio host daemon: its socket, its line protocol
// and the per-client shared-memory rings. Used by the play and record tools
// and by the hardware layer's backend. Not real-time code except where a
// call says so.
//
// Protocol: one request line, answered by zero or more data lines and a
// final line "OK ..." or "ERR <reason>". Arguments are percent-encoded.
//   LIST                 DEVICE lines (see FormatDevice), then "OK <count>"
//   SETRATE <dev> <hz>   "OK"
//   PLAY <dev>           "OK <channels> <rate> <capacity>", with the client's
//   RECORD <dev>         ring (a sealed memory file) attached to the answer as
//                        a descriptor; the connection then carries the client
//                        until it closes
//   CLIENTS              CLIENT lines, then "OK <count>"
//   CYCLES <n>           manual-clock mode only: runs n cycles
//   RELOAD               "OK", then the host restarts and reloads its plug-ins
//   WATCH                "OK", then a "CHANGED" line after each device change

#include "kp_audiohost.h"
#include "kp_transport.h"

#include <optional>
#include <string>
#include <vector>

namespace audiohost {

// ---- Names and encoding ----------------------------------------------------------------

// $XDG_RUNTIME_DIR/zorvane-audiohost.sock, or empty when the variable is unset.
std::string HostSocketPath();

std::string PercentEncode(const std::string& text);
// Nothing when the text holds a malformed escape.
std::optional<std::string> PercentDecode(const std::string& text);
// Splits a line at single spaces.
std::vector<std::string> SplitWords(const std::string& line);

// One device as a DEVICE line and back.
std::string FormatDevice(const DeviceInfo& device);
std::optional<DeviceInfo> ParseDevice(const std::string& line);

// ---- Client segments -----------------------------------------------------------------

// A client's ring in its own memory file: a 4096-byte header (magic,
// channels, capacity, rate; positions at byte 64) followed by the frames.
// The host makes the file and seals it against shrinking and growing before
// it hands it over, so neither side can pull the memory out from under the
// other; it has no name, so nothing is left behind when either side dies.
struct ClientSegmentHeader {
    uint32_t magic; // kClientSegmentMagic
    uint32_t channels;
    uint32_t capacity; // frames, a power of two
    uint32_t rate;     // Hz, the device's rate when the client started
};
constexpr uint32_t kClientSegmentMagic = 0x4B504843; // 'KPHC'
constexpr uint32_t kClientRingFrames = 16384;
size_t ClientSegmentSize(uint32_t channels, uint32_t capacity);

// A mapped client segment; unmaps on destruction.
class ClientSegment {
  public:
    // Host side: a new sealed memory file with the header written, mapped.
    static std::unique_ptr<ClientSegment> Create(uint32_t channels, uint32_t capacity,
                                                 uint32_t rate);
    // Client side: maps the memory file the host handed over and takes the
    // descriptor (closed in every case). Null unless the file is sealed
    // against shrinking and growing, holds a valid header and is large
    // enough for the ring it describes.
    static std::unique_ptr<ClientSegment> Adopt(int fd);
    ~ClientSegment();
    ClientSegment(const ClientSegment&) = delete;
    ClientSegment& operator=(const ClientSegment&) = delete;

    // Host side: the memory file's descriptor until closeFile (-1 after).
    int file() const { return fd_; }
    void closeFile();
    // The ring over the segment; valid while this object lives.
    kp_ring ring() const { return ring_; }
    uint32_t channels() const { return ring_.channels; }
    uint32_t rate() const { return header_->rate; }

  private:
    ClientSegment() = default;
    // Maps the whole segment (size_ bytes) from `fd` and lays the ring over
    // it; false when the mapping fails.
    bool map(int fd, uint32_t channels, uint32_t capacity);
    int fd_ = -1;
    void* base_ = nullptr;
    size_t size_ = 0;
    ClientSegmentHeader* header_ = nullptr;
    kp_ring ring_{};
};

// ---- Connection ----------------------------------------------------------------------

// One connection to the daemon.
class HostConnection {
  public:
    // Connects to `path` (default HostSocketPath()); null with `error` set.
    static std::unique_ptr<HostConnection> Connect(std::string* error,
                                                   const std::string& path = {});
    ~HostConnection();
    HostConnection(const HostConnection&) = delete;
    HostConnection& operator=(const HostConnection&) = delete;

    // Sends one request and collects the data lines; returns the final line
    // ("OK ..." or "ERR ..."), or nothing when the connection broke or no
    // answer came within `timeoutMs`.
    std::optional<std::string> Request(const std::string& line, std::vector<std::string>* data,
                                       int timeoutMs = 10000);
    // Reads one line within `timeoutMs`; nothing on time-out or a broken link.
    std::optional<std::string> ReadLine(int timeoutMs);
    // True when the daemon closed the connection (does not block).
    bool Closed();
    int fd() const { return fd_; }
    // The oldest descriptor that came with the lines read so far (the
    // caller owns it), or -1. Descriptors never taken are closed with the
    // connection.
    int TakeDescriptor();

  private:
    explicit HostConnection(int fd) : fd_(fd) {}
    // One receive (blocking unless `flags` says otherwise) into the buffer,
    // keeping any descriptors that came along. What recv returns.
    ssize_t Receive(int flags);
    int fd_;
    std::string buffer_;
    std::vector<int> descriptors_;
    bool closed_ = false;
};

// Convenience for tools and backends.
std::optional<std::vector<DeviceInfo>> ListDevices(HostConnection& connection, std::string* error);

// A client stream: a connection that played or recorded on a device, with
// its mapped segment. Closing it (destruction) ends the client.
struct ClientStream {
    std::unique_ptr<HostConnection> connection;
    std::unique_ptr<ClientSegment> segment;
};
std::optional<ClientStream> OpenClientStream(const std::string& device, ClientDirection direction,
                                             std::string* error, const std::string& path = {});

} // namespace audiohost
