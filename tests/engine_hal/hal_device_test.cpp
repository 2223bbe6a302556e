// Device I/O against simulated devices run cycle by cycle: what open reads
// and sets, how a cycle moves audio within each buffer's bounds, layout
// changes, the master link with a real engine, and the standing latency of a
// source ring.

#include "engine.h"
#include "hal_device.h"
#include "hal_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

using namespace kp::hal;
using namespace kp::hal::test;

namespace {

// The status of the read is ignored: a failed read leaves the initial 0, so a caller has to clear
// injected faults before it trusts the answer.
UInt32 bufferFrames(AudioObjectID id) {
    const auto a = address(kAudioDevicePropertyBufferFrameSize);
    UInt32 frames = 0, size = sizeof frames;
    AudioObjectGetPropertyData(id, &a, 0, nullptr, &size, &frames);
    return frames;
}

// A raw stream configuration: `buffers` as the count, `channels` per listed
// buffer, cut to `bytes`.
std::vector<uint8_t> rawConfig(UInt32 buffers, std::vector<UInt32> channels, size_t bytes) {
    // Allocates room for every listed buffer even when `bytes` is smaller, so the writes below
    // stay inside the vector; the cut comes last.
    std::vector<uint8_t> raw(std::max<size_t>(bytes, kp_buffer_list_size(UInt32(channels.size()))));
    auto* list = reinterpret_cast<AudioBufferList*>(raw.data());
    // Taken as given and not derived from `channels`, which lets a case claim more buffers than
    // the data holds.
    list->mNumberBuffers = buffers;
    for (size_t i = 0; i < channels.size(); ++i)
        list->mBuffers[i].mNumberChannels = channels[i];
    raw.resize(bytes);
    return raw;
}

// Frames with distinct, exactly representable values.
void fillPattern(std::vector<float>& v, float base) {
    // The step is a power of two and the largest index used is 9999, so each sum fits a float's 24
    // bits and the tests can compare for exact equality.
    for (size_t i = 0; i < v.size(); ++i)
        v[i] = base + float(i) / 1024.0f;
}

} // namespace

TEST(HalDeviceOpen, ReadsAndAdjustsTheDeviceAsTheTableSays) {
    // One row: the device as simulated, an optional fault, and what the open handle must report. A
    // wantBuffer of 0 means that open must leave the device's buffer size as it was.
    struct Case {
        const char* what;
        Float64 rate;
        UInt32 buffer;
        std::function<void(SimulatedBackend&)> fault;
        const char* name; // null: "Device <uid>"; "#": "Device-<id>"; else as given
        UInt32 in, out, wantRate, wantBuffer;
    };
    // The first three rows fix the buffer rule at a capacity of 4096: 8192 does not fit and
    // becomes 4096 / 2 = 2048, while 4096 just fits and is not touched.
    const Case cases[] = {
        {"8192-frame buffer is halved capacity", 48000, 8192, nullptr, nullptr, 2, 2, 48000, 2048},
        {"512-frame buffer stays", 48000, 512, nullptr, nullptr, 2, 2, 48000, 512},
        {"4096-frame buffer stays", 48000, 4096, nullptr, nullptr, 2, 2, 48000, 4096},
        {"44099.6 Hz rounds to 44100", 44099.6, 512, nullptr, nullptr, 2, 2, 44100, 512},
        {"unreadable rate is 0", 48000, 512,
         [](SimulatedBackend& s) {
             s.failPropertyRead("d", kAudioDevicePropertyNominalSampleRate,
                                kAudioObjectPropertyScopeGlobal);
         },
         nullptr, 2, 2, 0, 512},
        {"unreadable name", 48000, 512,
         [](SimulatedBackend& s) {
             s.failPropertyRead("d", kAudioDevicePropertyDeviceName,
                                kAudioObjectPropertyScopeGlobal);
         },
         "#", 2, 2, 48000, 512},
        {"empty name", 48000, 512,
         [](SimulatedBackend& s) {
             s.overrideProperty("d", kAudioDevicePropertyDeviceName,
                                kAudioObjectPropertyScopeGlobal, {});
         },
         "#", 2, 2, 48000, 512},
        // Read, though empty: the name stays as the device gives it, the same
        // text that the device list shows for it.
        {"name of only its NUL", 48000, 512,
         [](SimulatedBackend& s) {
             s.overrideProperty("d", kAudioDevicePropertyDeviceName,
                                kAudioObjectPropertyScopeGlobal, {0});
         },
         "", 2, 2, 48000, 512},
        {"input configuration shorter than one buffer", 48000, 512,
         [](SimulatedBackend& s) {
             // On a 64-bit platform the list header takes 8 bytes and one buffer 16, so 16 bytes
             // end in the middle of the first buffer. The input then counts as having no channels,
             // while the output keeps its two.
             s.overrideProperty("d", kAudioDevicePropertyStreamConfiguration,
                                kAudioObjectPropertyScopeInput, rawConfig(1, {2}, 16));
         },
         nullptr, 0, 2, 48000, 512},
        {"output configuration claims more buffers than it holds", 48000, 512,
         [](SimulatedBackend& s) {
             // The count says two buffers but 24 bytes hold one. The whole configuration is
             // rejected: the expected output is 0 channels, not the 2 of the buffer that is
             // present.
             s.overrideProperty("d", kAudioDevicePropertyStreamConfiguration,
                                kAudioObjectPropertyScopeOutput, rawConfig(2, {2}, 24));
         },
         nullptr, 2, 0, 48000, 512},
        {"unreadable input configuration", 48000, 512,
         [](SimulatedBackend& s) {
             s.failPropertyRead("d", kAudioDevicePropertyStreamConfiguration,
                                kAudioObjectPropertyScopeInput);
         },
         nullptr, 0, 2, 48000, 512},
        {"unreadable buffer size is left alone", 48000, 8192,
         [](SimulatedBackend& s) {
             // Without a readable size, open cannot tell that 8192 exceeds the capacity, so it
             // must not write a new one.
             s.failPropertyRead("d", kAudioDevicePropertyBufferFrameSize,
                                kAudioObjectPropertyScopeGlobal);
         },
         nullptr, 2, 2, 48000, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SimulatedBackend* sim = installManual({simDevice("d", {2}, {2}, c.rate, c.buffer)});
        // Faults go in before the open, because the open is what reads these properties.
        if (c.fault)
            c.fault(*sim);
        const AudioObjectID id = sim->deviceID("d");
        HalDevice* dev = hal_device_open(id, 4096);
        ASSERT_NE(dev, nullptr);
        // Three forms of expected name: the simulated device's own, the fallback built from the
        // ID, or the literal text of the row, which may be empty.
        const std::string want = !c.name                      ? "Device d"
                                 : std::string(c.name) == "#" ? "Device-" + std::to_string(id)
                                                              : c.name;
        EXPECT_EQ(hal_device_name(dev), want);
        EXPECT_EQ(hal_device_id(dev), id);
        EXPECT_EQ(hal_device_channels_in(dev), c.in);
        EXPECT_EQ(hal_device_channels_out(dev), c.out);
        // A ring exists exactly for a direction that has channels; the rows with a broken
        // configuration check this for one side at a time.
        EXPECT_EQ(hal_device_source_ring(dev) != nullptr, c.in > 0);
        EXPECT_EQ(hal_device_sink_ring(dev) != nullptr, c.out > 0);
        EXPECT_EQ(hal_device_sample_rate(dev), c.wantRate);
        // Needed before the size is read back: in the row with the unreadable buffer size the
        // check itself would otherwise fail to read and see 0.
        sim->clearFaults("d");
        if (c.wantBuffer)
            EXPECT_EQ(bufferFrames(id), c.wantBuffer);
        else
            EXPECT_EQ(bufferFrames(id), c.buffer);
        hal_device_close(dev);
    }
}

TEST(HalDeviceOpen, MultiStreamDevicesCountEveryStreamAndNoChannelsMeansNoRings) {
    SimulatedBackend* sim =
        installManual({simDevice("multi", {2, 1, 4}, {6, 2}), simDevice("none", {}, {})});
    HalDevice* multi = hal_device_open(sim->deviceID("multi"), 4096);
    ASSERT_NE(multi, nullptr);
    // Channels are summed over the streams: 2 + 1 + 4 in and 6 + 2 out. The rings carry that sum
    // as their frame width.
    EXPECT_EQ(hal_device_channels_in(multi), 7u);
    EXPECT_EQ(hal_device_channels_out(multi), 8u);
    EXPECT_EQ(hal_device_source_ring(multi)->channels, 7u);
    EXPECT_EQ(hal_device_sink_ring(multi)->capacity, 4096u);
    hal_device_close(multi);
    HalDevice* none = hal_device_open(sim->deviceID("none"), 4096);
    // Having no channels is no reason to refuse the open; the handle is valid and only the rings
    // are null.
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(hal_device_source_ring(none), nullptr);
    EXPECT_EQ(hal_device_sink_ring(none), nullptr);
    hal_device_close(none);
}

TEST(HalDeviceOpen, RefusesBadCapacitiesAndUnknownDevices) {
    SimulatedBackend* sim = installManual({simDevice("d", {2}, {2})});
    const AudioObjectID id = sim->deviceID("d");
    // 8192 is a power of two yet refused, so size matters as well as form. INT32_MIN has a single
    // bit set and would pass a bare bit test for powers of two, hence its place here.
    for (int32_t bad : {0, -4096, 3, 1000, 4097, 8192, INT32_MIN})
        EXPECT_EQ(hal_device_open(id, bad), nullptr) << bad;
    for (int32_t good : {1, 2, 512, 4096}) {
        HalDevice* dev = hal_device_open(id, good);
        EXPECT_NE(dev, nullptr) << good;
        hal_device_close(dev);
    }
    // The capacity is a good one, so the refusal can only come from the device ID.
    EXPECT_EQ(hal_device_open(9999, 4096), nullptr) << "no IOProc on an unknown device";
}

// Every getter answers 0 or null for a null handle, and the last three calls only have to return.
// The fixture's TearDown relies on this when a test has already closed its device.
TEST(HalDeviceOpen, NullHandlesGetNeutralAnswers) {
    EXPECT_EQ(hal_device_name(nullptr), nullptr);
    EXPECT_EQ(hal_device_id(nullptr), 0u);
    EXPECT_EQ(hal_device_source_ring(nullptr), nullptr);
    EXPECT_EQ(hal_device_sink_ring(nullptr), nullptr);
    EXPECT_EQ(hal_device_channels_in(nullptr), 0u);
    EXPECT_EQ(hal_device_sample_rate(nullptr), 0u);
    EXPECT_EQ(hal_device_io_frames(nullptr), 0u);
    EXPECT_EQ(hal_device_is_master(nullptr), 0);
    EXPECT_EQ(hal_device_io_count(nullptr), 0u);
    EXPECT_EQ(hal_device_src_overrun(nullptr), 0u);
    EXPECT_EQ(hal_device_sink_underrun(nullptr), 0u);
    hal_device_reset_diagnostics(nullptr);
    hal_device_set_master(nullptr, nullptr);
    hal_device_close(nullptr);
}

// Runs a single device "d" by hand, with no engine linked: the test itself plays the engine's part
// by filling the sink ring and emptying the source ring. A test calls open first, since cycle uses
// the backend that open installs.
class HalDeviceCycle : public ::testing::Test {
  protected:
    void open(std::vector<UInt32> in, std::vector<UInt32> out) {
        sim_ = installManual({simDevice("d", in, out)});
        dev_ = hal_device_open(sim_->deviceID("d"), 4096);
        ASSERT_NE(dev_, nullptr);
    }
    void TearDown() override { hal_device_close(dev_); }
    // A null argument passes a null buffer list, as for a cycle without that direction.
    void cycle(Buffers* in, Buffers* out) {
        sim_->runCycle("d", in ? in->list() : nullptr, out ? out->list() : nullptr);
    }

    SimulatedBackend* sim_ = nullptr;
    HalDevice* dev_ = nullptr;
};

TEST_F(HalDeviceCycle, A5000FrameCycleMovesTheCapacityAndSilencesTheRest) {
    open({2}, {2});
    // Asking for the source ring is also what lets cycles start to fill it, so it comes before the
    // first cycle.
    kp_ring* src = hal_device_source_ring(dev_);
    kp_ring* sink = hal_device_sink_ring(dev_);
    std::vector<float> queued(4096 * 2);
    fillPattern(queued, 0.25f);
    ASSERT_EQ(kp_ring_produce(sink, queued.data(), 4096, nullptr), 4096u);

    Buffers in({{2, 5000}}), out({{2, 5000}});
    fillPattern(in.data(0), -0.5f);
    // 9 is neither silence nor a queued value, whose highest is 0.25 + 8191/1024, about 8.25. A
    // sample the cycle failed to write would therefore show up.
    std::fill(out.data(0).begin(), out.data(0).end(), 9.f);
    cycle(&in, &out);

    // The 5000 frames are cut to the ring capacity. The remaining 904 are dropped on input and
    // zeroed on output, and neither counts as an overrun or underrun.
    EXPECT_EQ(hal_device_io_frames(dev_), 4096u);
    EXPECT_EQ(hal_device_io_count(dev_), 1u);
    EXPECT_EQ(kp_ring_used(src), 4096u);
    std::vector<float> got(4096 * 2);
    kp_ring_consume(src, got.data(), 4096, nullptr);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), in.data(0).begin()));
    EXPECT_TRUE(std::equal(queued.begin(), queued.end(), out.data(0).begin()));
    EXPECT_TRUE(std::all_of(out.data(0).begin() + 4096 * 2, out.data(0).end(),
                            [](float v) { return v == 0.f; }));
    EXPECT_EQ(hal_device_sink_underrun(dev_), 0u);
    EXPECT_EQ(hal_device_src_overrun(dev_), 0u);
}

TEST_F(HalDeviceCycle, InterleavesStreamAfterStreamAndCountsRingShortfalls) {
    open({1, 2}, {2, 1});
    kp_ring* src = hal_device_source_ring(dev_);
    Buffers in({{1, 4}, {2, 4}}), out({{2, 4}, {1, 4}});
    in.data(0) = {1, 2, 3, 4};
    in.data(1) = {10, 11, 20, 21, 30, 31, 40, 41};
    cycle(&in, &out);
    std::vector<float> got(12);
    kp_ring_consume(src, got.data(), 4, nullptr);
    // Each ring frame holds three channels: the first from the mono stream, the next two from the
    // stereo stream. Frame 0 is therefore 1, 10, 11.
    EXPECT_EQ(got, (std::vector<float>{1, 10, 11, 2, 20, 21, 3, 30, 31, 4, 40, 41}));
    EXPECT_EQ(hal_device_sink_underrun(dev_), 4u) << "an empty sink ring is silence, counted";

    // The sink ring de-interleaves the same way.
    const std::vector<float> frames{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    kp_ring_produce(hal_device_sink_ring(dev_), frames.data(), 4, nullptr);
    cycle(&in, &out);
    // The stereo buffer takes the first two samples of each three-sample frame, 1, 2 and then 4,
    // 5; the mono buffer below takes the third, 3 and then 6.
    EXPECT_EQ(out.data(0), (std::vector<float>{1, 2, 4, 5, 7, 8, 10, 11}));
    EXPECT_EQ(out.data(1), (std::vector<float>{3, 6, 9, 12}));

    // A full source ring drops the newest frames and counts them.
    for (int i = 0; i < 1100; ++i)
        cycle(&in, nullptr);
    EXPECT_EQ(kp_ring_used(src), 4096u);
    // The first cycle's frames were consumed above, but the second cycle's 4 are still in the
    // ring. With the 1100 cycles here that makes 1101 * 4 = 4404 frames offered, of which 4096 fit
    // and 308 are counted as dropped.
    EXPECT_EQ(hal_device_src_overrun(dev_), 1101u * 4 - 4096);
    hal_device_reset_diagnostics(dev_);
    EXPECT_EQ(hal_device_src_overrun(dev_), 0u);
    // Reset clears both counters; this one still held the 4 frames from the first cycle.
    EXPECT_EQ(hal_device_sink_underrun(dev_), 0u);
}

TEST_F(HalDeviceCycle, StaysWithinEachBuffersOwnSizeAndSkipsBuffersWithoutData) {
    open({2, 2}, {2, 2});
    kp_ring* src = hal_device_source_ring(dev_);
    // The second input buffer is shorter than the first, the first output
    // buffer has no data, the second is shorter: AddressSanitizer catches any
    // access past a buffer.
    Buffers in({{2, 64}, {2, 16}}), out({{2, 64, false}, {2, 16}});
    std::fill(in.data(0).begin(), in.data(0).end(), 0.5f);
    std::fill(in.data(1).begin(), in.data(1).end(), 0.25f);
    std::vector<float> frames(64 * 4, 0.75f);
    kp_ring_produce(hal_device_sink_ring(dev_), frames.data(), 64, nullptr);
    cycle(&in, &out);
    // The first input buffer sets the cycle's length, although the second holds only 16 frames.
    EXPECT_EQ(hal_device_io_frames(dev_), 64u);
    std::vector<float> got(64 * 4);
    kp_ring_consume(src, got.data(), 64, nullptr);
    EXPECT_EQ(got[0], 0.5f);
    EXPECT_EQ(got[2], 0.25f);
    // Frame 15, channel 3 is the last sample of the short buffer; the next line looks at the first
    // sample beyond it, frame 16, channel 2.
    EXPECT_EQ(got[15 * 4 + 3], 0.25f);
    EXPECT_EQ(got[16 * 4 + 2], 0.f) << "frames past a short buffer are silence";
    // The first output buffer has no data to write to, and that must not keep the second from
    // being filled.
    EXPECT_TRUE(
        std::all_of(out.data(1).begin(), out.data(1).end(), [](float v) { return v == 0.75f; }));

    // Frames come from the first input buffer that has data.
    Buffers noData({{2, 32, false}, {2, 8}});
    cycle(&noData, nullptr);
    // The 32-frame buffer has no data, so the length comes from the next one, 8 frames.
    EXPECT_EQ(hal_device_io_frames(dev_), 8u);
}

TEST_F(HalDeviceCycle, OutputOnlyDevicesCountFramesFromTheOutput) {
    open({}, {2});
    const std::vector<float> frames{1, 2, 3, 4, 5, 6};
    kp_ring_produce(hal_device_sink_ring(dev_), frames.data(), 3, nullptr);
    Buffers in({{2, 128}}), out({{2, 3}});
    cycle(&in, &out);
    // The input offers 128 frames and the output 3; a wrong choice of direction would report 128.
    EXPECT_EQ(hal_device_io_frames(dev_), 3u)
        << "input buffers of a device without input are ignored";
    EXPECT_EQ(out.data(0), frames);
}

TEST_F(HalDeviceCycle, InputOnlyDevicesWithoutOutputBuffersOnlyProduce) {
    open({1}, {});
    hal_device_source_ring(dev_);
    Buffers in({{1, 32}});
    cycle(&in, nullptr);
    EXPECT_EQ(hal_device_io_frames(dev_), 32u);
    EXPECT_EQ(kp_ring_used(hal_device_source_ring(dev_)), 32u);
    cycle(nullptr, nullptr);
    // The callback still ran and is counted, which is why the count below is 2 although only one
    // cycle carried audio.
    EXPECT_EQ(hal_device_io_frames(dev_), 32u) << "a cycle without frames keeps the last count";
    EXPECT_EQ(hal_device_io_count(dev_), 2u);
}

TEST_F(HalDeviceCycle, ALayoutMismatchDropsInputAndSilencesOutput) {
    open({2}, {2});
    kp_ring* src = hal_device_source_ring(dev_);
    const std::vector<float> frames(2 * 16, 0.5f);
    kp_ring_produce(hal_device_sink_ring(dev_), frames.data(), 16, nullptr);
    // Changes the streams under the open handle, whose rings were made for two channels each way.
    // The buffers then bring 3 in and 1 out, which no longer fit the frames in the rings.
    sim_->setStreams("d", {stream(kAudioObjectPropertyScopeInput, 3),
                           stream(kAudioObjectPropertyScopeOutput, 1)});
    Buffers in({{3, 16}}), out({{1, 16}});
    std::fill(out.data(0).begin(), out.data(0).end(), 9.f);
    cycle(&in, &out);
    EXPECT_EQ(kp_ring_used(src), 0u);
    EXPECT_EQ(hal_device_src_overrun(dev_), 0u) << "dropped input is not counted";
    EXPECT_TRUE(
        std::all_of(out.data(0).begin(), out.data(0).end(), [](float v) { return v == 0.f; }));
    // The 16 queued frames stay for a later cycle, so the silence is not taken for an underrun
    // either.
    EXPECT_EQ(kp_ring_used(hal_device_sink_ring(dev_)), 16u) << "nothing consumed";
    EXPECT_EQ(hal_device_sink_underrun(dev_), 0u);
}

TEST_F(HalDeviceCycle, AStoppingDeviceTouchesNoBuffer) {
    open({2}, {2});
    hal_device_source_ring(dev_);
    Buffers in({{2, 16}}), out({{2, 16}});
    std::fill(out.data(0).begin(), out.data(0).end(), 9.f);
    // As if a cycle began while close runs: the callback called directly
    // after the stopping flag is up.
    hal_device_close(dev_);
    // Keeps TearDown from closing the same handle a second time.
    dev_ = nullptr;
    // The callback's last argument, its client data, is null here, and it has to return 0 for
    // that.
    EXPECT_EQ(hal_io_proc(0, nullptr, in.list(), nullptr, out.list(), nullptr, nullptr), 0);
}

TEST(HalDeviceMaster, OneCycleCarriesAnInputFrameToTheOwnOutputBitExact) {
    SimulatedBackend* sim = installManual({simDevice("m", {2}, {2}, 48000, 256)});
    HalDevice* dev = hal_device_open(sim->deviceID("m"), 4096);
    ASSERT_NE(dev, nullptr);
    Buffers in({{2, 256}}), out({{2, 256}});
    // Cycles before the ring is handed to the engine leave nothing behind.
    for (int i = 0; i < 20; ++i)
        sim->runCycle("m", in.list(), out.list());

    Engine* engine = engine_create(48000, 256);
    ASSERT_NE(engine, nullptr);
    // The source ring is handed out here for the first time. Had the 20 cycles above been stored,
    // their 5120 frames would have filled it, and the engine would read old audio first.
    const int source = engine_add_source(engine, "m", hal_device_source_ring(dev));
    const int sink = engine_add_sink(engine, "m", hal_device_sink_ring(dev));
    ASSERT_GE(source, 0);
    ASSERT_GE(sink, 0);
    engine_set_route(engine, sink, source);
    hal_device_set_master(dev, engine);
    EXPECT_EQ(hal_device_is_master(dev), 1);
    // Clears whatever the unlinked cycles counted, so the underrun check below speaks only of
    // cycles with the engine linked.
    hal_device_reset_diagnostics(dev);

    // A fixed seed gives the same samples on every run, so a failure can be repeated.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(-0.9f, 0.9f);
    for (int c = 0; c < 5; ++c) {
        for (float& v : in.data(0))
            v = dist(rng);
        sim->runCycle("m", in.list(), out.list());
        // Input and output belong to the same cycle, so the callback has to store the input, tick
        // the engine and then read the sink ring, in that order. Any other order would deliver the
        // audio a cycle late or not at all. The comparison is of raw bytes, 4 for each float.
        ASSERT_EQ(std::memcmp(in.data(0).data(), out.data(0).data(), in.data(0).size() * 4), 0)
            << "cycle " << c;
    }
    // The sequence moves on by 2 for each linked cycle: 5 cycles give 10, and the one cycle after
    // relinking gives 12.
    EXPECT_EQ(engine_tick_sequence(engine), 10u);
    EXPECT_EQ(hal_device_sink_underrun(dev), 0u);

    hal_device_set_master(dev, nullptr);
    EXPECT_EQ(hal_device_is_master(dev), 0);
    sim->runCycle("m", in.list(), out.list());
    EXPECT_EQ(engine_tick_sequence(engine), 10u) << "an unlinked engine is not ticked";
    hal_device_set_master(dev, engine);
    sim->runCycle("m", in.list(), out.list());
    EXPECT_EQ(engine_tick_sequence(engine), 12u) << "linked again";
    // Unlinked and closed before the engine is destroyed, so no cycle can reach an engine that is
    // gone.
    hal_device_set_master(dev, nullptr);
    hal_device_close(dev);
    engine_destroy(engine);
}

// The source ring of a device that opens long before the engine reads it.
// Handed out at open, it fills to capacity and stays there: a plain source
// reads one cycle per tick while the device writes one, so the fill seen at
// the first read persists as latency. Handed out when the engine takes it,
// the first read finds only the cycles since.
TEST(HalDeviceLatency, TheFirstReadStartsFromFreshAudio) {
    for (bool early : {true, false}) {
        SCOPED_TRACE(early ? "ring handed out at open" : "ring handed out to the engine");
        SimulatedBackend* sim = installManual(
            {simDevice("in", {2}, {}, 48000, 512), simDevice("out", {}, {2}, 48000, 512)});
        HalDevice* in = hal_device_open(sim->deviceID("in"), 4096);
        HalDevice* out = hal_device_open(sim->deviceID("out"), 4096);
        ASSERT_TRUE(in && out);
        // Starts the filling at once: at 512 frames a cycle the ring is full after 8 of the 100
        // cycles below, and the rest find no room.
        if (early)
            hal_device_source_ring(in);
        Buffers inBuf({{2, 512}}), outBuf({{2, 512}});
        for (int i = 0; i < 100; ++i) // two engine-less seconds... of cycles
            sim->runCycle("in", inBuf.list(), nullptr);

        Engine* engine = engine_create(48000, 512);
        // In the fresh case this is the first request for the ring, so the engine starts with it
        // empty.
        const int source = engine_add_source(engine, "in", hal_device_source_ring(in));
        const int sink = engine_add_sink(engine, "out", hal_device_sink_ring(out));
        engine_set_route(engine, sink, source);
        // The output device is the master, so its cycles drive the engine's ticks; the input
        // device only fills its ring.
        hal_device_set_master(out, engine);
        uint64_t standing = 0;
        for (int i = 0; i < 50; ++i) {
            sim->runCycle("in", inBuf.list(), nullptr);
            // Measured after the write and before the tick, when the fill is highest. In the early
            // case a tick takes 512 of the 4096 frames, and the next input cycle puts 512 back; in
            // the fresh case the fill moves between 0 and 512.
            standing = kp_ring_used(hal_device_source_ring(in));
            sim->runCycle("out", nullptr, outBuf.list());
        }
        // Fill just before each tick: the audio the tick reads is this old.
        RecordProperty(early ? "standing_frames_early" : "standing_frames_fresh", int(standing));
        if (early)
            EXPECT_EQ(standing, 4096u) << "85 ms at 48 kHz that never drains";
        else
            EXPECT_EQ(standing, 512u) << "one device cycle";
        hal_device_set_master(out, nullptr);
        hal_device_close(in);
        hal_device_close(out);
        engine_destroy(engine);
    }
}
