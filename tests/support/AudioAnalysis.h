#pragma once
// Measurements on recorded audio for the tests that check what a user hears:
// the level of a tone, its frequency (whole or over time) and where it breaks
// (dropouts, skipped or repeated stretches). Everything works on one channel
// of samples at a known rate; ReadWavChannel takes it from a WAV file.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kptest {

// ---- Samples ---------------------------------------------------------------

struct Channel {
    uint32_t rate = 0;          // Hz
    std::vector<float> samples; // one channel
};

// Channel `channel` (0-based) of a 16/24/32-bit PCM or 32-bit float WAV file.
// Nullopt with a reason in *error when the file cannot be read or has no
// such channel.
std::optional<Channel> ReadWavChannel(const std::string& path, uint32_t channel,
                                      std::string* error);

// The last `frames` frames (fewer when the file is shorter) of channel
// `channel` of a 32-bit float WAV file, read without the rest: for watching
// a file that a running program keeps writing. Nullopt with a reason in
// *error when the file cannot be read, is not 32-bit float or has no such
// channel.
std::optional<Channel> ReadWavTail(const std::string& path, uint32_t channel, size_t frames,
                                   std::string* error);

// A stretch of samples, [begin, end).
struct Range {
    size_t begin = 0;
    size_t end = 0;
    size_t size() const { return end > begin ? end - begin : 0; }
};

// From the first to one past the last sample whose magnitude exceeds
// `threshold` (linear); empty when none does.
Range AudibleRange(std::span<const float> samples, float threshold);

// The samples of `range` without `trimFrames` at either end (empty when
// the range is not longer than twice that).
std::span<const float> Inner(std::span<const float> samples, Range range, size_t trimFrames);

// ---- Level -----------------------------------------------------------------

// 20·log10 of a linear amplitude; -inf for 0.
double LinearToDb(double linear);
// RMS level in dBFS (a full-scale sine reads -3.01 dB); -inf for silence or
// no samples.
double RmsDb(std::span<const float> samples);
// The largest magnitude.
float Peak(std::span<const float> samples);

// ---- Frequency -------------------------------------------------------------

// Frequency in Hz from the upward zero crossings, each placed between its
// two samples by linear interpolation; a crossing counts only after the
// signal went below a tenth of its peak, so that noise around zero does not
// add crossings. Precise to within 1 ppm of a steady tone over seconds.
// 0 when there are fewer than two crossings.
double ZeroCrossingFrequency(std::span<const float> samples, double rate);

// The frequency of consecutive windows of `windowFrames` samples (the last,
// shorter one left out): how the pitch moved over time.
std::vector<double> FrequencyTrack(std::span<const float> samples, double rate,
                                   size_t windowFrames);

// ---- Discontinuities ----------------------------------------------------------

// A place where a steady tone breaks.
struct Discontinuity {
    enum class Kind {
        ZeroRun, // `length` consecutive samples of digital silence (a dropout)
        Jump,    // a step no tone of this frequency and level makes (a skip or repeat)
    };
    Kind kind = Kind::Jump;
    size_t frame = 0;  // where it starts, in samples of the analysed span
    size_t length = 0; // samples (1 for a jump)
    double size = 0;   // a jump's excess curvature as a fraction of the peak
};

// Finds the breaks in a steady sine of `frequency` Hz and linear peak `peak`:
// runs of at least `minZeroRun` samples that are exactly 0, and samples whose
// second difference exceeds what the sine can produce (peak·ω², with ω the
// tone's step in radians per sample) by a margin that ignores resampling and
// dither noise but catches one sample skipped or repeated at 1 kHz and 48 kHz.
// Adjacent jump samples are reported once.
std::vector<Discontinuity> FindDiscontinuities(std::span<const float> samples, double rate,
                                               double frequency, double peak,
                                               size_t minZeroRun = 2);

// One line per discontinuity (at most `limit`, then a count of the rest),
// with times in seconds: for failure messages.
std::string Describe(const std::vector<Discontinuity>& found, double rate, size_t limit = 10);

} // namespace kptest
