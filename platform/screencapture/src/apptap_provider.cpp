/*
 * Offers applications that have an audio tap as capture sources. The provider reads the tap list
 * anew for each query and turns an entry into an application and a window; makeStream stores the
 * filter, and the tap is opened only when the stream starts. A reading thread then polls the tap's
 * ring, resamples through TapConverter and hands the frames to the base class, which cuts them
 * into sample buffers. That thread ends through halt or when the tap dies, and just the latter is
 * told to the delegate.
 */
#include "kp_apptap_provider.h"

#include "audio_output_stream.h"
#include "kp_apptap.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

namespace sc {

namespace {

constexpr const char* kTapErrorDomain = "com.zorvane.kelpaminter.apptap";
constexpr size_t kMaxTaps = 64;

std::vector<kp_apptap_entry> listTaps() {
    std::vector<kp_apptap_entry> entries(kMaxTaps);
    entries.resize(kp_apptap_list(entries.data(), entries.size()));
    return entries;
}

SCRunningApplication applicationOf(const kp_apptap_entry& e) {
    return SCRunningApplication{e.bundle_id, e.name, static_cast<pid_t>(e.pid)};
}

NSError tapError(long code, const char* text) {
    return NSError{kTapErrorDomain, code, text};
}

// One stream over one tap. The reading thread runs between a successful
// startCapture and stopCapture (or the tap's end).
class AppTapStream : public AudioOutputStream {
  public:
    AppTapStream(SCContentFilter filter, SCStreamConfiguration configuration,
                 std::weak_ptr<SCStreamDelegate> delegate)
        : AudioOutputStream(kTapErrorDomain), filter_(std::move(filter)),
          configuration_(configuration), delegate_(std::move(delegate)) {}

    ~AppTapStream() override { halt(); }

  private:
    std::optional<NSError> begin() override {
        if (!hasAudioOutput()) {
            return tapError(3, "The stream captures no audio.");
        }
        std::lock_guard lock(mutex_);
        // A thread that ended by itself stays joinable until halt takes it, so a restart after the
        // tap's end needs stopCapture first.
        if (thread_.joinable()) {
            return tapError(2, "The stream is already running.");
        }
        if (!configuration_.capturesAudio) {
            return tapError(3, "The stream captures no audio.");
        }
        const auto& owner = filter_.window.owningApplication;
        kp_apptap_reader* reader = owner ? kp_apptap_reader_open(owner->processID) : nullptr;
        if (!reader) {
            return tapError(4, "The application is no longer available.");
        }
        // The output is mono or stereo: a channel count of 1 stays 1 and other values become 2, so
        // 6 gives stereo. A rate of zero or below becomes 48000.
        const long outChannels = configuration_.channelCount == 1 ? 1 : 2;
        const long outRate = configuration_.sampleRate > 0 ? configuration_.sampleRate : 48000;
        // Set before the thread starts, or run could see false and leave its loop at once.
        running_ = true;
        // The thread takes over the reader, and its shared pointer keeps the stream alive while
        // run works. Merely dropping the stream therefore does not end the capture; stopCapture
        // does.
        thread_ = std::thread([self = std::static_pointer_cast<AppTapStream>(shared_from_this()),
                               reader, outChannels, outRate] {
            self->run(reader, static_cast<uint32_t>(outChannels), static_cast<uint32_t>(outRate));
        });
        return std::nullopt;
    }

    // Stops the reading thread and waits for it (unless called on it).
    void halt() override {
        std::thread t;
        {
            std::lock_guard lock(mutex_);
            running_ = false;
            // Moved out so that the join happens without mutex_: a delegate called on the reading
            // thread may call stopCapture, which needs the mutex while another thread waits here.
            t = std::move(thread_);
        }
        if (t.joinable()) {
            // A thread cannot join itself. This case arises when the delegate stops the stream
            // from its callback, or when the thread held the last reference and the destructor
            // runs on it.
            if (t.get_id() == std::this_thread::get_id()) {
                t.detach();
            } else {
                t.join();
            }
        }
    }

    void run(kp_apptap_reader* reader, uint32_t outChannels, uint32_t outRate) {
        kp_ring* ring = kp_apptap_reader_ring(reader);
        TapConverter converter(kp_apptap_reader_rate(reader), ring->channels, outRate, outChannels);
        std::vector<float> in(size_t{kAppTapChunkFrames} * ring->channels);
        std::vector<float> out;
        bool ended = false;
        while (running_) {
            if (!kp_apptap_reader_alive(reader)) {
                ended = true;
                break;
            }
            out.clear();
            // About eight chunks at most are gathered per pass, so a busy ring cannot keep the
            // outer loop from checking running_ and the tap again.
            while (kp_ring_used(ring) > 0 &&
                   out.size() < size_t{8} * kAppTapChunkFrames * outChannels) {
                const uint32_t n = kp_ring_consume(ring, in.data(), kAppTapChunkFrames, nullptr);
                converter.convert(in.data(), n, out);
            }
            deliver(out.data(), out.size() / outChannels, outChannels, outRate, kAppTapChunkFrames);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        kp_apptap_reader_close(reader);
        // True only when the tap died; a loop left through halt tells the delegate nothing, since
        // the owner asked for it.
        if (ended) {
            if (auto delegate = delegate_.lock()) {
                delegate->stream(*this, tapError(5, "The application stopped playing."));
            }
        }
    }

    const SCContentFilter filter_;
    const SCStreamConfiguration configuration_;
    const std::weak_ptr<SCStreamDelegate> delegate_;
    std::mutex mutex_; // guards thread_
    std::thread thread_;
    std::atomic<bool> running_{false};
};

} // namespace

// ---- TapConverter ------------------------------------------------------------------

TapConverter::TapConverter(uint32_t inRate, uint32_t inChannels, uint32_t outRate,
                           uint32_t outChannels)
    : step_(static_cast<double>(inRate) / static_cast<double>(outRate)), inChannels_(inChannels),
      outChannels_(outChannels) {}

// Resamples by linear interpolation and keeps prev_ and phase_ between calls, so chunk borders
// leave no seam. From 24000 to 48000 Hz step_ is 0.5: the first frame goes out as it is, the
// second brings the midpoint at 0.5, then phase_ reaches 1.0 and drops to 0, and the second frame
// itself goes out when the third arrives.
void TapConverter::convert(const float* in, uint32_t frames, std::vector<float>& out) {
    auto stereo = [&](uint32_t f, float* lr) {
        lr[0] = in[size_t{f} * inChannels_];
        lr[1] = inChannels_ > 1 ? in[size_t{f} * inChannels_ + 1] : lr[0];
    };
    auto emit = [&](float l, float r) {
        out.push_back(outChannels_ == 1 ? 0.5f * (l + r) : l);
        if (outChannels_ > 1) {
            out.push_back(r);
        }
    };
    if (frames == 0) {
        return;
    }
    uint32_t f = 0;
    if (!primed_) {
        stereo(0, prev_);
        primed_ = true;
        phase_ = 0;
        f = 1;
        emit(prev_[0], prev_[1]);
        phase_ = step_;
    }
    // Output frames lie between prev_ (position 0) and the next input frame
    // (position 1); phase_ is the next output position in that interval.
    for (; f < frames; ++f) {
        float next[2];
        stereo(f, next);
        while (phase_ < 1.0) {
            const auto t = static_cast<float>(phase_);
            emit(prev_[0] + (next[0] - prev_[0]) * t, prev_[1] + (next[1] - prev_[1]) * t);
            phase_ += step_;
        }
        // From 96000 to 48000 Hz step_ is 2, so phase_ can stay at 1 or above for a while; each
        // input frame takes 1 off, and every second one is emitted.
        phase_ -= 1.0;
        prev_[0] = next[0];
        prev_[1] = next[1];
    }
}

// ---- AppTapProvider -------------------------------------------------------------------

void AppTapProvider::getShareableContent(bool, bool, ShareableContentCompletion completion) {
    auto content = std::make_shared<SCShareableContent>();
    content->displays.push_back(SCDisplay{1, 1920, 1080});
    for (const kp_apptap_entry& e : listTaps()) {
        SCRunningApplication app = applicationOf(e);
        content->applications.push_back(app);
        SCWindow window;
        window.windowID = static_cast<uint32_t>(e.pid);
        window.frame = CGRect{0, 0, 1280, 720};
        window.title = e.name;
        window.windowLayer = 0;
        window.onScreen = true;
        window.owningApplication = app;
        content->windows.push_back(std::move(window));
    }
    if (completion) {
        completion(content, std::nullopt);
    }
}

std::optional<ActivationPolicy> AppTapProvider::activationPolicyForProcess(pid_t pid) {
    for (const kp_apptap_entry& e : listTaps()) {
        if (e.pid == pid) {
            return ActivationPolicy::regular;
        }
    }
    return std::nullopt;
}

std::shared_ptr<SCStream> AppTapProvider::makeStream(const SCContentFilter& filter,
                                                     const SCStreamConfiguration& configuration,
                                                     std::weak_ptr<SCStreamDelegate> delegate) {
    return std::make_shared<AppTapStream>(filter, configuration, std::move(delegate));
}

void AppTapProvider::requestScreenCaptureAccess(std::function<void(bool)> completion) {
    if (completion) {
        completion(true);
    }
}

} // namespace sc
