/*
 * Loads one channel of a WAV file as floats and measures level, pitch and breaks in it.
 * ReadWavChannel takes the whole decoded file from the HAL reader, while ReadWavTail walks the
 * chunks itself and reads just the end of the data. The measurements keep no state between calls
 * and work on spans, so a range from AudibleRange can go through Inner and on to the level,
 * frequency and break functions. FrequencyTrack repeats ZeroCrossingFrequency, which takes its
 * noise margin from Peak, and Describe turns the list from FindDiscontinuities into text.
 */
#include "AudioAnalysis.h"

#include "kp_hal_sim.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <numbers>

namespace kptest {

std::optional<Channel> ReadWavChannel(const std::string& path, uint32_t channel,
                                      std::string* error) {
    std::optional<kp::hal::WavData> wav = kp::hal::readWavFile(path, error);
    if (!wav) {
        return std::nullopt;
    }
    // This also rejects a file with zero channels, so the division below has a nonzero divisor.
    if (channel >= wav->channels) {
        if (error) {
            *error = path + ": no channel " + std::to_string(channel) + " (it has " +
                     std::to_string(wav->channels) + ")";
        }
        return std::nullopt;
    }
    Channel out;
    out.rate = wav->rate;
    const size_t frames = wav->samples.size() / wav->channels;
    out.samples.reserve(frames);
    for (size_t i = 0; i < frames; ++i) {
        // Samples are interleaved by frame: in a stereo file, channel 1 of frame 3 is at 3 * 2 + 1
        // = 7.
        out.samples.push_back(wav->samples[i * wav->channels + channel]);
    }
    return out;
}

namespace {

// Built byte by byte, so neither the host's byte order nor alignment matters: 44 AC 00 00 gives
// 44100. Each byte is widened before its shift, which keeps the top one out of the sign bit of an
// int.
uint32_t le32(const unsigned char* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Returning nullopt_t lets a caller set the reason and leave in one statement; a null `error` just
// drops the reason.
std::nullopt_t failWith(std::string* error, const std::string& reason) {
    if (error) {
        *error = reason;
    }
    return std::nullopt;
}

} // namespace

// Walks the chunks in file order and answers at the first data chunk, so the format chunk has to
// come before it.
std::optional<Channel> ReadWavTail(const std::string& path, uint32_t channel, size_t frames,
                                   std::string* error) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                         &std::fclose);
    if (!file) {
        return failWith(error, path + ": cannot be opened");
    }
    unsigned char riff[12];
    if (std::fread(riff, 1, sizeof riff, file.get()) != sizeof riff ||
        std::memcmp(riff, "RIFF", 4) != 0 || std::memcmp(riff + 8, "WAVE", 4) != 0) {
        return failWith(error, path + ": not a WAV file");
    }
    uint32_t channels = 0, rate = 0, format = 0, bits = 0;
    unsigned char chunk[8];
    while (std::fread(chunk, 1, sizeof chunk, file.get()) == sizeof chunk) {
        const uint32_t size = le32(chunk + 4);
        // A format chunk shorter than 16 bytes falls through and is skipped like an unknown one.
        if (std::memcmp(chunk, "fmt ", 4) == 0 && size >= 16) {
            unsigned char fmt[16];
            if (std::fread(fmt, 1, sizeof fmt, file.get()) != sizeof fmt) {
                break;
            }
            format = uint32_t(fmt[0]) | uint32_t(fmt[1]) << 8;
            channels = uint32_t(fmt[2]) | uint32_t(fmt[3]) << 8;
            rate = le32(fmt + 4);
            bits = uint32_t(fmt[14]) | uint32_t(fmt[15]) << 8;
            // Chunks are padded to an even length, and the pad byte is not in `size`: 18 leaves 2
            // bytes to skip, 17 leaves 1 plus the pad.
            std::fseek(file.get(), long(size - 16 + (size & 1)), SEEK_CUR);
            continue;
        }
        if (std::memcmp(chunk, "data", 4) != 0) {
            std::fseek(file.get(), long(size + (size & 1)), SEEK_CUR);
            continue;
        }
        // WAVE_FORMAT_IEEE_FLOAT, or EXTENSIBLE as some writers give it.
        if ((format != 3 && format != 0xFFFE) || bits != 32 || channels == 0) {
            // A data chunk met before any format chunk ends here too, as `format` is still 0.
            return failWith(error, path + ": not 32-bit float");
        }
        if (channel >= channels) {
            return failWith(error, path + ": no channel " + std::to_string(channel));
        }
        // The size in the header: what the writer has completed so far.
        const size_t available = size / (4 * channels);
        const size_t n = std::min(frames, available);
        // Seeks past the older frames: with 1000 stereo frames available and 100 wanted, 900 * 4 *
        // 2 = 7200 bytes are skipped.
        std::fseek(file.get(), long((available - n) * 4 * channels), SEEK_CUR);
        std::vector<float> interleaved(n * channels);
        // The item size is one whole frame, so `got` counts complete frames and a short read just
        // yields fewer samples.
        const size_t got = std::fread(interleaved.data(), 4 * channels, n, file.get());
        Channel out;
        out.rate = rate;
        out.samples.reserve(got);
        for (size_t i = 0; i < got; ++i) {
            out.samples.push_back(interleaved[i * channels + channel]);
        }
        return out;
    }
    return failWith(error, path + ": missing format or data");
}

Range AudibleRange(std::span<const float> samples, float threshold) {
    const auto loud = [threshold](float v) { return std::fabs(v) > threshold; };
    const auto first = std::find_if(samples.begin(), samples.end(), loud);
    if (first == samples.end()) {
        return {};
    }
    const auto last = std::find_if(samples.rbegin(), samples.rend(), loud);
    // The distance from a reverse iterator to rend() is already one past the element's index. For
    // {0, 0.5, 0, 0.5, 0} and threshold 0.1 this gives [1, 4), keeping the quiet sample in the
    // middle.
    return {size_t(first - samples.begin()), size_t(samples.rend() - last)};
}

std::span<const float> Inner(std::span<const float> samples, Range range, size_t trimFrames) {
    // Only the end needs clamping: a begin at or past it makes size() 0, which the next test turns
    // into an empty span. Range [100, 500) with a trim of 50 gives 300 samples from 150.
    range.end = std::min(range.end, samples.size());
    if (range.size() <= 2 * trimFrames) {
        return {};
    }
    return samples.subspan(range.begin + trimFrames, range.size() - 2 * trimFrames);
}

double LinearToDb(double linear) {
    return linear > 0 ? 20.0 * std::log10(linear) : -std::numeric_limits<double>::infinity();
}

double RmsDb(std::span<const float> samples) {
    if (samples.empty()) {
        return -std::numeric_limits<double>::infinity();
    }
    // Summed in double, so that small squares are not lost against the large total of a long
    // recording.
    double energy = 0;
    for (const float v : samples) {
        energy += double(v) * double(v);
    }
    return LinearToDb(std::sqrt(energy / double(samples.size())));
}

float Peak(std::span<const float> samples) {
    float peak = 0;
    for (const float v : samples) {
        peak = std::max(peak, std::fabs(v));
    }
    return peak;
}

// Averages over whole periods between the first and last counted crossing, so the partial cycles
// at either end do not affect the result. Silence never arms the detector and gives 0.
double ZeroCrossingFrequency(std::span<const float> samples, double rate) {
    const float arm = -0.1f * Peak(samples);
    bool armed = false;
    size_t crossings = 0;
    double first = 0, last = 0;
    for (size_t n = 1; n < samples.size(); ++n) {
        const float previous = samples[n - 1], current = samples[n];
        if (previous < arm) {
            armed = true;
        }
        if (armed && previous < 0 && current >= 0) {
            // A step from -0.3 at sample 9 to 0.1 at sample 10 crosses at 9 + 0.3 / 0.4 = 9.75.
            // The divisor is positive because the signs differ or `current` is 0.
            const double at = double(n - 1) + double(-previous) / double(current - previous);
            if (crossings == 0) {
                first = at;
            }
            last = at;
            ++crossings;
            armed = false;
        }
    }
    if (crossings < 2 || last <= first) {
        return 0;
    }
    // N crossings enclose N - 1 periods: 11 crossings from 24 to 504 at 48000 Hz give 10 * 48000 /
    // 480 = 1000 Hz.
    return double(crossings - 1) * rate / (last - first);
}

std::vector<double> FrequencyTrack(std::span<const float> samples, double rate,
                                   size_t windowFrames) {
    std::vector<double> track;
    // A zero step would never advance the loop below.
    if (windowFrames == 0) {
        return track;
    }
    // Each window is measured alone, with its own peak and crossings. One with too few crossings
    // still adds a 0, so entry i belongs to the window starting at i * windowFrames.
    for (size_t at = 0; at + windowFrames <= samples.size(); at += windowFrames) {
        track.push_back(ZeroCrossingFrequency(samples.subspan(at, windowFrames), rate));
    }
    return track;
}

namespace {

// Above this fraction of the peak, the predictor's miss is a break: a sample
// skipped or repeated where a 1 kHz tone at 48 kHz is not at its crest misses
// by up to peak·ω ≈ 0.13·peak, while resampling noise stays near 1e-4.
constexpr double kJumpFraction = 0.02;
// Jumps closer than this are one break (a skip disturbs three samples).
constexpr size_t kJumpMergeFrames = 8;

} // namespace

std::vector<Discontinuity> FindDiscontinuities(std::span<const float> samples, double rate,
                                               double frequency, double peak, size_t minZeroRun) {
    std::vector<Discontinuity> found;
    if (samples.size() < 3 || rate <= 0 || peak <= 0) {
        return found;
    }
    minZeroRun = std::max<size_t>(minZeroRun, 1);
    // Zero runs first: the jumps at their edges belong to them.
    std::vector<Range> zeroRuns;
    for (size_t n = 0; n < samples.size();) {
        if (samples[n] != 0.0f) {
            ++n;
            continue;
        }
        size_t end = n;
        while (end < samples.size() && samples[end] == 0.0f) {
            ++end;
        }
        // Shorter runs stay with the jump test below, since a sine may truly pass through 0 at a
        // sample.
        if (end - n >= minZeroRun) {
            zeroRuns.push_back({n, end});
            found.push_back({Discontinuity::Kind::ZeroRun, n, end - n, 0});
        }
        n = end;
    }
    // Any sine of this frequency satisfies x[n+1] = 2·cos(ω)·x[n] − x[n−1]
    // whatever its phase and level; what the prediction misses is a break.
    const double twoCos = 2.0 * std::cos(2.0 * std::numbers::pi * frequency / rate);
    const double limit = kJumpFraction * peak;
    size_t zi = 0;
    size_t lastJump = std::numeric_limits<size_t>::max();
    for (size_t n = 1; n + 1 < samples.size(); ++n) {
        // Both the runs and `n` ascend, so `zi` only moves forward and each run is passed once.
        while (zi < zeroRuns.size() && zeroRuns[zi].end + 1 < n) {
            ++zi;
        }
        // Skips predictions that touch a run, plus one sample after it: for the run [100, 110),
        // `n` from 99 to 111 is left out.
        if (zi < zeroRuns.size() && n + 1 >= zeroRuns[zi].begin && n <= zeroRuns[zi].end + 1) {
            continue;
        }
        const double miss = std::fabs(double(samples[n + 1]) - twoCos * double(samples[n]) +
                                      double(samples[n - 1]));
        if (miss <= limit) {
            continue;
        }
        // The distance is taken from the latest miss, not from the reported start, so misses at
        // 100, 106 and 112 become one jump at 100 with the largest size of the three.
        if (lastJump != std::numeric_limits<size_t>::max() && n - lastJump <= kJumpMergeFrames &&
            !found.empty() && found.back().kind == Discontinuity::Kind::Jump) {
            found.back().size = std::max(found.back().size, miss / peak);
        } else {
            found.push_back({Discontinuity::Kind::Jump, n, 1, miss / peak});
        }
        lastJump = n;
    }
    // All zero runs were added before the first jump, so the list needs sorting to follow time.
    std::sort(found.begin(), found.end(),
              [](const Discontinuity& a, const Discontinuity& b) { return a.frame < b.frame; });
    return found;
}

std::string Describe(const std::vector<Discontinuity>& found, double rate, size_t limit) {
    std::string text;
    char line[128];
    for (size_t i = 0; i < found.size() && i < limit; ++i) {
        const Discontinuity& d = found[i];
        if (d.kind == Discontinuity::Kind::ZeroRun) {
            std::snprintf(line, sizeof line, "  %.4f s: %zu samples of silence\n",
                          double(d.frame) / rate, d.length);
        } else {
            std::snprintf(line, sizeof line, "  %.4f s: jump of %.3f of the peak\n",
                          double(d.frame) / rate, d.size);
        }
        text += line;
    }
    if (found.size() > limit) {
        text += "  ... and " + std::to_string(found.size() - limit) + " more\n";
    }
    return text;
}

} // namespace kptest
