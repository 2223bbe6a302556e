// The hardware layer over a private PipeWire: the graph's sinks and sources
// as devices, an IOProc that plays into a sink (checked in a recording of
// the sink's monitor), and the device list following nodes and the daemon.

#include "PipeWireTakes.h"
#include "ToneCheck.h"
#include "kp_hal_pipewire.h"
#include "kp_hal_sim.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <numbers>
#include <optional>

using namespace kp::hal;

namespace {

// The helpers read devices through the HAL's property calls and fold them into Listed values,
// which the tests look up by UID and poll until the graph has settled. The fixture starts a
// private daemon, exports its environment, makes one sink and only then installs the backend;
// teardown goes the other way. SinePlayer and InputMeter are IOProcs that report to the test
// through atomics, and they must outlive their registration because the HAL holds a bare pointer
// to them. The last two tests do without the fixture and check which backend makeMachineBackend
// chooses.
constexpr AudioObjectPropertyAddress kDevices{kAudioHardwarePropertyDevices,
                                              kAudioObjectPropertyScopeGlobal,
                                              kAudioObjectPropertyElementMain};

// A snapshot of one device. A property that cannot be read leaves its field empty or zero, so a
// device that vanishes during the listing gives a blank entry and no error.
struct Listed {
    AudioObjectID id = 0;
    std::string uid, name;
    UInt32 inputs = 0, outputs = 0, buffer = 0;
    Float64 rate = 0;
};

std::string text(AudioObjectID id, AudioObjectPropertySelector selector) {
    const AudioObjectPropertyAddress a{selector, kAudioObjectPropertyScopeGlobal,
                                       kAudioObjectPropertyElementMain};
    char buffer[256] = {};
    // One byte less than the zeroed buffer is offered, so even a text of 255 bytes keeps its
    // terminator.
    UInt32 size = sizeof buffer - 1;
    return AudioObjectGetPropertyData(id, &a, 0, nullptr, &size, buffer) == kAudioHardwareNoError
               ? std::string(buffer)
               : std::string();
}

UInt32 channels(AudioObjectID id, AudioObjectPropertyScope scope) {
    const AudioObjectPropertyAddress a{kAudioDevicePropertyStreamConfiguration, scope,
                                       kAudioObjectPropertyElementMain};
    // The property is a structure of variable length, so it is read into raw bytes that carry the
    // alignment of AudioBufferList.
    alignas(AudioBufferList) unsigned char storage[256];
    UInt32 size = sizeof storage;
    if (AudioObjectGetPropertyData(id, &a, 0, nullptr, &size, storage) != kAudioHardwareNoError)
        return 0;
    const auto* list = reinterpret_cast<const AudioBufferList*>(storage);
    // Summing over the buffers makes the layout irrelevant: one interleaved stereo buffer and two
    // mono buffers both give 2.
    UInt32 sum = 0;
    for (UInt32 i = 0; i < list->mNumberBuffers; ++i)
        sum += list->mBuffers[i].mNumberChannels;
    return sum;
}

// T must have the size of the property's value, as UInt32 for the buffer size and Float64 for the
// rate. The status is not looked at: a failed read returns the zero that value starts with.
template <typename T> T number(AudioObjectID id, AudioObjectPropertySelector selector) {
    const AudioObjectPropertyAddress a{selector, kAudioObjectPropertyScopeGlobal,
                                       kAudioObjectPropertyElementMain};
    T value{};
    UInt32 size = sizeof value;
    AudioObjectGetPropertyData(id, &a, 0, nullptr, &size, &value);
    return value;
}

std::vector<Listed> listDevices() {
    UInt32 size = 0;
    if (AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &kDevices, 0, nullptr, &size) !=
        kAudioHardwareNoError)
        return {};
    // The size comes in bytes: two devices give 8 bytes, and 8 / 4 makes two ids.
    std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
    // An empty list returns before the second call. Callers cannot tell no devices from a failed
    // query, as both give an empty vector.
    if (ids.empty() || AudioObjectGetPropertyData(kAudioObjectSystemObject, &kDevices, 0, nullptr,
                                                  &size, ids.data()) != kAudioHardwareNoError)
        return {};
    std::vector<Listed> out;
    for (AudioObjectID id : ids)
        out.push_back({id, text(id, kAudioDevicePropertyDeviceUID),
                       text(id, kAudioDevicePropertyDeviceName),
                       channels(id, kAudioObjectPropertyScopeInput),
                       channels(id, kAudioObjectPropertyScopeOutput),
                       number<UInt32>(id, kAudioDevicePropertyBufferFrameSize),
                       number<Float64>(id, kAudioDevicePropertyNominalSampleRate)});
    return out;
}

// Every call lists the devices afresh, so it can serve as the condition of a WaitFor. The result
// is a copy, since the list dies with the loop.
std::optional<Listed> findDevice(const std::string& uid) {
    for (const Listed& d : listDevices())
        if (d.uid == uid)
            return d;
    return std::nullopt;
}

// An IOProc that plays a sine on every output channel, phase running on.
struct SinePlayer {
    // Only the cycle counter is atomic, because the test polls it while the IOProc runs; once the
    // device has started, the other fields belong to the IOProc alone.
    double frequency = 1000, amplitude = 0.5, rate = 48000, phase = 0;
    std::atomic<uint64_t> cycles{0};

    static OSStatus proc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*,
                         const AudioTimeStamp*, AudioBufferList* out, const AudioTimeStamp*,
                         void* data) {
        auto* self = static_cast<SinePlayer*>(data);
        // A call without output is not counted, so cycles tells how many buffers were really
        // filled.
        if (!out)
            return 0;
        const AudioBuffer& b = out->mBuffers[0];
        // Samples are interleaved 4-byte floats: 8192 bytes in two channels are 8192 / 4 / 2 =
        // 1024 frames.
        const UInt32 frames = b.mDataByteSize / 4 / b.mNumberChannels;
        auto* samples = static_cast<float*>(b.mData);
        // At 1000 Hz and 48000 frames a second the step is about 0.131 radians, or 48 frames to a
        // period.
        const double step = 2 * std::numbers::pi * self->frequency / self->rate;
        for (UInt32 f = 0; f < frames; ++f) {
            const float v = float(self->amplitude * std::sin(self->phase));
            // The phase is kept between calls, so the sine has no jump where two buffers meet, and
            // wrapping it at a full turn keeps it from losing precision as it grows.
            self->phase = std::fmod(self->phase + step, 2 * std::numbers::pi);
            for (UInt32 c = 0; c < b.mNumberChannels; ++c)
                samples[f * b.mNumberChannels + c] = v;
        }
        // Relaxed order is enough, as the count announces no other data to the reader.
        self->cycles.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }
};

// What the IOProc of an input device hears: the peak of its last cycles.
struct InputMeter {
    // Each cycle overwrites the peak, so silence at the start does not linger and a later read
    // shows the current level.
    std::atomic<float> peak{0};
    std::atomic<uint64_t> cycles{0};
    static OSStatus proc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* in,
                         const AudioTimeStamp*, AudioBufferList*, const AudioTimeStamp*,
                         void* data) {
        auto* self = static_cast<InputMeter*>(data);
        if (!in)
            return 0;
        const AudioBuffer& b = in->mBuffers[0];
        const auto* samples = static_cast<const float*>(b.mData);
        float peak = 0;
        // Channels are not told apart: the loop covers every sample of the interleaved buffer.
        for (UInt32 i = 0; i < b.mDataByteSize / 4; ++i)
            peak = std::max(peak, std::fabs(samples[i]));
        self->peak.store(peak, std::memory_order_relaxed);
        self->cycles.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }
};

class PipeWireHalTest : public ::testing::Test {
  protected:
    // A fresh daemon and session manager for every test, so that one
    // test's graph (or a session manager crash it provoked) never decides
    // another's result.
    void SetUp() override {
        std::string whyNot;
        pw_ = PrivatePipeWire::start(&whyNot);
        if (!pw_) {
            // The skip returns from SetUp, so nothing below runs with a null pw_. TearDown still
            // runs, and resetting the null pointer does nothing.
            GTEST_SKIP() << whyNot;
        }
        // The environment must point to the private daemon before the backend is made, or the
        // backend would look for the daemon of the user's own session.
        pw_->exportEnvironment();
        ASSERT_NE(pw_->createNullNode("kp-test-speakers", "Test Speakers", "Audio/Sink"), 0u);
        std::vector<std::unique_ptr<Backend>> backends;
        backends.push_back(makePipeWireBackend({.reconnectIntervalMs = 100}));
        setBackends(std::move(backends));
    }
    void TearDown() override {
        // The backend goes first, while the daemon it is connected to still runs.
        setBackends({});
        pw_.reset();
    }

    // Starts a sine player's IOProc on a device and waits for its cycles.
    AudioDeviceIOProcID startPlayer(AudioObjectID device, SinePlayer& player) {
        AudioDeviceIOProcID proc = nullptr;
        EXPECT_EQ(AudioDeviceCreateIOProcID(device, SinePlayer::proc, &player, &proc), 0);
        EXPECT_EQ(AudioDeviceStart(device, proc), 0);
        // More than five cycles show that the device is really running before a test records it or
        // takes its daemon away.
        EXPECT_TRUE(WaitFor([&] { return player.cycles.load() > 5; }));
        return proc;
    }

    std::unique_ptr<PrivatePipeWire> pw_;
};

TEST_F(PipeWireHalTest, ListsSinksAndSourcesWithTheirProperties) {
    // The four named channels become the device's four inputs.
    ASSERT_NE(pw_->createNullNode("kp-test-interface", "Test Interface In", "Audio/Source/Virtual",
                                  {"AUX0", "AUX1", "AUX2", "AUX3"}),
              0u);
    ASSERT_TRUE(WaitFor([] { return findDevice("kp-test-interface").has_value(); }));
    const auto speakers = findDevice("kp-test-speakers");
    ASSERT_TRUE(speakers);
    EXPECT_EQ(speakers->name, "Test Speakers");
    EXPECT_EQ(speakers->outputs, 2u);
    EXPECT_EQ(speakers->inputs, 0u);
    EXPECT_EQ(speakers->rate, 48000.0);
    EXPECT_EQ(speakers->buffer, 1024u); // the graph's default quantum
    const auto interface = findDevice("kp-test-interface");
    EXPECT_EQ(interface->name, "Test Interface In");
    EXPECT_EQ(interface->inputs, 4u);
    EXPECT_EQ(interface->outputs, 0u);
    // The graph's own driver nodes and streams are no devices.
    for (const Listed& d : listDevices())
        EXPECT_EQ(d.uid.rfind("kp-test-", 0), 0u) << d.uid;
}

TEST_F(PipeWireHalTest, LeavesTheCardsOwnNodesOut) {
    ASSERT_NE(pw_->createNullNode("ZorvaneVirtualSoundcard-2chA", "Zorvane Virtual Soundcard 2ch A",
                                  "Audio/Sink"),
              0u);
    // The second sink is a marker: it is made after the first, so once it is listed, the absence
    // of the first is not merely a matter of time.
    ASSERT_NE(pw_->createNullNode("kp-test-extra", "Test Extra", "Audio/Sink"), 0u);
    ASSERT_TRUE(WaitFor([] { return findDevice("kp-test-extra").has_value(); }));
    EXPECT_FALSE(findDevice("ZorvaneVirtualSoundcard-2chA"));
    pw_->destroyNode("ZorvaneVirtualSoundcard-2chA");
}

TEST_F(PipeWireHalTest, IOProcPlaysIntoItsSinkAtItsLevel) {
    const auto speakers = findDevice("kp-test-speakers");
    ASSERT_TRUE(speakers);
    SinePlayer player;
    const AudioDeviceIOProcID proc = startPlayer(speakers->id, player);
    // No event loop has to run here, so the wait during the recording is a plain sleep, 2000 ms
    // for 2.0 s.
    const auto wav = recordSinkMonitor(*pw_, "kp-test-speakers", 2.0, [](double s) {
        std::this_thread::sleep_for(std::chrono::milliseconds(int(s * 1000)));
    });
    // The IOProc is stopped and destroyed before the recording is checked, because a failed ASSERT
    // would return and destroy the player it still points to.
    EXPECT_EQ(AudioDeviceStop(speakers->id, proc), 0);
    EXPECT_EQ(AudioDeviceDestroyIOProcID(speakers->id, proc), 0);
    ASSERT_TRUE(wav);
    const ToneCheck tone = checkTone(wav->samples, wav->channels, 0, wav->rate);
    // A sine of amplitude 0.5 has an RMS of 0.5 / 1.414 = 0.354, which is about -9.03 dB.
    EXPECT_NEAR(tone.rmsDb, 20 * std::log10(0.5 / std::sqrt(2.0)), kLevelToleranceDb);
    EXPECT_NEAR(tone.frequency, 1000.0, pitchTolerance(1000.0, 1.0));
    // A slow build may miss cycles, so there only level and pitch are judged, not single windows.
    if (!kSlowBuild) {
        EXPECT_EQ(tone.badWindows, 0u) << "first at frame " << tone.firstBadAt;
    }
    // This keeps a recording that is too short from passing with no bad windows.
    EXPECT_GT(tone.windows, 100u);
}

TEST_F(PipeWireHalTest, IOProcHearsWhatItsSourcePlays) {
    const std::string wavPath = writeToneWav(pw_->dir() + "/tone.wav", 0.25, 440, 20);
    auto player = pw_->spawn({"pw-cat", "-p", "-P",
                              "{ media.class=Audio/Source node.name=kp-test-tone "
                              "node.description=\"Test Tone\" }",
                              wavPath});
    ASSERT_TRUE(WaitFor([] { return findDevice("kp-test-tone").has_value(); }));
    const auto tone = findDevice("kp-test-tone");
    EXPECT_EQ(tone->name, "Test Tone");
    EXPECT_EQ(tone->inputs, 2u);
    InputMeter meter;
    AudioDeviceIOProcID proc = nullptr;
    ASSERT_EQ(AudioDeviceCreateIOProcID(tone->id, InputMeter::proc, &meter, &proc), 0);
    ASSERT_EQ(AudioDeviceStart(tone->id, proc), 0);
    // The first cycles may be silent, so both a number of cycles and a level near the expected one
    // are waited for.
    EXPECT_TRUE(WaitFor([&] { return meter.cycles.load() > 10 && meter.peak.load() > 0.2f; }))
        << "peak " << meter.peak.load();
    // At 440 Hz a cycle of 1024 frames holds about nine periods, so the peak of a single cycle
    // already reaches the tone's amplitude of 0.25.
    EXPECT_NEAR(meter.peak.load(), 0.25f, 0.01f);
    AudioDeviceDestroyIOProcID(tone->id, proc);
}

TEST_F(PipeWireHalTest, NodesComingAndGoingAreHotPlugs) {
    // The count is atomic so that the listener may be called on another thread than the one that
    // reads it.
    std::atomic<int> changes{0};
    // The block is kept in a variable because removing the listener takes the same block that was
    // added.
    AudioObjectPropertyListenerBlock listener = [&](UInt32, const AudioObjectPropertyAddress*) {
        changes.fetch_add(1);
    };
    ASSERT_EQ(
        AudioObjectAddPropertyListenerBlock(kAudioObjectSystemObject, &kDevices, nullptr, listener),
        0);
    ASSERT_NE(pw_->createNullNode("kp-test-extra", "Test Extra", "Audio/Sink"), 0u);
    EXPECT_TRUE(WaitFor([&] { return findDevice("kp-test-extra").has_value(); }));
    EXPECT_GE(changes.load(), 1);
    // The count is taken once the new node is listed, so a further rise belongs to its removal. No
    // exact number is expected, as one change may be reported several times.
    const int before = changes.load();
    ASSERT_TRUE(pw_->destroyNode("kp-test-extra"));
    EXPECT_TRUE(WaitFor([&] { return !findDevice("kp-test-extra"); }));
    EXPECT_GT(changes.load(), before);
    EXPECT_TRUE(findDevice("kp-test-speakers"));
    // The listener refers to a local counter, so it has to be removed before the test returns.
    AudioObjectRemovePropertyListenerBlock(kAudioObjectSystemObject, &kDevices, nullptr, listener);
}

TEST_F(PipeWireHalTest, DaemonGoingAwayAndComingBackIsAHotPlug) {
    const auto speakers = findDevice("kp-test-speakers");
    ASSERT_TRUE(speakers);
    SinePlayer player;
    const AudioDeviceIOProcID proc = startPlayer(speakers->id, player);

    pw_->killDaemon();
    // An empty list shows that the backend has noticed the loss, so the calls below act on a
    // device that is already gone.
    EXPECT_TRUE(WaitFor([] { return listDevices().empty(); }));
    // The IOProc of the vanished device stops and goes away cleanly.
    EXPECT_EQ(AudioDeviceStop(speakers->id, proc), 0);
    EXPECT_EQ(AudioDeviceDestroyIOProcID(speakers->id, proc), 0);

    ASSERT_TRUE(pw_->restartDaemon());
    // Null nodes do not survive their daemon; the sink is made again with the same node name, by
    // which the device is then found.
    ASSERT_NE(pw_->createNullNode("kp-test-speakers", "Test Speakers", "Audio/Sink"), 0u);
    EXPECT_TRUE(WaitFor([] { return findDevice("kp-test-speakers").has_value(); }));
}

TEST(PipeWireMachineBackend, SimulatedConfigurationChoosesTheSimulatedDevices) {
    // The file does not exist: having the variable set is enough to choose the simulated devices.
    setenv("KP_HAL_SIM_CONFIG", "/nonexistent/devices.json", 1);
    std::string why;
    auto backend = makeMachineBackend(&why);
    // The variable is cleared before the checks, so later tests in this process do not get the
    // simulated backend.
    unsetenv("KP_HAL_SIM_CONFIG");
    EXPECT_NE(dynamic_cast<SimulatedBackend*>(backend.get()), nullptr);
    EXPECT_NE(why.find("KP_HAL_SIM_CONFIG"), std::string::npos);
}

TEST(PipeWireMachineBackend, NoDaemonMeansSimulatedDevices) {
    const char* saved = std::getenv("XDG_RUNTIME_DIR");
    // The value is copied because a later setenv may invalidate the pointer from getenv, and a
    // null pointer is caught first because a std::string cannot be built from it.
    const std::string keep = saved ? saved : "";
    TempDir empty;
    setenv("XDG_RUNTIME_DIR", empty.path().c_str(), 1);
    // PipeWire looks at PIPEWIRE_RUNTIME_DIR before XDG_RUNTIME_DIR, so both have to name the
    // empty directory for no daemon to be found.
    setenv("PIPEWIRE_RUNTIME_DIR", empty.path().c_str(), 1);
    EXPECT_FALSE(pipeWireAnswers());
    std::string why;
    auto backend = makeMachineBackend(&why);
    EXPECT_NE(dynamic_cast<SimulatedBackend*>(backend.get()), nullptr);
    setenv("XDG_RUNTIME_DIR", keep.c_str(), 1);
    setenv("PIPEWIRE_RUNTIME_DIR", keep.c_str(), 1);
}

} // namespace
