// Per-application capture through a private PipeWire:
// - latency from a program's stream to the capture source: a player hands
//   clicks to its stream and notes when; the time until each click is in the
//   capture ring the engine reads;
// - CPU for capturing four programs at once: this process (provider,
//   capture queue, ring reading) and the daemon, against the same four
//   players without capture.
#include "AppCaptureController.h"
#include "PrivatePipeWire.h"
#include "QtTestSupport.h"
#include "UserDefaults.h"
#include "kp_pipewire_provider.h"

#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <sys/resource.h>

namespace {

// pipeWire makes its sink under this name and the players of both benchmarks target it, so the one
// string has to serve all of them.
constexpr const char* kSink = "kp-bench-speakers";

// Starts the private PipeWire on the first call and hands the same instance to later ones; the
// function-local statics run the set-up once per process. On failure the caller gets nullptr and a
// text in `whyNot`, and skips its benchmark.
PrivatePipeWire* pipeWire(std::string* whyNot) {
    static std::string reason;
    static PrivatePipeWire* pw = [] {
        testApplication();
        // Releasing the pointer keeps the object for the rest of the process, so that both
        // benchmarks can use it.
        PrivatePipeWire* started = PrivatePipeWire::start(&reason).release();
        if (started) {
            started->exportEnvironment();
            if (started->createNullNode(kSink, "Bench Speakers", "Audio/Sink") == 0) {
                reason = "the stand-in sink cannot be made";
            }
        }
        return started;
    }();
    *whyNot = reason;
    // The reason decides, not the pointer: when the sink could not be made `pw` is still set, yet
    // a benchmark without its target must not run.
    return reason.empty() ? pw : nullptr;
}

// CLOCK_MONOTONIC is common to all processes of the machine and the click player stamps with it
// too, so times from both sides can be subtracted.
uint64_t nowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

// RUSAGE_SELF sums user and system time over all threads of this process but leaves out its
// children, so the daemon has to be counted by childCpuSeconds.
double processCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

// The CPU seconds of this process's child named `name` (the daemon).
double childCpuSeconds(const std::string& name) {
    DIR* proc = opendir("/proc");
    double total = 0;
    while (dirent* e = proc ? readdir(proc) : nullptr) {
        std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
        std::string stat;
        // The parentheses make the name match exactly: "(pipewire)" is not found in
        // "(pipewire-pulse)". Entries of /proc without a readable stat file fail in getline and
        // are skipped here as well.
        if (!std::getline(in, stat) || stat.find("(" + name + ")") == std::string::npos) {
            continue;
        }
        // A process name may itself contain spaces or parentheses, so parsing starts two
        // characters after the last ')', at the state field.
        std::istringstream fields(stat.substr(stat.rfind(')') + 2));
        std::string f[13];
        long parent = 0;
        unsigned long long user = 0, system = 0;
        fields >> f[0] >> parent;
        // Nine fields after the parent id are read and dropped, which leaves the stream at the
        // user and system times, both in clock ticks.
        for (int i = 0; i < 9; ++i) {
            fields >> f[i];
        }
        fields >> user >> system;
        if (parent == getpid()) {
            // At 100 ticks per second, 150 user and 50 system ticks add 2.0 seconds.
            total += double(user + system) / double(sysconf(_SC_CLK_TCK));
        }
    }
    if (proc) {
        closedir(proc);
    }
    return total;
}

// The times at which the click player handed its clicks to its stream.
std::vector<uint64_t> handedClicks(const std::string& path) {
    std::ifstream in(path);
    std::vector<uint64_t> times;
    for (uint64_t t; in >> t;) {
        times.push_back(t);
    }
    return times;
}

// One capture session: building it starts a controller for the given ids, destroying it stops the
// controller. `dir` is declared before `controller` and so is destroyed after it, which keeps the
// settings directory in place until this reference is gone.
struct Capture {
    QTemporaryDir dir;
    std::shared_ptr<AppCaptureController> controller;

    explicit Capture(const QStringList& bundleIds) {
        controller = std::make_shared<AppCaptureController>(
            std::make_shared<UserDefaults>(dir.filePath(QStringLiteral("defaults.json"))),
            std::make_shared<sc::PipeWireCaptureProvider>());
        controller->setEnabledBundleIds(bundleIds);
        controller->start();
    }
    ~Capture() { controller->stop(); }

    bool waitForSources(size_t n) {
        return pumpUntil([&] { return controller->currentSources().size() == n; }, 30.0);
    }
    // Reads every source's ring empty; true when a sample of source `index`
    // exceeded 0.5.
    bool drain(size_t index = 0) {
        bool click = false;
        const std::vector<AppCaptureSource> sources = controller->currentSources();
        for (size_t s = 0; s < sources.size(); ++s) {
            // Room for 256 frames of two channels; the rings read here must not have more channels
            // than that.
            float block[256 * 2];
            while (const uint32_t n = kp_ring_consume(sources[s].ring, block, 256, nullptr)) {
                // Once a click is found the search is skipped, but consuming goes on until the
                // ring returns 0, so no old samples wait for the next call.
                click = click || (s == index && std::any_of(block, block + n * 2,
                                                            [](float v) { return v > 0.5f; }));
            }
        }
        return click;
    }
};

void BM_LatencyFromProgramStreamToCaptureSource(benchmark::State& state) {
    std::string whyNot;
    PrivatePipeWire* pw = pipeWire(&whyNot);
    if (!pw) {
        state.SkipWithError(("PipeWire cannot start here: " + whyNot).c_str());
        return;
    }
    const std::string clicks = pw->dir() + "/clicks.txt";
    // The player's times are read back from `clicks` while it runs. It is declared before
    // `capture`, so the controller stops before the player goes away.
    ChildProcess player({KP_PW_CLICK_PLAYER, "com.example.clicks", kSink}, pw->env(), clicks);
    Capture capture({QStringLiteral("com.example.clicks")});
    if (!capture.waitForSources(1)) {
        state.SkipWithError("the player was never captured");
        return;
    }
    pumpFor(1.0);
    // Throws away what was captured during start-up, so that the first iteration does not find an
    // old click.
    capture.drain();
    std::vector<double> latencies;
    for (auto _ : state) {
        const size_t before = handedClicks(clicks).size();
        uint64_t seen = 0;
        pumpUntil(
            [&] {
                if (capture.drain()) {
                    // Taken after a drain has found the click, so the latency includes the wait
                    // until that drain came round.
                    seen = nowNs();
                }
                return seen != 0;
            },
            5.0);
        const std::vector<uint64_t> handed = handedClicks(clicks);
        // The click seen is the last one handed over before it was seen.
        uint64_t sent = 0;
        // Starts one entry early, because a click handed over just before the iteration began may
        // reach the ring during it. The times ascend, so the last match wins: with 10.0 s and 10.5
        // s handed over and a click seen at 10.512 s, the latency is 12 ms.
        for (size_t i = before > 0 ? before - 1 : 0; i < handed.size(); ++i) {
            if (handed[i] <= seen) {
                sent = handed[i];
            }
        }
        const double latency = seen && sent ? double(seen - sent) * 1e-9 : 0.0;
        latencies.push_back(latency);
        state.SetIterationTime(latency);
    }
    std::sort(latencies.begin(), latencies.end());
    state.counters["median_ms"] = latencies[latencies.size() / 2] * 1e3;
    state.counters["max_ms"] = latencies.back() * 1e3;
}
BENCHMARK(BM_LatencyFromProgramStreamToCaptureSource)
    ->UseManualTime()
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);

// Four pw-cat players; state.range(0) = 1 captures all four.
void BM_CpuOfFourPrograms(benchmark::State& state) {
    std::string whyNot;
    PrivatePipeWire* pw = pipeWire(&whyNot);
    if (!pw) {
        state.SkipWithError(("PipeWire cannot start here: " + whyNot).c_str());
        return;
    }
    const bool capturing = state.range(0) != 0;
    const std::string wav = pw->dir() + "/bench-tone.wav";
    // Ten minutes of tone outlast the wait for the sources (30 s at most) and the 10 s
    // measurement, so the players do not fall silent midway.
    pw->run({"sox", "-n", "-r", "48000", "-c", "2", "-e", "floating-point", "-b", "32", wav,
             "synth", "600", "sine", "440", "vol", "0.25"});
    std::vector<std::unique_ptr<ChildProcess>> players;
    QStringList ids;
    for (int i = 0; i < 4; ++i) {
        const std::string id = "com.example.bench" + std::to_string(i);
        ids << QString::fromStdString(id);
        players.push_back(pw->spawn({"pw-cat", "--playback", "--target", kSink, "-P",
                                     "{ application.id=" + id + " }", wav}));
    }
    // Stays null in the baseline run, where the measuring loop merely pumps events.
    std::unique_ptr<Capture> capture;
    if (capturing) {
        capture = std::make_unique<Capture>(ids);
        if (!capture->waitForSources(4)) {
            state.SkipWithError("the four players were never captured");
            return;
        }
    }
    pumpFor(1.0);
    for (auto _ : state) {
        const double ownBefore = processCpuSeconds();
        const double daemonBefore = childCpuSeconds("pipewire");
        const uint64_t start = nowNs();
        pumpUntil(
            [&] {
                if (capture) {
                    capture->drain();
                }
                return nowNs() - start > 10000000000ull;
            },
            20.0);
        // Measured again rather than taken as 10 s, since the last poll can end later than that.
        const double wall = double(nowNs() - start) * 1e-9;
        // Percent of one core: 0.3 s of CPU time in 10 s gives 3, and several busy threads can
        // exceed 100.
        state.counters["process_cpu_pct"] = (processCpuSeconds() - ownBefore) / wall * 100;
        state.counters["daemon_cpu_pct"] =
            (childCpuSeconds("pipewire") - daemonBefore) / wall * 100;
        state.SetIterationTime(wall);
    }
}
BENCHMARK(BM_CpuOfFourPrograms)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

} // namespace
