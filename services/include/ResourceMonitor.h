#pragma once
// CPU and memory figures for the status line: the application's CPU share
// and resident memory, the whole system's CPU use, and the system's free and
// total memory. CPU figures are rates between two consecutive update() calls;
// the first call only sets the baseline. Main thread (the status timer).

#include <QByteArray>

#include <cstdint>
#include <memory>
#include <optional>

// Where the samples come from: the real /proc, getrusage and clocks, or
// recorded samples in tests.
class ResourceSampleSource {
  public:
    virtual ~ResourceSampleSource() = default;
    // Monotonic time, seconds.
    virtual double now() = 0;
    // The contents of /proc/stat, /proc/meminfo and /proc/self/status;
    // nullopt when unreadable.
    virtual std::optional<QByteArray> procStat() = 0;
    virtual std::optional<QByteArray> procMeminfo() = 0;
    virtual std::optional<QByteArray> procSelfStatus() = 0;
    // The process's user plus system CPU time, µs; nullopt when unknown.
    virtual std::optional<uint64_t> processCPUMicros() = 0;
    // Online processors, at least 1.
    virtual unsigned processorCount() = 0;
    // Physical memory, bytes, for when /proc/meminfo has no total.
    virtual uint64_t physicalMemoryBytes() = 0;
};

class ResourceMonitor {
  public:
    // Samples the running system.
    ResourceMonitor();
    explicit ResourceMonitor(std::unique_ptr<ResourceSampleSource> source);
    ~ResourceMonitor();

    // Takes a sample.
    void update();

    // The values of the last update (all 0 before the first).
    // Application CPU as a share of all processors (100 = every core busy).
    double appCPUPercent() const { return _appCPU; }
    uint64_t appMemoryBytes() const { return _appMem; }
    double systemCPUPercent() const { return _sysCPU; }
    uint64_t systemFreeBytes() const { return _sysFree; }
    uint64_t systemTotalBytes() const { return _sysTotal; }

  private:
    // The process's resident memory, bytes (0 when unknown).
    uint64_t taskResidentBytes();
    // The process's user plus system CPU time, µs (0 when unknown).
    uint64_t taskCPUMicros();

    std::unique_ptr<ResourceSampleSource> source_;
    bool _hasBaseline = false;
    double _lastWall = 0.0;
    uint64_t _lastTaskMicros = 0;
    uint64_t _lastSysUser = 0;
    uint64_t _lastSysSystem = 0;
    uint64_t _lastSysIdle = 0;
    uint64_t _lastSysNice = 0;
    double _appCPU = 0.0;
    uint64_t _appMem = 0;
    double _sysCPU = 0.0;
    uint64_t _sysFree = 0;
    uint64_t _sysTotal = 0;
};
