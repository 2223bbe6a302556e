#include "AppStreamOutput.h"

#include "DispatchQueue.h"
#include "KPLog.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <new>

using namespace sc;

namespace {

// Absolute time in seconds, as the log's rate report needs it.
double absoluteTimeNow() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// The two formats converted: 32-bit float and 16-bit signed integer. Any
// other sample type is ignored.
enum class SampleKind { none, float32, int16 };

SampleKind sampleKindOf(const AudioStreamBasicDescription& asbd) {
    if ((asbd.mFormatFlags & kAudioFormatFlagIsFloat) && asbd.mBitsPerChannel == 32) {
        return SampleKind::float32;
    }
    if ((asbd.mFormatFlags & kAudioFormatFlagIsSignedInteger) && asbd.mBitsPerChannel == 16) {
        return SampleKind::int16;
    }
    return SampleKind::none;
}

// Reads sample `index` of a buffer; memcpy because the platform promises no
// alignment for the bytes.
template <SampleKind K> float readAs(const unsigned char* data, size_t index) {
    if constexpr (K == SampleKind::int16) {
        int16_t v;
        std::memcpy(&v, data + index * sizeof v, sizeof v);
        return static_cast<float>(v) * (1.0f / 32768.0f);
    } else {
        float v;
        std::memcpy(&v, data + index * sizeof v, sizeof v);
        return v;
    }
}

// Stores frames 0..m-1 of (left(k), right(k)) into a scratch of `channels`
// samples per frame; a mono scratch keeps the left side.
template <typename Left, typename Right>
void storeFrames(float* scratch, uint32_t channels, uint32_t m, Left left, Right right) {
    if (channels >= 2) {
        for (uint32_t k = 0; k < m; ++k) {
            scratch[size_t{k} * channels] = left(k);
            scratch[size_t{k} * channels + 1] = right(k);
        }
    } else {
        for (uint32_t k = 0; k < m; ++k) {
            scratch[k] = left(k);
        }
    }
}

// One buffer of the list, with the number of whole samples its byte size
// holds; no data means no samples.
struct SampleRun {
    const unsigned char* data = nullptr;
    size_t samples = 0;
};

SampleRun runOf(const AudioBuffer& b, size_t bytesPerSample) {
    if (!b.mData) {
        return {};
    }
    return {static_cast<const unsigned char*>(b.mData), b.mDataByteSize / bytesPerSample};
}

auto silence = [](uint32_t) { return 0.0f; };

// Non-interleaved: the left buffer and, when there is one, the right; a
// missing right side repeats the left.
template <SampleKind K>
void convertPlanar(float* scratch, uint32_t channels, uint32_t m, SampleRun left, SampleRun right) {
    auto l = [&](uint32_t k) { return readAs<K>(left.data, k); };
    auto r = [&](uint32_t k) { return readAs<K>(right.data, k); };
    if (left.data && right.data) {
        storeFrames(scratch, channels, m, l, r);
    } else if (left.data) {
        storeFrames(scratch, channels, m, l, l);
    } else if (right.data) {
        storeFrames(scratch, channels, m, silence, r);
    } else {
        storeFrames(scratch, channels, m, silence, silence);
    }
}

// Interleaved frames of `ch` samples: the first two, mono to both sides.
template <SampleKind K>
void convertInterleaved(float* scratch, uint32_t channels, uint32_t m, SampleRun run, uint32_t ch) {
    auto l = [&](uint32_t k) { return readAs<K>(run.data, size_t{k} * ch); };
    auto r = [&](uint32_t k) { return readAs<K>(run.data, size_t{k} * ch + 1); };
    if (!run.data) {
        storeFrames(scratch, channels, m, silence, silence);
    } else if (ch > 1) {
        storeFrames(scratch, channels, m, l, r);
    } else {
        storeFrames(scratch, channels, m, l, l);
    }
}

// Largest absolute value of `count` samples. Eight running maxima instead
// of one, so that the compiler can keep them in one vector register: a
// single running maximum is a chain it may not reorder.
float peakOf(const float* samples, size_t count) {
    constexpr size_t kLanes = 8;
    float lanes[kLanes] = {};
    size_t i = 0;
    for (; i + kLanes <= count; i += kLanes) {
        for (size_t j = 0; j < kLanes; ++j) {
            lanes[j] = std::max(lanes[j], std::fabs(samples[i + j]));
        }
    }
    float peak = 0.0f;
    for (; i < count; ++i) {
        peak = std::max(peak, std::fabs(samples[i]));
    }
    for (float lane : lanes) {
        peak = std::max(peak, lane);
    }
    return peak;
}

// Frees a buffer list that did not fit the reusable area.
struct ListDeleter {
    void operator()(unsigned char* p) const { ::operator delete[](p, std::nothrow); }
};

} // namespace

AppStreamOutput::AppStreamOutput(kp_ring* ring, uint32_t channels)
    : _ring(ring), _channels(channels),
      _scratch(new (std::nothrow) float[size_t{channels} * kScratchFrames]()),
      _ablStorage(
          new (std::nothrow)
              AudioBuffer[(kListAreaBytes + sizeof(AudioBuffer) - 1) / sizeof(AudioBuffer)]()),
      _abl(reinterpret_cast<AudioBufferList*>(_ablStorage.get())) {}

void AppStreamOutput::detachRing() {
    _ring.store(nullptr, std::memory_order_release);
}

std::function<void()> AppStreamOutput::onStop() const {
    std::lock_guard lock(_onStopMutex);
    return _onStop;
}

void AppStreamOutput::setOnStop(std::function<void()> onStop) {
    std::lock_guard lock(_onStopMutex);
    _onStop = std::move(onStop);
}

void AppStreamOutput::stream(SCStream&, const CMSampleBuffer& sampleBuffer,
                             SCStreamOutputType type) {
    // The ring pointer is read once: detachRing may clear it meanwhile, and
    // the memory it points at lives until the controller's stop.
    kp_ring* ring = _ring.load(std::memory_order_acquire);
    if (!ring || !_scratch || !_abl) {
        return;
    }
    // The scratch holds frames of our channel count; a ring of another shape
    // would make the producer read past it.
    if (ring->channels != _channels || _channels == 0) {
        return;
    }
    const AudioStreamBasicDescription* asbd = CMSampleBufferGetStreamBasicDescription(sampleBuffer);
    const uint32_t n = CMSampleBufferGetNumSamples(sampleBuffer);
    logFirstSample(asbd, n, type);
    if (type != SCStreamOutputType::audio || !asbd || asbd->mChannelsPerFrame == 0 || n == 0) {
        return;
    }
    const SampleKind kind = sampleKindOf(*asbd);
    if (kind == SampleKind::none) {
        return;
    }
    const uint32_t ch = asbd->mChannelsPerFrame;
    const bool nonInterleaved = (asbd->mFormatFlags & kAudioFormatFlagIsNonInterleaved) != 0;

    size_t needed = 0;
    OSStatus st = CMSampleBufferGetAudioBufferListWithRetainedBlockBuffer(sampleBuffer, &needed,
                                                                          nullptr, 0, nullptr);
    if (st != 0 || needed == 0) {
        logExtractError("按 App 捕获：AudioBufferList 尺寸查询失败 st=%d needed=%zu", st, needed);
        return;
    }
    std::unique_ptr<unsigned char[], ListDeleter> temporary;
    AudioBufferList* list = _abl;
    size_t listSize = _ablSize;
    if (needed > _ablSize) {
        temporary.reset(static_cast<unsigned char*>(::operator new[](needed, std::nothrow)));
        if (!temporary) {
            return;
        }
        list = reinterpret_cast<AudioBufferList*>(temporary.get());
        listSize = needed;
    }
    CMBlockBufferRef block;
    st = CMSampleBufferGetAudioBufferListWithRetainedBlockBuffer(sampleBuffer, nullptr, list,
                                                                 listSize, &block);
    if (st != 0) {
        block.reset();
        logExtractError("按 App 捕获：AudioBufferList 提取失败 st=%d", st, 0);
        return;
    }
    // Entries the list area really holds, whatever the list claims.
    const size_t listCapacity =
        (listSize - offsetof(AudioBufferList, mBuffers)) / sizeof(AudioBuffer);
    const size_t buffers = std::min<size_t>(list->mNumberBuffers, listCapacity);

    const size_t bytesPerSample = kind == SampleKind::int16 ? 2 : 4;
    uint32_t m = std::min(n, kScratchFrames);
    float* scratch = _scratch.get();

    if (nonInterleaved) {
        const SampleRun left =
            buffers >= 1 ? runOf(list->mBuffers[0], bytesPerSample) : SampleRun{};
        const SampleRun right =
            ch >= 2 && buffers >= 2 ? runOf(list->mBuffers[1], bytesPerSample) : SampleRun{};
        // Never past what a buffer really holds: a short buffer shortens the
        // block instead of being read beyond its end.
        if (left.data) {
            m = static_cast<uint32_t>(std::min<size_t>(m, left.samples));
        }
        if (right.data) {
            m = static_cast<uint32_t>(std::min<size_t>(m, right.samples));
        }
        if (kind == SampleKind::int16) {
            convertPlanar<SampleKind::int16>(scratch, _channels, m, left, right);
        } else {
            convertPlanar<SampleKind::float32>(scratch, _channels, m, left, right);
        }
    } else {
        const SampleRun run = buffers >= 1 ? runOf(list->mBuffers[0], bytesPerSample) : SampleRun{};
        if (run.data) {
            m = static_cast<uint32_t>(std::min<size_t>(m, run.samples / ch));
        }
        if (kind == SampleKind::int16) {
            convertInterleaved<SampleKind::int16>(scratch, _channels, m, run, ch);
        } else {
            convertInterleaved<SampleKind::float32>(scratch, _channels, m, run, ch);
        }
    }
    if (m == 0) {
        return;
    }

    const float peak = peakOf(scratch, size_t{m} * _channels);
    if (peak > _maxPeak.load(std::memory_order_relaxed)) {
        _maxPeak.store(peak, std::memory_order_relaxed);
    }
    if (!_loggedFirstAudioPeak) {
        _loggedFirstAudioPeak = true;
        // The report keeps the instance alive until it has run. The delayed
        // call is set up on the main thread, where its timer lives.
        DispatchQueue::main().async([self = shared_from_this()] {
            DispatchAfter(2.0, nullptr, [self] {
                KPLog("按 App 捕获：2 秒内音频峰值 %.5f（>0.001=有声音，≈0=静音）",
                      static_cast<double>(self->maxPeak()));
            });
        });
    }

    kp_ring_produce(ring, scratch, m, nullptr);
    reportRing(ring, m);
}

void AppStreamOutput::logFirstSample(const AudioStreamBasicDescription* asbd, uint32_t frames,
                                     SCStreamOutputType type) {
    const long t = static_cast<long>(type);
    if (type == SCStreamOutputType::screen && !_loggedFirstVideo) {
        _loggedFirstVideo = true;
        KPLog("按 App 捕获：收到视频采样 type=%ld", t);
    }
    if (type == SCStreamOutputType::audio && !_loggedFirstAudio) {
        _loggedFirstAudio = true;
        if (asbd) {
            KPLog("按 App 捕获：收到音频采样 type=%ld ch=%u frames=%u rate=%.0f flags=0x%x bits=%u",
                  t, asbd->mChannelsPerFrame, frames, asbd->mSampleRate, asbd->mFormatFlags,
                  asbd->mBitsPerChannel);
        } else {
            KPLog("按 App 捕获：收到音频采样 type=%ld（无格式描述）", t);
        }
    }
}

void AppStreamOutput::logExtractError(const char* format, int status, size_t needed) {
    if (_loggedExtractError) {
        return;
    }
    _loggedExtractError = true;
    KPLog(format, status, needed);
}

void AppStreamOutput::reportRing(const kp_ring* ring, uint32_t frames) {
    const double now = absoluteTimeNow();
    if (_firstAudioTime == 0) {
        _firstAudioTime = now;
    }
    _totalFrames += frames;
    if (now - _lastReport <= 5.0) {
        return;
    }
    _lastReport = now;
    const double elapsed = now - _firstAudioTime;
    const double rate = elapsed > 0 ? static_cast<double>(_totalFrames) / elapsed : 0.0;
    KPLog("按 App 捕获：环形占用 %llu / %u 帧，实际速率 ≈ %.0f Hz（累计 %llu 帧 / %.1f 秒）",
          static_cast<unsigned long long>(kp_ring_used(ring)), ring->capacity, rate,
          static_cast<unsigned long long>(_totalFrames), elapsed);
}

void AppStreamOutput::stream(SCStream&, const std::optional<NSError>& error) {
    if (error) {
        KPLog("按 App 捕获：流停止（%@ %ld）：%@", error->domain, error->code,
              error->localizedDescription);
    } else {
        KPLog("按 App 捕获：流停止（正常）");
    }
    if (auto callback = onStop()) {
        callback();
    }
}

void AppStreamOutput::stream(SCStream&, CGRect rect) {
    KPLog("按 App 捕获：内容区域更新 (%.0f,%.0f %.0f×%.0f)", rect.x, rect.y, rect.width,
          rect.height);
}
