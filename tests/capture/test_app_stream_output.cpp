/*
 * Exercises the conversion of captured PCM sample buffers into float frames in a ring, with no
 * running capture behind it. Each test builds a buffer with makePcmSampleBuffer, bends it where
 * needed, hands it straight to the output's stream method, then drains the ring or reads the log.
 * Frames are expected in the ring as soon as that call returns, so only the delayed peak report
 * needs the event loop pumped. The output is given a plain pointer to the ring, so each test
 * declares the ring first and the output is destroyed before it.
 */
#include "AppStreamOutput.h"
#include "capture_test_support.h"
#include "kp_scripted_provider.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

using namespace sc;

namespace {

// A private stereo ring of 16,384 frames, as a capture entry holds.
struct TestRing {
    explicit TestRing(uint32_t channels = 2, uint32_t capacity = 16384)
        : data(size_t{capacity} * channels), ring{positions, data.data(), channels, capacity} {}
    uint64_t positions[8] = {};
    // Must stay declared ahead of ring: members are initialised in declaration order, and ring
    // takes data.data(). A copied TestRing would still point into the storage of the one it was
    // copied from.
    std::vector<float> data;
    kp_ring ring;

    std::vector<float> drain() {
        // The ring counts in frames and the vector in samples: 100 stereo frames give 200 floats,
        // and the division below turns them back into 100 frames. An empty ring gives an empty
        // vector.
        std::vector<float> out(kp_ring_used(&ring) * ring.channels);
        kp_ring_consume(&ring, out.data(), static_cast<uint32_t>(out.size() / ring.channels),
                        nullptr);
        return out;
    }
};

// Only fills the stream argument that the output's callbacks take. The completions passed to it
// are never called, so a test must not wait for one.
class NullStream : public SCStream {
  public:
    std::optional<NSError> addStreamOutput(std::shared_ptr<SCStreamOutput>, SCStreamOutputType,
                                           SampleHandlerQueue) override {
        return std::nullopt;
    }
    void startCapture(SCCompletion) override {}
    void stopCapture(SCCompletion) override {}
};

// Channel 1 at frame 5 gives 1005 / 32768 - 0.5, about -0.4693, while channel 0 gives about
// -0.4998, so swapped channels show up at once. The values repeat every 1000 frames.
double ramp(uint32_t frame, uint32_t channel) {
    // Distinct, exactly representable in 16 bits: channel c, frame f.
    return (double(channel) * 1000.0 + double(frame % 1000)) / 32768.0 - 0.5;
}

struct ConversionCase {
    // Becomes the suffix of the generated test name, so it has to be unique and made of letters
    // and digits only.
    const char* name;
    PcmLayout layout;
    uint32_t frames;
    // Differs from frames only where the output is expected to cut a long buffer.
    uint32_t expectedFrames;
    // Source channels that land left and right.
    uint32_t leftChannel, rightChannel;
};

class ConversionTable : public CaptureTestBase,
                        public ::testing::WithParamInterface<ConversionCase> {};

TEST_P(ConversionTable, WritesStereoFloatFramesOfTheFirstTwoChannels) {
    const ConversionCase& c = GetParam();
    TestRing ring;
    auto output = std::make_shared<AppStreamOutput>(&ring.ring, 2);
    NullStream stream;
    output->stream(stream, *makePcmSampleBuffer(c.layout, c.frames, ramp),
                   SCStreamOutputType::audio);
    const std::vector<float> got = ring.drain();
    // Has to be a fatal check, because the loop below indexes got by the expected frame count.
    ASSERT_EQ(got.size(), size_t{c.expectedFrames} * 2);
    for (uint32_t f = 0; f < c.expectedFrames; ++f) {
        ASSERT_FLOAT_EQ(got[f * 2], float(ramp(f, c.leftChannel))) << "frame " << f;
        ASSERT_FLOAT_EQ(got[f * 2 + 1], float(ramp(f, c.rightChannel))) << "frame " << f;
    }
}

// The layout braces hold sample kind, channel count and whether the channels are interleaved. Mono
// cases name channel 0 for both sides, since the one channel is copied left and right. In the last
// case 10000 frames would fit the 16384-frame ring, so the cut to 8192 comes from the output's
// limit per buffer and not from a full ring.
INSTANTIATE_TEST_SUITE_P(
    Formats, ConversionTable,
    ::testing::Values(
        ConversionCase{"FloatPlanarStereo", {PcmKind::float32, 2, false}, 1024, 1024, 0, 1},
        ConversionCase{"FloatInterleavedStereo", {PcmKind::float32, 2, true}, 1024, 1024, 0, 1},
        ConversionCase{"Int16InterleavedStereo", {PcmKind::int16, 2, true}, 512, 512, 0, 1},
        ConversionCase{"Int16PlanarStereo", {PcmKind::int16, 2, false}, 512, 512, 0, 1},
        ConversionCase{"FloatInterleavedMono", {PcmKind::float32, 1, true}, 300, 300, 0, 0},
        ConversionCase{"FloatPlanarMono", {PcmKind::float32, 1, false}, 300, 300, 0, 0},
        ConversionCase{"Int16InterleavedMono", {PcmKind::int16, 1, true}, 300, 300, 0, 0},
        ConversionCase{"FloatInterleavedSixChannels", {PcmKind::float32, 6, true}, 256, 256, 0, 1},
        // Nine buffers need a list larger than the reusable area.
        ConversionCase{"FloatPlanarNineBuffers", {PcmKind::float32, 9, false}, 256, 256, 0, 1},
        ConversionCase{"LongBufferIsCut", {PcmKind::float32, 2, false}, 10000, 8192, 0, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CaptureTestBase, SixteenBitFullScaleValues) {
    TestRing ring;
    auto output = std::make_shared<AppStreamOutput>(&ring.ring, 2);
    NullStream stream;
    auto sbuf = makePcmSampleBuffer({PcmKind::int16, 2, true}, 1024,
                                    [](uint32_t, uint32_t c) { return c == 0 ? 0.5 : -1.0; });
    output->stream(stream, *sbuf, SCStreamOutputType::audio);
    const auto got = ring.drain();
    ASSERT_EQ(got.size(), 2048u);
    for (size_t f = 0; f < 1024; ++f) {
        // Exact equality pins the scale to 32768: the 16-bit samples 16384 and -32768 become 0.5
        // and -1.0. Dividing by 32767 would give about 0.50002 and -1.00003.
        ASSERT_EQ(got[f * 2], 0.5f);
        ASSERT_EQ(got[f * 2 + 1], -1.0f);
    }
    // The peak is a magnitude, so the right side's -1.0 outweighs the left side's 0.5.
    EXPECT_EQ(output->maxPeak(), 1.0f);
}

TEST_F(CaptureTestBase, PlanarListWithOneBufferIsCopiedToBothSides) {
    TestRing ring;
    auto output = std::make_shared<AppStreamOutput>(&ring.ring, 2);
    NullStream stream;
    auto sbuf = makePcmSampleBuffer({PcmKind::float32, 2, false}, 100, ramp);
    // The format still claims two channels while the list now holds one buffer, so the output has
    // to go by the buffers present and use the left one for both sides.
    sbuf->buffers.pop_back();
    output->stream(stream, *sbuf, SCStreamOutputType::audio);
    const auto got = ring.drain();
    ASSERT_EQ(got.size(), 200u);
    for (uint32_t f = 0; f < 100; ++f) {
        ASSERT_FLOAT_EQ(got[f * 2], float(ramp(f, 0)));
        ASSERT_FLOAT_EQ(got[f * 2 + 1], float(ramp(f, 0)));
    }
}

// Buffers that are ignored as a whole.
TEST_F(CaptureTestBase, UnsupportedBuffersWriteNothing) {
    TestRing ring;
    auto output = std::make_shared<AppStreamOutput>(&ring.ring, 2);
    NullStream stream;
    // One output takes all of these buffers, so the order matters for the log checks: this one
    // must be delivered first for the first-sample line to show bits=32.
    auto int32 = makePcmSampleBuffer({PcmKind::int32, 2, true}, 64, ramp);
    auto int24 = makePcmSampleBuffer({PcmKind::int32, 2, true}, 64, ramp);
    // Only the description changes; the bytes stay as they were built. The buffer must be turned
    // down by its declared bit depth.
    int24->format->mBitsPerChannel = 24;
    auto float64 = makePcmSampleBuffer({PcmKind::float32, 1, true}, 64, ramp);
    float64->format->mBitsPerChannel = 64; // would be read as pairs of floats
    auto noFormat = makePcmSampleBuffer({PcmKind::float32, 2, true}, 64, ramp);
    noFormat->format.reset();
    auto noChannels = makePcmSampleBuffer({PcmKind::float32, 2, true}, 64, ramp);
    noChannels->format->mChannelsPerFrame = 0;
    auto noFrames = makePcmSampleBuffer({PcmKind::float32, 2, true}, 64, ramp);
    noFrames->numSamples = 0;
    auto sizeFails = makePcmSampleBuffer({PcmKind::float32, 2, true}, 64, ramp);
    sizeFails->sizeQueryStatus = -50;
    auto extractFails = makePcmSampleBuffer({PcmKind::float32, 2, true}, 64, ramp);
    extractFails->extractStatus = -12731;
    // The failing size query comes before the failing extraction, and the checks below expect a
    // log line for the first and none for the second.
    for (const auto& sbuf :
         {int32, int24, float64, noFormat, noChannels, noFrames, sizeFails, extractFails}) {
        output->stream(stream, *sbuf, SCStreamOutputType::audio);
    }
    auto screen = makePcmSampleBuffer({PcmKind::float32, 2, true}, 64, ramp);
    output->stream(stream, *screen, SCStreamOutputType::screen);
    EXPECT_EQ(kp_ring_used(&ring.ring), 0u);
    // One line for the first audio sample (the 32-bit integer one), one for
    // the first screen sample,
    // and the extraction failure only once.
    const QString log = recentLog();
    EXPECT_EQ(log.count(QStringLiteral(
                  "收到音频采样 type=1 ch=2 frames=64 rate=48000 flags=0xc bits=32")),
              1);
    EXPECT_EQ(log.count(QStringLiteral("收到视频采样 type=0")), 1);
    EXPECT_EQ(log.count(QStringLiteral("AudioBufferList 尺寸查询失败 st=-50 needed=0")), 1);
    EXPECT_EQ(log.count(QStringLiteral("AudioBufferList 提取失败")), 0);
}

// Malformed buffers: the conversion stays inside every buffer's byte size
// (AddressSanitizer checks the reads) and writes only whole frames it has.
TEST_F(CaptureTestBase, MalformedBuffersAreReadOnlyWithinTheirBytes) {
    TestRing ring;
    auto output = std::make_shared<AppStreamOutput>(&ring.ring, 2);
    NullStream stream;

    auto shortInterleaved = makePcmSampleBuffer({PcmKind::float32, 2, true}, 512, ramp);
    // That makes 805 bytes. At 8 bytes per stereo float frame, 100 frames fit and the 5 bytes left
    // over must not become a frame.
    shortInterleaved->buffers[0].bytes.resize(100 * 2 * sizeof(float) + 5); // 100 whole frames
    output->stream(stream, *shortInterleaved, SCStreamOutputType::audio);
    EXPECT_EQ(kp_ring_used(&ring.ring), 100u);
    // Emptied after each case so that the next fill count starts from zero.
    ring.drain();

    auto shortRight = makePcmSampleBuffer({PcmKind::int16, 2, false}, 512, ramp);
    // The right side now has 155 bytes, which is 77 whole 16-bit samples, while the left still has
    // 512. The shorter side sets the frame count, so that neither is read past its end.
    shortRight->buffers[1].bytes.resize(77 * 2 + 1);
    output->stream(stream, *shortRight, SCStreamOutputType::audio);
    EXPECT_EQ(kp_ring_used(&ring.ring), 77u);
    ring.drain();

    // Six channels claimed, bytes for two: a frame stride of six samples
    // fits a third as many frames.
    auto wrongChannels = makePcmSampleBuffer({PcmKind::float32, 2, true}, 600, ramp);
    // The buffer holds 600 * 2 * 4 = 4800 bytes, and a frame of six floats takes 24, hence the 200
    // frames expected.
    wrongChannels->format->mChannelsPerFrame = 6;
    output->stream(stream, *wrongChannels, SCStreamOutputType::audio);
    EXPECT_EQ(kp_ring_used(&ring.ring), 200u);
    ring.drain();

    auto empty = makePcmSampleBuffer({PcmKind::float32, 2, false}, 512, ramp);
    empty->buffers[0].bytes.clear();
    empty->buffers[1].bytes.clear();
    output->stream(stream, *empty, SCStreamOutputType::audio);

    auto noBuffers = makePcmSampleBuffer({PcmKind::float32, 2, true}, 512, ramp);
    noBuffers->buffers.clear();
    output->stream(stream, *noBuffers, SCStreamOutputType::audio);

    // Buffers without data (the two above and this one) read as silence.
    auto nullData = makePcmSampleBuffer({PcmKind::float32, 2, true}, 64, ramp);
    nullData->buffers[0].nullData = true;
    output->stream(stream, *nullData, SCStreamOutputType::audio);
    const auto silence = ring.drain();
    // Unlike a short buffer, one with no data at all still yields its full frame count, so the
    // stream keeps its timing. The three buffers add up to 1088 frames, or 2176 samples.
    EXPECT_EQ(silence.size(), (512u + 512u + 64u) * 2);
    for (float s : silence) {
        ASSERT_EQ(s, 0.0f);
    }
}

TEST_F(CaptureTestBase, RingOfAnotherShapeIsRefused) {
    TestRing mono(1);
    auto output = std::make_shared<AppStreamOutput>(&mono.ring, 2);
    NullStream stream;
    // The output was made for two channels and the ring has one, so the whole buffer must be
    // refused. The ring has to stay empty here because the mono output below reuses it.
    output->stream(stream, *makePcmSampleBuffer({PcmKind::float32, 2, true}, 8192, ramp),
                   SCStreamOutputType::audio);
    EXPECT_EQ(kp_ring_used(&mono.ring), 0u);

    // A mono output on a mono ring keeps the left side only.
    auto monoOutput = std::make_shared<AppStreamOutput>(&mono.ring, 1);
    monoOutput->stream(stream, *makePcmSampleBuffer({PcmKind::float32, 2, true}, 8192, ramp),
                       SCStreamOutputType::audio);
    const auto got = mono.drain();
    ASSERT_EQ(got.size(), 8192u);
    // The index tells the possible mistakes apart: the left sample is 5 / 32768 - 0.5, about
    // -0.4998, a mix of both sides would give about -0.4846, and an interleaved copy would put
    // frame 2 of the right channel here.
    EXPECT_FLOAT_EQ(got[5], float(ramp(5, 0)));
}

TEST_F(CaptureTestBase, FullRingDropsTheNewFramesAndReportsTheFill) {
    TestRing ring;
    auto output = std::make_shared<AppStreamOutput>(&ring.ring, 2);
    NullStream stream;
    auto block = makePcmSampleBuffer({PcmKind::float32, 2, false}, 8192, ramp);
    output->stream(stream, *block, SCStreamOutputType::audio);
    // Two blocks of 8192 frames fill the 16384-frame ring exactly, leaving no room for the 100
    // frames that follow.
    output->stream(stream, *block, SCStreamOutputType::audio);
    auto other = makePcmSampleBuffer({PcmKind::float32, 2, false}, 100,
                                     [](uint32_t, uint32_t) { return 0.25; });
    output->stream(stream, *other, SCStreamOutputType::audio);
    EXPECT_EQ(kp_ring_used(&ring.ring), 16384u);
    const auto got = ring.drain();
    // The last sample is still the ramp's, (1000 + 191) / 32768 - 0.5, and not 0.25, so old frames
    // were neither overwritten nor pushed out.
    EXPECT_FLOAT_EQ(got.back(), float(ramp(8191, 1)));
    // The first buffer's report; the next comes only 5 s later.
    EXPECT_EQ(recentLog().count(QStringLiteral("环形占用 8192 / 16384 帧")), 1);
}

TEST_F(CaptureTestBase, DetachedOutputIgnoresBuffersSilently) {
    TestRing ring;
    auto output = std::make_shared<AppStreamOutput>(&ring.ring, 2);
    NullStream stream;
    output->detachRing();
    output->stream(stream, *makePcmSampleBuffer({PcmKind::float32, 2, false}, 64, ramp),
                   SCStreamOutputType::audio);
    EXPECT_EQ(kp_ring_used(&ring.ring), 0u);
    // Detaching must also silence the first-sample log line, not just the write.
    EXPECT_EQ(recentLog().count(QStringLiteral("收到音频采样")), 0);
}

TEST_F(CaptureTestBase, StopAndContentRectAreLoggedAndStopIsReported) {
    TestRing ring;
    auto output = std::make_shared<AppStreamOutput>(&ring.ring, 2);
    NullStream stream;
    int stops = 0;
    output->setOnStop([&] { ++stops; });
    // The type of the second argument selects the callback: an optional error means the stream
    // stopped, a CGRect means the content area changed. The optional is spelled out so that the
    // empty one below picks the stop overload too.
    output->stream(stream,
                   std::optional<NSError>(NSError{"SCStreamErrorDomain", -3805, "Stream stopped"}));
    output->stream(stream, std::optional<NSError>());
    output->stream(stream, CGRect{10, 20, 1280, 720});
    // Both the failed and the normal stop run the handler; the content area update does not.
    EXPECT_EQ(stops, 2);
    const QString log = recentLog();
    EXPECT_TRUE(log.contains(QStringLiteral("按 App 捕获：内容区域更新 (10,20 1280×720)")));
    EXPECT_TRUE(
        log.contains(QStringLiteral("流停止（SCStreamErrorDomain -3805）：Stream stopped")));
    EXPECT_TRUE(log.contains(QStringLiteral("流停止（正常）")));
}

TEST_F(CaptureTestBase, PeakIsReportedTwoSecondsAfterTheFirstAudio) {
    TestRing ring;
    auto output = std::make_shared<AppStreamOutput>(&ring.ring, 2);
    NullStream stream;
    output->stream(
        stream,
        *makePcmSampleBuffer({PcmKind::float32, 2, false}, 64,
                             [](uint32_t, uint32_t c) { return c == 0 ? 0.125 : -0.25; }),
        SCStreamOutputType::audio);
    // One buffer is enough: the report must come with no further audio, so the event loop is
    // pumped until it appears. The expected 0.25000 is the larger magnitude of 0.125 and -0.25,
    // and the 10 s limit leaves room beyond the 2 s delay on a slow machine.
    EXPECT_TRUE(pumpUntil(
        [&] { return recentLog().contains(QStringLiteral("2 秒内音频峰值 0.25000")); }, 10.0));
}

} // namespace
