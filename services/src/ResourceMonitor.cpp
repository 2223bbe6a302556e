#include "ResourceMonitor.h"

#include <QFile>
#include <QList>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>

namespace {

class ProcSampleSource final : public ResourceSampleSource {
  public:
    double now() override {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
    }
    std::optional<QByteArray> procStat() override { return read("/proc/stat"); }
    std::optional<QByteArray> procMeminfo() override { return read("/proc/meminfo"); }
    std::optional<QByteArray> procSelfStatus() override { return read("/proc/self/status"); }
    std::optional<uint64_t> processCPUMicros() override {
        rusage usage{};
        if (getrusage(RUSAGE_SELF, &usage) != 0) {
            return std::nullopt;
        }
        const auto micros = [](const timeval& t) {
            return uint64_t(t.tv_sec) * 1000000u + uint64_t(t.tv_usec);
        };
        return micros(usage.ru_utime) + micros(usage.ru_stime);
    }
    unsigned processorCount() override {
        const long n = sysconf(_SC_NPROCESSORS_ONLN);
        return n > 0 ? unsigned(n) : 1u;
    }
    uint64_t physicalMemoryBytes() override {
        const long pages = sysconf(_SC_PHYS_PAGES);
        const long size = sysconf(_SC_PAGE_SIZE);
        return pages > 0 && size > 0 ? uint64_t(pages) * uint64_t(size) : 0;
    }

  private:
    static std::optional<QByteArray> read(const char* path) {
        QFile file(QString::fromLatin1(path));
        if (!file.open(QIODevice::ReadOnly)) {
            return std::nullopt;
        }
        return file.readAll(); // /proc files report size 0: read to the end
    }
};

struct CpuTicks {
    uint64_t user = 0, system = 0, idle = 0, nice = 0;
};

// The first "cpu " line of /proc/stat: user nice system idle iowait irq
// softirq steal. Interrupt and stolen time count as system, waiting for I/O
// as idle.
// False when the line is missing or malformed.
bool parseCpuTicks(const QByteArray& stat, CpuTicks& ticks) {
    for (const QByteArray& line : stat.split('\n')) {
        if (!line.startsWith("cpu ")) {
            continue;
        }
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() < 5) {
            return false;
        }
        uint64_t value[8] = {};
        for (qsizetype i = 1; i < fields.size() && i <= 8; ++i) {
            bool ok = false;
            value[i - 1] = fields[i].toULongLong(&ok);
            if (!ok) {
                return false;
            }
        }
        ticks = CpuTicks{value[0], value[2] + value[5] + value[6] + value[7], value[3] + value[4],
                         value[1]};
        return true;
    }
    return false;
}

// A "Name:   123 kB" field of /proc/meminfo or /proc/self/status, in bytes.
std::optional<uint64_t> parseKilobytes(const QByteArray& text, const QByteArray& name) {
    for (const QByteArray& line : text.split('\n')) {
        if (!line.startsWith(name + ':')) {
            continue;
        }
        const QList<QByteArray> fields = line.mid(name.size() + 1).simplified().split(' ');
        bool ok = false;
        const uint64_t value = fields.value(0).toULongLong(&ok);
        if (!ok) {
            return std::nullopt;
        }
        return fields.value(1) == "kB" ? value * 1024u : value;
    }
    return std::nullopt;
}

} // namespace

ResourceMonitor::ResourceMonitor() : ResourceMonitor(std::make_unique<ProcSampleSource>()) {}

ResourceMonitor::ResourceMonitor(std::unique_ptr<ResourceSampleSource> source)
    : source_(std::move(source)) {}

ResourceMonitor::~ResourceMonitor() = default;

uint64_t ResourceMonitor::taskResidentBytes() {
    const std::optional<QByteArray> status = source_->procSelfStatus();
    return status ? parseKilobytes(*status, "VmRSS").value_or(0) : 0;
}

uint64_t ResourceMonitor::taskCPUMicros() {
    return source_->processCPUMicros().value_or(0);
}

void ResourceMonitor::update() {
    const double now = source_->now();

    const std::optional<QByteArray> stat = source_->procStat();
    CpuTicks ticks;
    const bool hostSampleValid = stat && parseCpuTicks(*stat, ticks);

    const std::optional<QByteArray> meminfo = source_->procMeminfo();
    const std::optional<uint64_t> total =
        meminfo ? parseKilobytes(*meminfo, "MemTotal") : std::nullopt;
    _sysTotal = total.value_or(source_->physicalMemoryBytes());
    _sysFree = 0;
    if (meminfo) {
        // What can be handed out without swapping: the kernel's own estimate
        // when it gives one, else free plus inactive pages.
        if (const auto available = parseKilobytes(*meminfo, "MemAvailable")) {
            _sysFree = *available;
        } else if (const auto free = parseKilobytes(*meminfo, "MemFree")) {
            _sysFree = *free + parseKilobytes(*meminfo, "Inactive").value_or(0);
        }
    }

    _appMem = taskResidentBytes();
    const uint64_t cpuMicros = taskCPUMicros();

    if (_hasBaseline) {
        const double wall = now - _lastWall;
        const double cores = std::max(1u, source_->processorCount());
        // A process's CPU time never goes back; if the reading does, the
        // figure is unknown and the last one stays.
        if (cpuMicros >= _lastTaskMicros) {
            const double cpu = double(cpuMicros - _lastTaskMicros);
            _appCPU = wall > 0 ? cpu / (wall * 1e6) * 100.0 / cores : 0.0;
        }
        if (hostSampleValid) {
            // Counters that went back (wrapped, or a processor went offline
            // and took its counts along) give no figure: the last one stays
            // and the new sample becomes the baseline.
            const bool wentBack = ticks.user < _lastSysUser || ticks.system < _lastSysSystem ||
                                  ticks.idle < _lastSysIdle || ticks.nice < _lastSysNice;
            if (!wentBack) {
                const double busy = double(ticks.user - _lastSysUser) +
                                    double(ticks.system - _lastSysSystem) +
                                    double(ticks.nice - _lastSysNice);
                const double all = busy + double(ticks.idle - _lastSysIdle);
                _sysCPU = all != 0 ? busy / all * 100.0 : 0.0;
            }
        }
    } else {
        _appCPU = 0.0;
        _sysCPU = 0.0;
        _hasBaseline = true;
    }

    _lastWall = now;
    _lastTaskMicros = cpuMicros;
    if (hostSampleValid) {
        _lastSysUser = ticks.user;
        _lastSysSystem = ticks.system;
        _lastSysIdle = ticks.idle;
        _lastSysNice = ticks.nice;
    }
}
