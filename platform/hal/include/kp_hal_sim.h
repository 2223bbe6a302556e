#pragma once
// Simulated audio devices: the hardware layer's default backend. Each device
// has a name, UID, streams per direction, nominal rate, I/O buffer size,
// latency, safety offset, clock device and bit depth. In running mode each
// started device has an I/O thread cycling at its rate (off by its ppm) and
// buffer size; an input plays silence, a tone or a WAV file, an output
// discards or writes a WAV file. In manual mode tests run cycles themselves
// and inject faults.
//
// The device set is the built-in one or the JSON file named by
// setSimulatedDeviceConfigPath or KP_HAL_SIM_CONFIG; the file is watched
// and every edit that changes the set adds, removes or changes devices and
// fires the device-list listeners once. A file that cannot be read or parsed
// gives one log line and leaves the devices as they were.
//
// Configuration file:
//   { "devices": [ {
//       "uid": "mic-1", "name": "USB Microphone",     required, uid unique
//       "manufacturer": "Acme",                        optional
//       "sampleRate": 48000,                           Hz, required
//       "bufferFrames": 512,                           16..8192, default 512
//       "ppm": 3.5,                                    clock offset, default 0
//       "bitDepth": 24, "float": false,                16/24/32; default 32 float
//       "clockDevice": "other-uid",                    default: itself
//       "input":  { "channels": 2 or [2, 2],           one number per stream
//                   "latency": 32, "safetyOffset": 16, frames
//                   "signal": "silence" | "tone" | "file",
//                   "frequency": 440, "level": 0.05,   for "tone"
//                   "file": "in.wav" },                for "file"; loops
//       "output": { "channels": 2, "latency": 32, "safetyOffset": 16,
//                   "file": "out.wav" } } ] }          absent: discarded
//   Relative file names are taken from the configuration file's folder.

#include "kp_hal_backend.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kp::hal {

// ---- Types ---------------------------------------------------------------

struct SimInput {
    enum class Signal { silence, tone, file };
    Signal signal = Signal::silence;
    double frequency = 440.0; // Hz
    double level = 0.05;      // linear peak
    std::string path;         // WAV file for Signal::file
    bool operator==(const SimInput&) const = default;
};

struct SimDeviceConfig {
    DeviceDescription description;
    double ppm = 0;         // the I/O clock runs at rate × (1 + ppm / 1e6)
    SimInput input;         // what the input streams carry
    std::string outputPath; // WAV file the output streams are written to; empty: discarded
};

// The built-in set: a stereo output, a mono input playing a quiet tone and an
// 8-channel interface at 44.1 kHz whose clock runs 3 ppm fast.
std::vector<SimDeviceConfig> builtInSimulatedDevices();

// Parses a configuration text; relative file names are resolved against
// `baseDir`. On failure returns nullopt with a one-line reason in *error.
std::optional<std::vector<SimDeviceConfig>>
parseSimulatedDeviceConfig(std::string_view json, const std::string& baseDir, std::string* error);

// The application's setting for the configuration file (empty: the
// environment, then the built-in set). Reloads a running default backend.
void setSimulatedDeviceConfigPath(const std::string& path);

// Where the layer's log lines go (default: standard error). Any thread.
void setLogHandler(std::function<void(const std::string& line)> handler);

// ---- The backend -----------------------------------------------------------

class SimulatedBackend : public Backend {
  public:
    struct Options {
        bool manual = false;   // no I/O threads: cycles run through runCycle(s)
        bool watchFile = true; // poll the configuration file for edits
        int watchIntervalMs = 200;
        std::string configPath;                              // empty: the devices below
        std::optional<std::vector<SimDeviceConfig>> devices; // none: the built-in set
    };

    explicit SimulatedBackend(Options options);
    ~SimulatedBackend() override;

    void attach(Host& host) override;
    void detach() override;

    // ---- control and test calls (control threads) ----

    // The object id of the device with this UID, 0 when not listed.
    AudioObjectID deviceID(const std::string& uid) const;

    // Manual mode: one cycle with the caller's buffers (any shape, also
    // malformed ones). Runs the started IOProcs; a stopped device runs none.
    // Any thread, one cycle per device at a time.
    OSStatus runCycle(const std::string& uid, const AudioBufferList* input,
                      AudioBufferList* output);
    // Manual mode: `cycles` cycles of the device's own buffer size, input and
    // output (tone, file, WAV writing), as its I/O thread would run them.
    OSStatus runCycles(const std::string& uid, int cycles);

    // Makes reads of one property fail with `result` until cleared.
    void failPropertyRead(const std::string& uid, AudioObjectPropertySelector selector,
                          AudioObjectPropertyScope scope,
                          OSStatus result = kAudioHardwareUnspecifiedError);
    // Makes reads of one property answer these raw bytes (size queries answer
    // their length) until cleared.
    void overrideProperty(const std::string& uid, AudioObjectPropertySelector selector,
                          AudioObjectPropertyScope scope, std::vector<uint8_t> bytes);
    void clearFaults(const std::string& uid);

    // Replaces a device's streams (a layout change); fires the listeners of
    // its stream configuration and the device list.
    void setStreams(const std::string& uid, std::vector<StreamDescription> streams);
    // Adds a device (a UID already listed is replaced) or removes one; each
    // fires the device-list listeners once.
    void plug(SimDeviceConfig config);
    void unplug(const std::string& uid);

    // Reads the configuration file now (the watcher does this on edits).
    // False when it could not be read or parsed (devices unchanged).
    bool reloadConfig();

    // Running mode: the lateness of the device's most recent cycle starts
    // against its schedule, in nanoseconds, oldest first (up to 8192).
    std::vector<int64_t> cycleLateness(const std::string& uid) const;

  private:
    friend void setSimulatedDeviceConfigPath(const std::string& path);
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The default backend as the registry installs it (kp_hal_backend.h).
std::unique_ptr<Backend> makeDefaultBackend();

} // namespace kp::hal

// ---- WAV files (control threads; the writer also on an I/O thread) --------

namespace kp::hal {

struct WavData {
    uint32_t channels = 0;
    uint32_t rate = 0;          // Hz
    std::vector<float> samples; // interleaved, frames × channels
};

// Reads 16-, 24- or 32-bit integer or 32-bit float PCM (WAVE_FORMAT_PCM,
// IEEE_FLOAT or EXTENSIBLE). Nullopt with a reason in *error otherwise.
std::optional<WavData> readWavFile(const std::string& path, std::string* error);

// Writes 32-bit float WAV. The header is brought up to date after every
// block, so the file is whole whenever it is read.
class WavWriter {
  public:
    WavWriter() = default;
    ~WavWriter();
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;

    bool open(const std::string& path, uint32_t channels, uint32_t rate);
    // Appends frames × channels interleaved samples.
    void write(const float* samples, uint32_t frames);
    void close();
    bool isOpen() const { return file_ != nullptr; }

  private:
    void patchSizes();
    std::FILE* file_ = nullptr;
    uint32_t channels_ = 0;
    uint64_t frames_ = 0;
};

} // namespace kp::hal
