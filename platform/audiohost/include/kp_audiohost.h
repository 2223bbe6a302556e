#pragma once
// The audio host: loads server plug-in bundles through their factories,
// publishes their devices, runs one I/O cycle per started device at its
// nominal rate, mixes every playback client of a device into one write-mix
// operation and serves every recording client with its own read-input
// operation. Clients exchange audio through their own rings (see
// kp_audiohost_client.h for the cross-process form).
//
// Threads: every call here runs on one control thread. In real-time mode
// each started device has its own I/O thread; in manual-clock mode no thread
// runs and runCycles() drives every started device on the caller's thread.

#include "aspl/AudioTypes.h"
#include "kp_transport.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace audiohost {

// ---- Types -------------------------------------------------------------------------

enum class ClientDirection { Play, Record };

struct StreamInfo {
    AudioObjectID id = 0;
    bool input = false; // false: output stream (what clients play)
    uint32_t channels = 0;
    AudioStreamBasicDescription physicalFormat{};
    AudioStreamBasicDescription virtualFormat{};
    std::vector<AudioStreamRangedDescription> physicalFormats;
    std::vector<AudioStreamRangedDescription> virtualFormats;
};

struct DeviceInfo {
    AudioObjectID id = 0; // the driver's object ID (unique per driver only)
    std::string name;
    std::string uid;
    std::string manufacturer;
    std::string modelUID;
    uint32_t inputChannels = 0;  // recording side
    uint32_t outputChannels = 0; // playback side
    double nominalRate = 0;      // Hz
    std::vector<double> availableRates;
    std::vector<StreamInfo> streams;
};

struct HostOptions {
    bool manualClock = false;
    uint32_t bufferFrames = 512; // frames per I/O cycle, at most kMaxBufferFrames
};

struct ClientStats {
    ClientDirection direction = ClientDirection::Play;
    std::string deviceUID;
    uint64_t ringUsed = 0; // frames waiting in the client's ring
    uint64_t underrun = 0; // playback frames the client did not deliver in time
    uint64_t overrun = 0;  // recorded frames the client did not take in time
};

constexpr uint32_t kMaxBufferFrames = 4096;
constexpr uint32_t kMaxClientsPerDevice = 32;
constexpr uint32_t kMaxChannels = 64;

// ---- Create and destroy ------------------------------------------------------------

class AudioHost {
  public:
    explicit AudioHost(HostOptions options = {});
    // Stops every I/O thread and removes every client. Loaded bundles stay
    // mapped until the process exits (their drivers live that long).
    ~AudioHost();
    AudioHost(const AudioHost&) = delete;
    AudioHost& operator=(const AudioHost&) = delete;

    // Where diagnostics go (one line each, no trailing newline); default
    // standard error. Control thread only.
    void setLogger(std::function<void(const std::string&)> logger);

    // ---- Drivers ---------------------------------------------------------------------

    // Loads every "*.driver" bundle of `folder` through the factory its
    // Info.plist names for the audio server plug-in type. Returns the number of
    // drivers added; every bundle that fails is logged and skipped.
    int loadPlugins(const std::string& folder);
    // Adds a driver that is already in the process (tests). False when its
    // Initialize fails.
    bool addDriver(AudioServerPlugInDriverRef driver);

    // The plug-ins folder: KP_HAL_PLUGIN_DIR when set, else the build default.
    static std::string pluginFolder();

    // ---- Devices ---------------------------------------------------------------------

    std::vector<DeviceInfo> devices() const;
    // A device by UID, else by name.
    std::optional<DeviceInfo> findDevice(const std::string& nameOrUID) const;
    // Asks the device for a new nominal rate and carries the resulting
    // configuration changes out between cycles. Returns the driver's status.
    OSStatus setNominalRate(const std::string& nameOrUID, double rate);
    // Carries out configuration changes the drivers asked for; call it
    // after anything that may have asked (the daemon calls it every turn).
    void performPendingChanges();
    // True once since the last call when a driver reported a changed property.
    bool takeChanged();

    // ---- Clients ---------------------------------------------------------------------

    // Adds a client to a device and starts the device's I/O. `ring` must have
    // the device's channel count for the direction and stay valid until
    // removeClient returns. Returns the client's ID, or -1 with `error` set.
    int addClient(const std::string& nameOrUID, ClientDirection direction, kp_ring ring, pid_t pid,
                  std::string* error);
    // Detaches the client; once this returns no cycle touches its ring.
    void removeClient(int clientID);
    std::optional<ClientStats> clientStats(int clientID) const;
    std::vector<int> clientIDs() const;

    // ---- Outside clocks ----------------------------------------------------------

    // A client served on an outside clock (a PipeWire node of the card): it
    // has no ring, and its cycles run on that clock's thread through
    // runExternalCycle. While a device has one, the host runs no I/O thread
    // of its own for it: the outside clock's cycles serve the device's ring
    // clients too (a playing client's cycle the playing rings, a recording
    // client's cycle the recording rings). Null with `error` set on failure.
    struct ExternalClient;
    ExternalClient* addExternalClient(const std::string& nameOrUID, ClientDirection direction,
                                      std::string* error);
    // Detaches the client; once this returns no cycle of it runs.
    void removeExternalClient(ExternalClient* client);
    // Real-time safe; all outside clocks of one device call it from one
    // thread. Play: `frames` interleaved frames at `data` (the device's
    // output channels) mixed with the playing rings into the device. Record:
    // the device's input for this client into `data`, then the recording
    // rings served. `hostTime` is the cycle's time on the outside clock
    // (CLOCK_MONOTONIC ns; 0 when unknown), which the driver's ring stamps
    // carry.
    static void runExternalCycle(ExternalClient* client, float* data, uint32_t frames,
                                 uint64_t hostTime);

    // ---- Manual clock ----------------------------------------------------------------

    bool manualClock() const { return options_.manualClock; }
    uint32_t bufferFrames() const { return options_.bufferFrames; }
    // Manual-clock mode only: runs `cycles` cycles of every started device.
    void runCycles(uint64_t cycles);

    struct Impl;

  private:
    HostOptions options_;
    std::unique_ptr<Impl> impl_;
};

} // namespace audiohost
