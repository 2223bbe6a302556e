// The PipeWire provider's threads under churn: capture streams of a playing
// program are started and stopped over and over while another thread scans
// and asks for the permission, samples arrive on a queue thread of their
// own, and the player comes and goes. Run under ThreadSanitizer.
#include "../support/SlowBuild.h"
#include "PrivatePipeWire.h"
#include "kp_pipewire_provider.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <thread>

namespace {

constexpr const char* kSink = "kp-stress-speakers";
constexpr const char* kBundleId = "com.example.churn";

// A serial queue on a thread of its own, as the capture queue is.
class WorkerQueue {
  public:
    WorkerQueue() : thread_([this] { run(); }) {}
    // Tasks still queued when the destructor runs are not dropped: run() returns only once the
    // deque is empty, so join() waits until the last of them has finished. Setting done_ under the
    // mutex keeps the wakeup from falling between the worker's check and its wait.
    ~WorkerQueue() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }
    void async(std::function<void()> task) {
        {
            std::lock_guard lock(mutex_);
            tasks_.push_back(std::move(task));
        }
        wake_.notify_one();
    }

  private:
    void run() {
        std::unique_lock lock(mutex_);
        while (true) {
            wake_.wait(lock, [&] { return done_ || !tasks_.empty(); });
            // The wait ends for a task or for done_, so an empty deque here can only mean done_.
            // With tasks left, the loop goes on draining them even after done_ is set.
            if (tasks_.empty()) {
                return;
            }
            std::function<void()> task = std::move(tasks_.front());
            tasks_.pop_front();
            // The task runs unlocked, so it may itself call async(), and producers are not held up
            // behind it. Order still holds, because this one thread takes every task from the
            // front.
            lock.unlock();
            task();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    bool done_ = false;
    // Declared last, so the mutex, the condition, the deque and done_ exist before the new thread
    // enters run() and uses them.
    std::thread thread_;
};

// The counters are atomic because frames grows on the queue's thread while the test thread reads
// it.
class CountingOutput : public sc::SCStreamOutput, public sc::SCStreamDelegate {
  public:
    void stream(sc::SCStream&, const sc::CMSampleBuffer& sbuf, sc::SCStreamOutputType) override {
        frames += sbuf.numSamples;
    }
    void stream(sc::SCStream&, const std::optional<sc::NSError>&) override { ++stops; }
    std::atomic<uint64_t> frames{0};
    std::atomic<int> stops{0};
};

TEST(PipeWireCaptureStress, StreamsStartAndStopWhileScansAndPlayersComeAndGo) {
    std::string whyNot;
    auto pw = PrivatePipeWire::start(&whyNot);
    if (!pw) {
        GTEST_SKIP() << whyNot;
    }
    pw->exportEnvironment();
    ASSERT_NE(pw->createNullNode(kSink, "Stress Speakers", "Audio/Sink"), 0u);
    const std::string wav = pw->dir() + "/churn.wav";
    if (!pw->run({"sox", "-n", "-r", "48000", "-c", "2", "-e", "floating-point", "-b", "32", wav,
                  "synth", "60", "sine", "500", "vol", "0.3"})) {
        GTEST_SKIP() << "sox is not installed: no tone to play";
    }
    const std::vector<std::string> player{
        "pw-cat", "--playback", "--target",
        kSink,    "-P",         std::string("{ application.id=") + kBundleId + " }",
        wav};
    auto playing = pw->spawn(player);

    auto provider = std::make_shared<sc::PipeWireCaptureProvider>();
    ASSERT_TRUE(provider->connected());
    // The handler writes to a local by reference, so this relies on getShareableContent answering
    // before it returns. The scanner and the test loop both call it, each call with its own
    // result. Null content counts as no windows, and the last match wins.
    const auto window = [&]() -> std::optional<sc::SCWindow> {
        std::optional<sc::SCWindow> found;
        provider->getShareableContent(false, true, [&](auto content, const auto&) {
            for (const sc::SCWindow& w : content ? content->windows : std::vector<sc::SCWindow>{}) {
                if (w.owningApplication && w.owningApplication->bundleIdentifier == kBundleId) {
                    found = w;
                }
            }
        });
        return found;
    };
    ASSERT_TRUE(WaitFor([&] { return window().has_value(); }, std::chrono::seconds(20)));

    std::atomic<bool> done{false};
    // Keeps scans and permission queries running alongside the stream churn below. It borrows
    // done, window and provider by reference, so it has to be joined before they go out of scope.
    std::thread scanner([&] {
        while (!done) {
            window();
            provider->preflightScreenCaptureAccess();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });

    // Lives outside the loop because the handler of each stream holds a reference to it, and so it
    // outlasts the streams.
    WorkerQueue queue;
    auto output = std::make_shared<CountingOutput>();
    sc::SCStreamConfiguration config;
    config.capturesAudio = true;
    int started = 0;
    for (int round = 0; round < 60; ++round) {
        // True in rounds 10, 30 and 50.
        if (round % 20 == 10) {
            playing = pw->spawn(player); // the old player ends, a new one starts
        }
        const std::optional<sc::SCWindow> w = window();
        // The player may not be listed, for instance just after it was replaced. Such a round is
        // skipped and adds nothing to started.
        if (!w) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        auto stream = provider->makeStream(sc::SCContentFilter{*w}, config, output);
        ASSERT_NE(stream, nullptr);
        ASSERT_FALSE(
            stream->addStreamOutput(output, sc::SCStreamOutputType::audio,
                                    [&queue](auto task) { queue.async(std::move(task)); }));
        // An empty error means success, so !error adds one for each capture that started.
        stream->startCapture([&](const auto& error) { started += !error; });
        // Runs for 5, 20, 35 or 50 ms in turn, so the stop hits the capture at different stages.
        // Even rounds, which stop explicitly, get 5 or 35 ms, and odd rounds get 20 or 50 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + round % 4 * 15));
        if (round % 2 == 0) {
            stream->stopCapture(nullptr);
        }
        stream.reset(); // the other half are dropped while running
    }
    done = true;
    scanner.join();
    // Skipped rounds and failed starts are tolerated, as long as more than half of the 60 rounds
    // got a capture going.
    EXPECT_GT(started, 30);
    if (!kSlowBuild) { // sanitizer builds may start no capture in time to hear a frame
        EXPECT_GT(output->frames.load(), 0u);
    }
}

} // namespace
