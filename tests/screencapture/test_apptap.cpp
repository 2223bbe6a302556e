/*
 * Exercises an audio tap from both ends inside one process: a writer publishes float frames under
 * its process id, and a reader or a provider finds it through a registry folder and takes the
 * frames out. The fixture gives each of its tests a registry folder of its own. The stream test
 * follows samples from the writer to an output and then closes the writer to end the stream. The
 * converter tests at the end need neither registry nor writer and feed samples in directly.
 */
#include "PosixTestSupport.h"
#include "kp_apptap.h"
#include "kp_apptap_provider.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <unistd.h>

using namespace sc;

namespace {

// Points the registry at a private folder for the test.
class TapFixture : public ::testing::Test {
  protected:
    // The process id and the test name together make the folder unique, so test processes running
    // side by side do not see each other's entries. The variable stays set after TearDown, and the
    // next SetUp points it at a new folder.
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("kp_apptap_test_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
        ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::filesystem::path dir_;
};

// Collects the stereo frames an output receives.
class CollectingOutput : public SCStreamOutput {
  public:
    // A failed ASSERT here leaves only this callback, not the test that is waiting for the frames.
    // Each channel arrives in a buffer of its own, so both are indexed by frame.
    void stream(SCStream&, const CMSampleBuffer& sbuf, SCStreamOutputType type) override {
        ASSERT_EQ(type, SCStreamOutputType::audio);
        const AudioStreamBasicDescription* asbd = CMSampleBufferGetStreamBasicDescription(sbuf);
        ASSERT_NE(asbd, nullptr);
        std::lock_guard lock(mutex);
        rate = asbd->mSampleRate;
        flags = asbd->mFormatFlags;
        ASSERT_EQ(sbuf.buffers.size(), 2u);
        const auto* l = reinterpret_cast<const float*>(sbuf.buffers[0].bytes.data());
        const auto* r = reinterpret_cast<const float*>(sbuf.buffers[1].bytes.data());
        for (uint32_t f = 0; f < sbuf.numSamples; ++f) {
            left.push_back(l[f]);
            right.push_back(r[f]);
        }
        changed.notify_all();
    }
    // Returns false after 20 seconds without enough frames. The predicate looks at the total, so
    // frames that came before the call count too.
    bool waitFor(size_t frames) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(20),
                                [&] { return left.size() >= frames; });
    }
    // Guards the vectors and the format fields, so a test has to hold it while reading them as
    // frames may still arrive.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<float> left, right;
    double rate = 0;
    uint32_t flags = 0;
};

class RecordingDelegate : public SCStreamDelegate {
  public:
    void stream(SCStream&, const std::optional<NSError>& e) override {
        std::lock_guard lock(mutex);
        stopped = true;
        error = e;
        changed.notify_all();
    }
    // The flag stays set once the stream has stopped, so a stop reported before this call is not
    // missed.
    bool waitStopped() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(20), [&] { return stopped; });
    }
    std::mutex mutex;
    std::condition_variable changed;
    bool stopped = false;
    std::optional<NSError> error;
};

// Runs each task at once on the thread that hands it over, so the outputs lock their own data
// instead of relying on a queue thread.
SampleHandlerQueue inlineQueue() {
    return [](std::function<void()> task) { task(); };
}

} // namespace

TEST_F(TapFixture, WriterIsListedAndRemovedOnClose) {
    // An empty bundle id, nine channels and a rate of zero are each refused with null.
    EXPECT_EQ(kp_apptap_writer_open("", "x", 48000, 2), nullptr);
    EXPECT_EQ(kp_apptap_writer_open("a.b", "x", 48000, 9), nullptr);
    EXPECT_EQ(kp_apptap_writer_open("a.b", "x", 0, 2), nullptr);

    kp_apptap_writer* w = kp_apptap_writer_open("com.example.player", "Player", 44100, 1);
    ASSERT_NE(w, nullptr);
    kp_apptap_entry entries[4];
    ASSERT_EQ(kp_apptap_list(entries, 4), 1u);
    EXPECT_EQ(entries[0].pid, ::getpid());
    EXPECT_STREQ(entries[0].bundle_id, "com.example.player");
    EXPECT_STREQ(entries[0].name, "Player");
    EXPECT_EQ(entries[0].rate, 44100u);
    EXPECT_EQ(entries[0].channels, 1u);

    AppTapProvider provider;
    // The checks inside the handler would pass silently if it were never called, so this flag
    // proves that it ran, and before the call returned.
    bool answered = false;
    provider.getShareableContent(false, true, [&](auto content, const auto& error) {
        answered = true;
        ASSERT_FALSE(error);
        ASSERT_EQ(content->applications.size(), 1u);
        ASSERT_EQ(content->windows.size(), 1u);
        EXPECT_EQ(content->windows[0].owningApplication->processID, ::getpid());
        EXPECT_EQ(content->windows[0].windowLayer, 0);
        EXPECT_GT(content->windows[0].frame.width * content->windows[0].frame.height, 0);
    });
    EXPECT_TRUE(answered);
    EXPECT_EQ(provider.activationPolicyForProcess(::getpid()), ActivationPolicy::regular);
    EXPECT_TRUE(provider.preflightScreenCaptureAccess());

    kp_apptap_writer_close(w);
    EXPECT_EQ(kp_apptap_list(entries, 4), 0u);
    EXPECT_EQ(provider.activationPolicyForProcess(::getpid()), std::nullopt);
}

// The tapped program may truncate its segment while we read it; that must
// cost the tap, never the application.
TEST_F(TapFixture, ASegmentTruncatedUnderTheReaderEndsTheTapNotTheProcess) {
    kp_apptap_writer* w = kp_apptap_writer_open("com.example.player", "Player", 48000, 2);
    ASSERT_NE(w, nullptr);
    // The reader looks the tap up by process id, and here the writer belongs to this same process.
    kp_apptap_reader* r = kp_apptap_reader_open(::getpid());
    ASSERT_NE(r, nullptr);
    // More than the first page holds, so the read reaches the lost pages.
    std::vector<float> frames(2 * 1024, 0.5f);
    // 1024 stereo frames of 4-byte floats take 8192 bytes, twice the 4096 that remain after the
    // cut below.
    ASSERT_EQ(kp_apptap_write(w, frames.data(), 1024), 1024u);
    // The name has to match the segment the writer made. With the prefix t1 it starts with "/t1_",
    // without one just with "/", and it ends in the process id.
    const char* prefix = std::getenv("KP_TEST_SHM_PREFIX");
    const std::string name = "/" + std::string(prefix ? prefix : "") + (prefix ? "_" : "") +
                             "zorvane_kelpaminter_tap_" + std::to_string(::getpid());
    ASSERT_TRUE(TruncateSegmentElsewhere(name, 4096)); // the header page stays, the data goes
    kp_ring_consume(kp_apptap_reader_ring(r), frames.data(), 1024, nullptr);
    // The buffer still held 0.5 from the write, so a zero here shows that the read replaced the
    // lost samples with silence.
    EXPECT_EQ(frames.back(), 0.0f);
    EXPECT_FALSE(kp_apptap_reader_alive(r));
    kp_apptap_reader_close(r);
    kp_apptap_writer_close(w);
}

// The reader checks the rate it will convert from: a rate far below any
// audio rate would make the converter's output grow without bound.
TEST_F(TapFixture, ReaderRefusesARateOutsideAudioRates) {
    for (uint32_t rate : {1u, 999u}) {
        // The writer accepts these rates, so it is the reader that has to turn them down.
        kp_apptap_writer* w = kp_apptap_writer_open("com.example.slow", "Slow", rate, 2);
        ASSERT_NE(w, nullptr) << rate;
        EXPECT_EQ(kp_apptap_reader_open(::getpid()), nullptr) << rate;
        kp_apptap_writer_close(w);
    }
    kp_apptap_writer* w = kp_apptap_writer_open("com.example.fine", "Fine", 8000, 2);
    kp_apptap_reader* r = kp_apptap_reader_open(::getpid());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(kp_apptap_reader_rate(r), 8000u);
    kp_apptap_reader_close(r);
    kp_apptap_writer_close(w);
}

TEST_F(TapFixture, StaleEntryOfADeadProcessIsDropped) {
    // A registry entry whose process is gone must not be listed.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit without closing its writer, which leaves the registry entry
    // behind. Its exit code tells the parent whether an entry was made at all, as the test would
    // otherwise pass with nothing to drop.
    if (child == 0) {
        ::_exit(kp_apptap_writer_open("com.example.gone", "Gone", 48000, 2) ? 0 : 1);
    }
    int status = 0;
    // Waiting also reaps the child. Until then it would be a zombie that still holds its process
    // id.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_EQ(WEXITSTATUS(status), 0);
    kp_apptap_entry entries[4];
    EXPECT_EQ(kp_apptap_list(entries, 4), 0u);
    // Once the listing has returned, the entry is gone from the disk too, not merely left out of
    // the result.
    EXPECT_FALSE(
        std::filesystem::exists(dir_ / "zorvane-kelpaminter-apptap" / std::to_string(child)));
    EXPECT_EQ(kp_apptap_reader_open(child), nullptr);
}

TEST_F(TapFixture, StreamDeliversConvertedStereoFloatAndStopsWhenTheTapEnds) {
    kp_apptap_writer* w = kp_apptap_writer_open("com.example.tone", "Tone", 24000, 1);
    ASSERT_NE(w, nullptr);
    AppTapProvider provider;
    SCContentFilter filter;
    // The filter is filled in by hand, without asking the provider for its content first.
    filter.window.owningApplication = SCRunningApplication{"com.example.tone", "Tone", ::getpid()};
    SCStreamConfiguration config;
    config.capturesAudio = true;
    config.sampleRate = 48000;
    config.channelCount = 2;
    auto delegate = std::make_shared<RecordingDelegate>();
    auto output = std::make_shared<CollectingOutput>();
    auto stream = provider.makeStream(filter, config, delegate);
    ASSERT_FALSE(stream->addStreamOutput(output, SCStreamOutputType::audio, inlineQueue()));
    // Starts out holding an error, so the check below passes only if the handler has run and
    // reported none.
    std::optional<NSError> startError{NSError{}};
    stream->startCapture([&](const std::optional<NSError>& e) { startError = e; });
    ASSERT_FALSE(startError);

    // A ramp at half the capture rate: every second output frame lies
    // halfway between two input frames.
    std::vector<float> ramp(2400);
    for (size_t i = 0; i < ramp.size(); ++i) {
        // Dividing by a power of two keeps each input sample exact in a float, so rounding in the
        // ramp cannot blur the steps checked later.
        ramp[i] = float(i) / 4096.0f;
    }
    ASSERT_EQ(kp_apptap_write(w, ramp.data(), uint32_t(ramp.size())), ramp.size());
    // 2400 frames at 24000 Hz last 0.1 s, which is about 4800 frames at 48000 Hz. Waiting for 4000
    // leaves room for frames that are still held back.
    ASSERT_TRUE(output->waitFor(4000));
    {
        // More frames may arrive meanwhile, and a push_back could move the storage being read.
        std::lock_guard lock(output->mutex);
        EXPECT_EQ(output->rate, 48000);
        EXPECT_TRUE(output->flags & kAudioFormatFlagIsFloat);
        EXPECT_TRUE(output->flags & kAudioFormatFlagIsNonInterleaved);
        for (size_t k = 1; k < 4000; ++k) {
            // The input climbs by 1/4096 per frame and there are two output frames for each, so
            // the step is half of that. A repeated or dropped frame would show up as a step of the
            // wrong size.
            ASSERT_NEAR(output->left[k] - output->left[k - 1], 0.5f / 4096.0f, 1e-6f) << k;
            // The single input channel has to reach both output channels unchanged.
            ASSERT_EQ(output->left[k], output->right[k]);
        }
    }
    // Closing the writer is what ends the stream here, and the delegate must be given an error for
    // it. The stopCapture that follows therefore meets a stream that has already ended.
    kp_apptap_writer_close(w);
    ASSERT_TRUE(delegate->waitStopped());
    EXPECT_TRUE(delegate->error);
    stream->stopCapture(nullptr);
}

TEST(TapConverter, KeepsTheFirstTwoChannelsAtEqualRates) {
    // The input is three frames of three channels: 1 2 3, 4 5 6 and 7 8 9. The third channel is
    // dropped, which leaves 1 2 and 4 5, while the frame starting with 7 is the one held back.
    TapConverter converter(48000, 3, 48000, 2);
    const float in[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    std::vector<float> out;
    converter.convert(in, 3, out);
    // One frame stays behind until the next one shows where it leads.
    EXPECT_EQ(out, (std::vector<float>{1, 2, 4, 5}));
}

TEST(TapConverter, ChangesTheRateAcrossCalls) {
    // 44100 -> 48000 over many small calls yields the expected frame count
    // and a continuous ramp.
    TapConverter converter(44100, 1, 48000, 2);
    std::vector<float> out;
    float x = 0;
    // 441 calls of 100 frames make 44100, one second of input. A block is worth about 108.84
    // output frames, so the converter has to carry the fractional position and the last frame from
    // one call to the next.
    for (int call = 0; call < 441; ++call) {
        float block[100];
        for (float& s : block) {
            s = x;
            x += 1.0f / 44100.0f;
        }
        // Output is appended to what earlier calls left in the vector, so it holds the whole
        // second at the end.
        converter.convert(block, 100, out);
    }
    EXPECT_NEAR(double(out.size() / 2), 48000.0, 2.0);
    // Steps by two to compare left samples only. The ramp rises by 1 per second, so neighbouring
    // output frames differ by 1/48000, also where two calls meet.
    for (size_t k = 2; k < out.size(); k += 2) {
        ASSERT_NEAR(out[k] - out[k - 2], 1.0f / 48000.0f, 1e-6f) << k;
    }
}
