// The hardware layer: properties from device descriptions, IOProcs with a
// synchronous stop, listeners delivered on the caller's queue, simulated
// devices in manual and running mode.

#include "hal_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace kp::hal;
using namespace kp::hal::test;

namespace {

// Asks for the size, then for the data. A failed size query gives an empty list, the same as
// having no devices.
std::vector<AudioObjectID> deviceList() {
    const auto a = address(kAudioHardwarePropertyDevices);
    UInt32 size = 0;
    if (AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &a, 0, nullptr, &size) != 0)
        return {};
    std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
    if (ids.empty())
        return ids;
    AudioObjectGetPropertyData(kAudioObjectSystemObject, &a, 0, nullptr, &size, ids.data());
    // The second call writes back the size it really filled in, so the list is cut to that in case
    // devices went away between the two calls.
    ids.resize(size / sizeof(AudioObjectID));
    return ids;
}

std::string text(AudioObjectID id, AudioObjectPropertySelector s) {
    const auto a = address(s);
    char buf[256] = {};
    // One byte less than the buffer is offered, so the last zero stays in place and the result is
    // terminated even when the text fills all 255 bytes.
    UInt32 size = sizeof buf - 1;
    if (AudioObjectGetPropertyData(id, &a, 0, nullptr, &size, buf) != 0)
        return "<error>";
    return std::string(buf);
}

// Reads one property of fixed size. T must match the property's type, since sizeof(T) is the size
// offered: a Float64 offers 8 bytes, a UInt32 4. The status is returned unchanged so that tests
// can compare error codes.
template <class T>
OSStatus value(AudioObjectID id, AudioObjectPropertySelector s, AudioObjectPropertyScope scope,
               T* out) {
    const auto a = address(s, scope);
    UInt32 size = sizeof(T);
    return AudioObjectGetPropertyData(id, &a, 0, nullptr, &size, out);
}

// Adds up the channels of all buffers in the stream configuration for one direction. A failed read
// also gives 0, so a 0 alone does not tell a missing direction from an error.
UInt32 channels(AudioObjectID id, AudioObjectPropertyScope scope) {
    const auto a = address(kAudioDevicePropertyStreamConfiguration, scope);
    UInt32 size = 0;
    if (AudioObjectGetPropertyDataSize(id, &a, 0, nullptr, &size) != 0)
        return 0;
    // The list has a header before its buffers and so is not a whole number of AudioBuffers. The
    // extra element makes up for the division rounding down, and this element type gives the
    // storage the alignment that the cast needs.
    std::vector<AudioBuffer> storage(size / sizeof(AudioBuffer) + 1);
    auto* list = reinterpret_cast<AudioBufferList*>(storage.data());
    if (AudioObjectGetPropertyData(id, &a, 0, nullptr, &size, list) != 0)
        return 0;
    UInt32 sum = 0;
    for (UInt32 i = 0; i < list->mNumberBuffers; ++i)
        sum += list->mBuffers[i].mNumberChannels;
    return sum;
}

// Client data for an IOProc that counts its cycles. The fields are atomic because a running device
// calls proc on its own thread while the test reads them.
struct Counting {
    std::atomic<int> calls{0};
    std::atomic<UInt32> lastFrames{0};
    static OSStatus proc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* in,
                         const AudioTimeStamp*, AudioBufferList* out, const AudioTimeStamp*,
                         void* client) {
        auto* self = static_cast<Counting*>(client);
        self->calls.fetch_add(1);
        const AudioBufferList* l = in ? in : out;
        // Frames are bytes over 4 per float sample, over channels: 256 bytes of mono input give
        // 256 / 4 / 1 = 64. The input is preferred, the output serves devices without one, and the
        // maximum prevents a division by zero.
        if (l && l->mNumberBuffers)
            self->lastFrames.store(l->mBuffers[0].mDataByteSize / 4 /
                                   std::max<UInt32>(1, l->mBuffers[0].mNumberChannels));
        return 0;
    }
};

} // namespace

// Pins the built-in set by position: a stereo output, a device with one input channel, and one
// with 8 in and 8 out at 44100 Hz. Changing the order or the numbers of that set breaks this test.
TEST(HalProperties, BuiltInSetDescribesThreeDevices) {
    SimulatedBackend::Options o;
    o.manual = true;
    std::vector<std::unique_ptr<Backend>> list;
    list.push_back(std::make_unique<SimulatedBackend>(o));
    setBackends(std::move(list));

    const auto ids = deviceList();
    ASSERT_EQ(ids.size(), 3u);
    EXPECT_EQ(text(ids[0], kAudioDevicePropertyDeviceName), "Simulated Stereo Output");
    EXPECT_EQ(channels(ids[0], kAudioObjectPropertyScopeOutput), 2u);
    EXPECT_EQ(channels(ids[0], kAudioObjectPropertyScopeInput), 0u);
    EXPECT_EQ(channels(ids[1], kAudioObjectPropertyScopeInput), 1u);
    EXPECT_EQ(channels(ids[2], kAudioObjectPropertyScopeInput), 8u);
    EXPECT_EQ(channels(ids[2], kAudioObjectPropertyScopeOutput), 8u);
    Float64 rate = 0;
    EXPECT_EQ(value(ids[2], kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal,
                    &rate),
              0);
    EXPECT_EQ(rate, 44100.0);
    UInt32 latency = 0, safety = 0;
    EXPECT_EQ(value(ids[1], kAudioDevicePropertyLatency, kAudioObjectPropertyScopeInput, &latency),
              0);
    EXPECT_EQ(
        value(ids[1], kAudioDevicePropertySafetyOffset, kAudioObjectPropertyScopeInput, &safety),
        0);
    EXPECT_EQ(latency, 32u);
    EXPECT_EQ(safety, 16u);
    // A device that clocks itself names its own UID.
    EXPECT_EQ(text(ids[0], kAudioDevicePropertyClockDevice),
              text(ids[0], kAudioDevicePropertyDeviceUID));

    // Streams of the global scope, inputs first, each with its physical format.
    const auto sa = address(kAudioDevicePropertyStreams);
    UInt32 size = 0;
    ASSERT_EQ(AudioObjectGetPropertyDataSize(ids[2], &sa, 0, nullptr, &size), 0);
    // The global scope covers both directions, so this device lists two streams, one for its input
    // and one for its output.
    ASSERT_EQ(size, 2 * sizeof(AudioObjectID));
    AudioObjectID streams[2];
    ASSERT_EQ(AudioObjectGetPropertyData(ids[2], &sa, 0, nullptr, &size, streams), 0);
    AudioStreamBasicDescription f{};
    ASSERT_EQ(
        value(streams[0], kAudioStreamPropertyPhysicalFormat, kAudioObjectPropertyScopeGlobal, &f),
        0);
    EXPECT_EQ(f.mBitsPerChannel, 32u);
    EXPECT_TRUE(f.mFormatFlags & kAudioFormatFlagIsFloat);
    // Reuses streams[0] for the output stream of the first device, so the format read next belongs
    // to that device and is 24 bits, not the 32-bit float seen above.
    ASSERT_EQ(
        value(ids[0], kAudioDevicePropertyStreams, kAudioObjectPropertyScopeOutput, &streams[0]),
        0);
    ASSERT_EQ(
        value(streams[0], kAudioStreamPropertyPhysicalFormat, kAudioObjectPropertyScopeGlobal, &f),
        0);
    EXPECT_EQ(f.mBitsPerChannel, 24u);
}

// Calls are made while the table is being built, in row order, and compared afterwards. The
// lambdas run on the spot to set up addresses, sizes or values that the value helper cannot
// express.
TEST(HalProperties, BadCallsGetTheirErrors) {
    installManual({simDevice("a", {2}, {2})});
    const AudioObjectID id = deviceList().at(0);
    Float64 rate = 0;
    UInt32 frames = 0;
    struct Case {
        const char* what;
        OSStatus got;
        OSStatus want;
    } cases[] = {
        {"unknown selector", value(id, kp_fourcc("zzzz"), kAudioObjectPropertyScopeGlobal, &frames),
         kAudioHardwareUnknownPropertyError},
        {"unknown object",
         value(AudioObjectID(9999), kAudioDevicePropertyBufferFrameSize,
               kAudioObjectPropertyScopeGlobal, &frames),
         kAudioHardwareBadObjectError},
        {"latency needs a direction",
         value(id, kAudioDevicePropertyLatency, kAudioObjectPropertyScopeGlobal, &frames),
         kAudioHardwareUnknownPropertyError},
        {"short buffer for a double",
         [&] {
             const auto a = address(kAudioDevicePropertyNominalSampleRate);
             // A Float64 needs 8 bytes. Offering 4 must fail with a size error rather than deliver
             // half a number.
             UInt32 size = 4;
             return AudioObjectGetPropertyData(id, &a, 0, nullptr, &size, &rate);
         }(),
         kAudioHardwareBadPropertySizeError},
        {"other element",
         [&] {
             AudioObjectPropertyAddress a = address(kAudioDevicePropertyBufferFrameSize);
             // Only the element differs from a readable address, so the error must come from the
             // element.
             a.mElement = 1;
             UInt32 size = 4;
             return AudioObjectGetPropertyData(id, &a, 0, nullptr, &size, &frames);
         }(),
         kAudioHardwareUnknownPropertyError},
        {"set with wrong size",
         [&] {
             const auto a = address(kAudioDevicePropertyNominalSampleRate);
             // The rate itself is plausible; the refusal is about its size, 4 bytes of a float
             // where 8 of a double are due.
             const float r = 44100.f;
             return AudioObjectSetPropertyData(id, &a, 0, nullptr, sizeof r, &r);
         }(),
         kAudioHardwareBadPropertySizeError},
        {"set a read-only property",
         [&] {
             const auto a = address(kAudioDevicePropertyDeviceName);
             return AudioObjectSetPropertyData(id, &a, 0, nullptr, 4, "abc");
         }(),
         kAudioHardwareUnknownPropertyError},
        {"buffer size out of range",
         [&] {
             const auto a = address(kAudioDevicePropertyBufferFrameSize);
             // The size of the data is right this time, but 8 frames lie outside the range the
             // device accepts, hence a different error from that of a wrong size.
             const UInt32 f = 8;
             return AudioObjectSetPropertyData(id, &a, 0, nullptr, sizeof f, &f);
         }(),
         kAudioHardwareIllegalOperationError},
        {"null address", AudioObjectGetPropertyDataSize(id, nullptr, 0, nullptr, &frames),
         kAudioHardwareIllegalOperationError},
        {"start a null proc id", AudioDeviceStart(id, nullptr), kAudioHardwareBadDeviceError},
        {"proc on the system object",
         [&] {
             AudioDeviceIOProcID p = nullptr;
             return AudioDeviceCreateIOProcID(kAudioObjectSystemObject, Counting::proc, nullptr,
                                              &p);
         }(),
         kAudioHardwareBadDeviceError},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.got, c.want) << c.what;
}

// Writes a rate and a buffer size and reads both back through the same property calls that a
// client would use.
TEST(HalProperties, SettersChangeWhatIsRead) {
    installManual({simDevice("a", {2}, {2})});
    const AudioObjectID id = deviceList().at(0);
    const auto ra = address(kAudioDevicePropertyNominalSampleRate);
    const Float64 rate = 96000;
    ASSERT_EQ(AudioObjectSetPropertyData(id, &ra, 0, nullptr, sizeof rate, &rate), 0);
    Float64 got = 0;
    ASSERT_EQ(
        value(id, kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal, &got), 0);
    EXPECT_EQ(got, 96000.0);
    const auto fa = address(kAudioDevicePropertyBufferFrameSize);
    const UInt32 frames = 2048;
    ASSERT_EQ(AudioObjectSetPropertyData(id, &fa, 0, nullptr, sizeof frames, &frames), 0);
    UInt32 gotFrames = 0;
    ASSERT_EQ(
        value(id, kAudioDevicePropertyBufferFrameSize, kAudioObjectPropertyScopeGlobal, &gotFrames),
        0);
    EXPECT_EQ(gotFrames, 2048u);
}

TEST(HalProperties, TextReadsTruncateToTheCallersBuffer) {
    auto c = simDevice("a", {}, {2});
    c.description.name = std::string(300, 'x');
    installManual({c});
    const AudioObjectID id = deviceList().at(0);
    const auto a = address(kAudioDevicePropertyDeviceName);
    UInt32 size = 0;
    ASSERT_EQ(AudioObjectGetPropertyDataSize(id, &a, 0, nullptr, &size), 0);
    // The size query counts the terminating zero: 300 characters and one more byte.
    EXPECT_EQ(size, 301u);
    char buf[16];
    size = sizeof buf;
    ASSERT_EQ(AudioObjectGetPropertyData(id, &a, 0, nullptr, &size, buf), 0);
    // A text that does not fit is no error. The call succeeds and reports the 16 bytes it had room
    // for, unlike the short buffer for a number, which is refused.
    EXPECT_EQ(size, 16u);
}

TEST(HalIOProc, RunsOnlyWhileStartedAndStopsSynchronously) {
    SimulatedBackend* sim = installManual({simDevice("a", {2}, {2})});
    const AudioObjectID id = sim->deviceID("a");
    // A procedure that can be held inside a cycle: it sets entered, then spins until release is
    // set. This lets the test call stop at a moment when a cycle is surely running.
    struct Blocking {
        std::atomic<bool> entered{false}, release{false};
        std::atomic<int> calls{0};
        static OSStatus proc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*,
                             const AudioTimeStamp*, AudioBufferList*, const AudioTimeStamp*,
                             void* client) {
            auto* self = static_cast<Blocking*>(client);
            self->calls.fetch_add(1);
            self->entered.store(true);
            while (!self->release.load())
                std::this_thread::yield();
            return 0;
        }
    } b;
    AudioDeviceIOProcID proc = nullptr;
    ASSERT_EQ(AudioDeviceCreateIOProcID(id, Blocking::proc, &b, &proc), 0);
    Buffers in({{2, 64}}), out({{2, 64}});
    // Released in advance, so that a procedure called by mistake would be counted and not hang the
    // test.
    b.release = true;
    sim->runCycle("a", in.list(), out.list());
    EXPECT_EQ(b.calls.load(), 0) << "a created procedure is stopped";

    ASSERT_EQ(AudioDeviceStart(id, proc), 0);
    // Must be reset before the cycle thread starts, or the procedure could run through before the
    // stop is tried.
    b.release = false;
    std::thread cycle([&] { sim->runCycle("a", in.list(), out.list()); });
    // Waits until the cycle is inside the procedure. Stopping sooner could find it idle and prove
    // nothing.
    while (!b.entered.load())
        std::this_thread::yield();
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        AudioDeviceStop(id, proc);
        stopped = true;
    });
    // Gives a stop that does not wait enough time to return and set the flag. A correct stop is
    // still blocked when the pause ends, however long it is.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(stopped.load()) << "stop returned while a cycle was inside the procedure";
    // Only this lets the held cycle finish, and with it the stop, so it has to come before both
    // joins.
    b.release = true;
    stopper.join();
    cycle.join();
    EXPECT_TRUE(stopped.load());
    sim->runCycle("a", in.list(), out.list());
    // The count is still 1 from the held cycle: the run before the start and the run after the
    // stop added nothing.
    EXPECT_EQ(b.calls.load(), 1);
    EXPECT_EQ(AudioDeviceDestroyIOProcID(id, proc), 0);
    EXPECT_EQ(AudioDeviceStart(id, proc), kAudioHardwareBadDeviceError) << "destroyed id";
}

// Clients learn of an unplugged device late, so their clean-up must still work on its old id. Stop
// and destroy succeed, while a new start is refused.
TEST(HalIOProc, ProcOfAnUnpluggedDeviceCanStillBeStoppedAndDestroyed) {
    SimulatedBackend* sim = installManual({simDevice("a", {2}, {2})});
    const AudioObjectID id = sim->deviceID("a");
    Counting c;
    AudioDeviceIOProcID proc = nullptr;
    ASSERT_EQ(AudioDeviceCreateIOProcID(id, Counting::proc, &c, &proc), 0);
    ASSERT_EQ(AudioDeviceStart(id, proc), 0);
    sim->unplug("a");
    EXPECT_TRUE(deviceList().empty());
    EXPECT_EQ(AudioDeviceStop(id, proc), 0);
    EXPECT_EQ(AudioDeviceStart(id, proc), kAudioHardwareBadDeviceError);
    EXPECT_EQ(AudioDeviceDestroyIOProcID(id, proc), 0);
}

// Follows one listener from being added to being removed. Changes only put calls on the queue; the
// block runs when the test drains it.
TEST(HalListener, DeviceListCallsArriveOnTheCallersQueueOnePerChange) {
    SimulatedBackend* sim = installManual({simDevice("a", {2}, {2})});
    ManualQueue queue;
    int calls = 0;
    std::thread::id where;
    AudioObjectPropertyListenerBlock block = [&](UInt32 n, const AudioObjectPropertyAddress* a) {
        ++calls;
        where = std::this_thread::get_id();
        EXPECT_EQ(n, 1u);
        EXPECT_EQ(a[0].mSelector, kAudioHardwarePropertyDevices);
    };
    const auto a = address(kAudioHardwarePropertyDevices);
    ASSERT_EQ(AudioObjectAddPropertyListenerBlock(kAudioObjectSystemObject, &a, &queue, block), 0);

    // The change is made on another thread and joined, so a direct call to the block would already
    // show in the count.
    std::thread other([&] { sim->plug(simDevice("b", {1}, {})); });
    other.join();
    EXPECT_EQ(calls, 0) << "delivered only through the queue";
    EXPECT_EQ(queue.drain(), 1u);
    EXPECT_EQ(calls, 1);
    // The block ran on the thread that drained the queue, not on the one that plugged the device.
    EXPECT_EQ(where, std::this_thread::get_id());

    for (int i = 0; i < 5; ++i)
        sim->plug(simDevice("burst" + std::to_string(i), {1}, {}));
    sim->unplug("b");
    sim->setStreams("a", {stream(kAudioObjectPropertyScopeInput, 3)});
    // Five plugs, one unplug and one change of streams make seven calls. Calls waiting in the
    // queue are not merged, and a new stream layout counts as a change of the device list.
    EXPECT_EQ(queue.drain(), 7u) << "a burst of changes gives a burst of calls";
    // Device "a" and the five burst devices remain, as "b" was unplugged.
    EXPECT_EQ(deviceList().size(), 6u);
    EXPECT_EQ(channels(sim->deviceID("a"), kAudioObjectPropertyScopeInput), 3u);

    ASSERT_EQ(AudioObjectRemovePropertyListenerBlock(kAudioObjectSystemObject, &a, &queue, block),
              0);
    // A change after the removal must leave nothing queued, for the block refers to locals of this
    // test.
    sim->unplug("a");
    EXPECT_EQ(queue.pending(), 0u);
}

TEST(HalSimulated, ReadFaultsAndOverridesApplyToOneDevice) {
    SimulatedBackend* sim = installManual({simDevice("a", {2}, {2}), simDevice("b", {2}, {2})});
    sim->failPropertyRead("a", kAudioDevicePropertyDeviceName, kAudioObjectPropertyScopeGlobal);
    EXPECT_EQ(text(sim->deviceID("a"), kAudioDevicePropertyDeviceName), "<error>");
    EXPECT_EQ(text(sim->deviceID("b"), kAudioDevicePropertyDeviceName), "Device b");
    // The bytes are given raw, with their terminating zero. Only what clients read is replaced:
    // the next lines still find the device under "b".
    sim->overrideProperty("b", kAudioDevicePropertyDeviceUID, kAudioObjectPropertyScopeGlobal,
                          {'z', 0});
    EXPECT_EQ(text(sim->deviceID("b"), kAudioDevicePropertyDeviceUID), "z");
    // Once its faults are cleared, the device answers from its description again.
    sim->clearFaults("a");
    EXPECT_EQ(text(sim->deviceID("a"), kAudioDevicePropertyDeviceName), "Device a");
}

TEST(HalSimulated, OwnCyclesPlayToneAndWriteTheOutputFile) {
    const std::string dir = ::testing::TempDir();
    auto c = simDevice("io", {1}, {2}, 48000, 256);
    // A tone of 1000 Hz with a peak of 0.25. At 48000 Hz one period is 48 frames, so the crest
    // falls on frame 12.
    c.input = {SimInput::Signal::tone, 1000.0, 0.25, {}};
    c.outputPath = dir + "/kp_hal_out_" + std::to_string(::getpid()) + ".wav";
    SimulatedBackend* sim = installManual({c});
    const AudioObjectID id = sim->deviceID("io");

    struct Loop { // copies the input to both output channels
        float peak = 0;
        static OSStatus proc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* in,
                             const AudioTimeStamp*, AudioBufferList* out, const AudioTimeStamp*,
                             void* client) {
            auto* self = static_cast<Loop*>(client);
            const auto* src = static_cast<const float*>(in->mBuffers[0].mData);
            auto* dst = static_cast<float*>(out->mBuffers[0].mData);
            // Bytes over 4 equals frames only because this input has one channel; the stereo
            // output is interleaved, hence the index 2 * f.
            const UInt32 frames = in->mBuffers[0].mDataByteSize / 4;
            for (UInt32 f = 0; f < frames; ++f) {
                self->peak = std::max(self->peak, std::abs(src[f]));
                dst[2 * f] = src[f];
                // The second channel is inverted so that swapped, repeated or shifted channels in
                // the file can be told apart.
                dst[2 * f + 1] = -src[f];
            }
            return 0;
        }
    } loop;
    AudioDeviceIOProcID proc = nullptr;
    ASSERT_EQ(AudioDeviceCreateIOProcID(id, Loop::proc, &loop, &proc), 0);
    ASSERT_EQ(AudioDeviceStart(id, proc), 0);
    ASSERT_EQ(sim->runCycles("io", 10), 0);
    AudioDeviceDestroyIOProcID(id, proc);
    EXPECT_NEAR(loop.peak, 0.25, 1e-3);

    std::string error;
    auto wav = readWavFile(c.outputPath, &error);
    ASSERT_TRUE(wav) << error;
    EXPECT_EQ(wav->channels, 2u);
    EXPECT_EQ(wav->rate, 48000u);
    // Ten cycles of 256 frames are 2560 frames, with two samples each. A lost or doubled cycle
    // would change this length.
    ASSERT_EQ(wav->samples.size(), 2u * 2560);
    for (size_t f = 0; f < 2560; ++f)
        ASSERT_EQ(wav->samples[2 * f], -wav->samples[2 * f + 1]);
    // Frame 12 is the crest, sin(pi / 2) = 1, so about 0.25 is expected. This also shows that the
    // tone starts at phase zero with the first cycle.
    EXPECT_NEAR(wav->samples[2 * 12], 0.25f * std::sin(2 * 3.14159265358979 * 1000 * 12 / 48000),
                1e-6);
    std::remove(c.outputPath.c_str());
}

TEST(HalSimulated, InputPlaysAWavFileInALoop) {
    const std::string path =
        ::testing::TempDir() + "/kp_hal_in_" + std::to_string(::getpid()) + ".wav";
    {
        // The writer lives in its own block so that it is gone, and the file finished, before the
        // device reads it.
        WavWriter w;
        ASSERT_TRUE(w.open(path, 1, 48000));
        const float s[3] = {0.1f, 0.2f, 0.3f};
        w.write(s, 3);
    }
    auto c = simDevice("in", {2}, {}, 48000, 16);
    c.input.signal = SimInput::Signal::file;
    c.input.path = path;
    SimulatedBackend* sim = installManual({c});
    struct Grab {
        std::vector<float> got;
        static OSStatus proc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* in,
                             const AudioTimeStamp*, AudioBufferList*, const AudioTimeStamp*,
                             void* client) {
            const auto* s = static_cast<const float*>(in->mBuffers[0].mData);
            auto& got = static_cast<Grab*>(client)->got;
            got.assign(s, s + in->mBuffers[0].mDataByteSize / 4);
            return 0;
        }
    } grab;
    AudioDeviceIOProcID proc = nullptr;
    ASSERT_EQ(AudioDeviceCreateIOProcID(sim->deviceID("in"), Grab::proc, &grab, &proc), 0);
    ASSERT_EQ(AudioDeviceStart(sim->deviceID("in"), proc), 0);
    sim->runCycles("in", 1);
    AudioDeviceDestroyIOProcID(sim->deviceID("in"), proc);
    // One cycle of 16 frames on two channels gives 32 interleaved samples.
    ASSERT_EQ(grab.got.size(), 32u);
    for (size_t f = 0; f < 16; ++f) {
        // The file holds three frames, so the frame number modulo 3 picks the sample: frame 3
        // wraps to 0.1 and frame 15, the last, is 0.1 again.
        const float want = (f % 3 == 0) ? 0.1f : (f % 3 == 1) ? 0.2f : 0.3f;
        EXPECT_EQ(grab.got[2 * f], want);
        EXPECT_EQ(grab.got[2 * f + 1], want) << "a mono file feeds every channel";
    }
    std::remove(path.c_str());
}

// Starts a counting IOProc on a device that runs on its own thread, and
// waits (20 s at most) until it has run `calls` cycles.
static void StartCounting(AudioObjectID id, Counting& counting, AudioDeviceIOProcID& proc,
                          int calls) {
    // An ASSERT here leaves just this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to end
    // the test too. Running out of time is not reported; callers have to check the count
    // themselves.
    ASSERT_EQ(AudioDeviceCreateIOProcID(id, Counting::proc, &counting, &proc), 0);
    ASSERT_EQ(AudioDeviceStart(id, proc), 0);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (counting.calls.load() < calls && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

TEST(HalSimulated, RunningDeviceCyclesOnItsOwnThreadUntilStopped) {
    // The false asks for running devices, whose own threads drive the cycles, so no runCycles call
    // is needed.
    SimulatedBackend* sim = installSimulated({simDevice("run", {1}, {2}, 48000, 64)}, false);

    Counting c;
    const AudioObjectID id = sim->deviceID("run");
    AudioDeviceIOProcID proc = nullptr;
    ASSERT_NO_FATAL_FAILURE(StartCounting(id, c, proc, 5));
    ASSERT_EQ(AudioDeviceStop(id, proc), 0);
    // Read after stop returned, so no cycle can still be adding to it if the stop is synchronous.
    const int after = c.calls.load();
    EXPECT_GE(after, 5);
    EXPECT_EQ(c.lastFrames.load(), 64u);
    // A cycle of 64 frames at 48000 Hz takes about 1.3 ms, so a device still running would get
    // through several in this pause.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(c.calls.load(), after) << "no cycle after stop returned";
    EXPECT_GE(sim->cycleLateness("run").size(), 5u);
    AudioDeviceDestroyIOProcID(id, proc);
}

// The output file of a running device is a pipe that nobody reads for a
// while: a disk that holds writes back. The device's clock must not wait
// for it.
TEST(HalSimulated, AnOutputFileThatStallsDoesNotStopTheDevicesCycles) {
    const std::string fifo =
        ::testing::TempDir() + "/kp_hal_stalled_" + std::to_string(::getpid()) + ".wav";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Opened without blocking, since a plain open for reading would wait for a writer that does
    // not exist yet. With this end open, the device can open the pipe for writing without waiting
    // for a reader.
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK); // never read until the end
    ASSERT_GE(reader, 0);

    auto c = simDevice("out", {}, {2}, 48000, 64);
    c.outputPath = fifo;
    const AudioObjectID id = installSimulated({c}, false)->deviceID("out");

    Counting counting;
    AudioDeviceIOProcID proc = nullptr;
    // The pipe holds 64 KiB, a sixth of a second of this output; a second's
    // worth of cycles is 750.
    ASSERT_NO_FATAL_FAILURE(StartCounting(id, counting, proc, 750));
    // The helper may have given up after its 20 seconds, so this check is what fails when the
    // cycles stalled behind the full pipe.
    EXPECT_GE(counting.calls.load(), 750) << "the device's cycles waited for its output file";

    // Started before the stop, because the stop may have to wait for output still held back by the
    // full pipe.
    std::thread drain([reader] { // lets the file's writes through to the end
        // Clears the non-blocking flag, so that read waits for more data instead of ending the
        // loop whenever the pipe is briefly empty. The loop then ends when the writer closes its
        // end.
        fcntl(reader, F_SETFL, 0);
        char chunk[65536];
        while (read(reader, chunk, sizeof chunk) > 0) {
        }
    });
    EXPECT_EQ(AudioDeviceStop(id, proc), 0);
    AudioDeviceDestroyIOProcID(id, proc);
    drain.join(); // the device closed its file when its cycles stopped
    // Closed only after the join, as the drain thread reads from this descriptor until then.
    close(reader);
    unlink(fifo.c_str());
}
