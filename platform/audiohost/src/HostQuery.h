#pragma once
// What the hardware-layer backend asks of the daemon, in plain types (the
// backend's file cannot see the plug-in kit's platform types).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace audiohost::query {

struct Stream {
    bool input = false;
    uint32_t channels = 0;
    double rate = 0;
    uint32_t formatID = 0;
    uint32_t formatFlags = 0;
    uint32_t bits = 0;
};

struct Device {
    std::string uid, name, manufacturer;
    double nominalRate = 0;
    std::vector<Stream> streams;
    bool operator==(const Device&) const = default;
};
inline bool operator==(const Stream& a, const Stream& b) {
    return a.input == b.input && a.channels == b.channels && a.rate == b.rate &&
           a.formatID == b.formatID && a.formatFlags == b.formatFlags && a.bits == b.bits;
}

std::string DefaultSocketPath();

// A watching connection: the device list, then a notice after each change.
class Watch {
  public:
    static std::unique_ptr<Watch> Connect(const std::string& path);
    ~Watch();
    std::optional<std::vector<Device>> list();
    enum class Event { Changed, Quiet, Closed };
    Event wait(int timeoutMs);

  private:
    struct Impl;
    explicit Watch(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Asks the daemon to set a device's nominal rate; the daemon's error text on
// failure, "" when no daemon answered, nothing on success.
std::optional<std::string> SetRate(const std::string& path, const std::string& uid, double rate);

} // namespace audiohost::query
