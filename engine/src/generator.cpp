// The test-signal generator: pink and white noise, sine, square, sawtooth.
#include "engine_internal.h"

#include <cmath>

namespace {

// Fills a source's block with one of five test waveforms and lets callers change waveform, gain
// and frequency. The setters find the source by index, check or limit their argument and store it
// atomically. generate_source loads the three settings once per call, so a change takes effect
// from the next block. Phase, noise and pink filter states carry over between calls, which keeps
// the signal continuous across blocks.
constexpr double kTwoPi = 6.283185307179586476925286766559;

EngineSource* generator_at(Engine* e, int index) {
    // The count is loaded with acquire before the entry is touched. A source that is not a
    // generator gives null, and the setters then do nothing.
    if (!e || index < 0 || index >= load_acquire(e->source_count) || !e->sources[index].generator) {
        return nullptr;
    }
    return &e->sources[index];
}

// Paul Kellet's refined pink filter: seven one-pole states per channel.
float pink_sample(float* b, float w) {
    b[0] = std::fma(0.99886f, b[0], 0.0555179f * w);
    b[1] = std::fma(0.99332f, b[1], 0.0750759f * w);
    b[2] = std::fma(0.969f, b[2], 0.153852f * w);
    b[3] = std::fma(0.8665f, b[3], 0.3104856f * w);
    b[4] = std::fma(0.55f, b[4], 0.5329522f * w);
    b[5] = std::fma(-0.7616f, b[5], -0.016898f * w);
    const float sum = b[0] + b[1] + b[2] + b[3] + b[4] + b[5] + b[6];
    const float s = (sum + 0.5362f * w) * 0.11f;
    // Set after the sum, so b[6] contributes the previous sample's white input, not the current
    // one.
    b[6] = 0.115926f * w;
    return s;
}

} // namespace

uint32_t xorshift32(uint32_t* state) {
    // The state must start nonzero: shifts and XORs of zero stay zero, and noise_uniform would
    // return -1 forever.
    uint32_t x = *state;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    *state = x;
    return x;
}

float noise_uniform(uint32_t* state) {
    const float u = static_cast<float>(static_cast<double>(xorshift32(state)) / 4294967296.0);
    return std::fma(2.0f, u, -1.0f);
}

void generate_source(EngineSource* s, uint32_t n, uint32_t channels, double rate) {
    GeneratorState* g = &s->gen;
    const int32_t waveform = load_relaxed(g->waveform);
    const float gain = load_relaxed(g->gain);
    const double increment = static_cast<double>(load_relaxed(g->frequency)) / rate;
    double phase = g->phase;
    for (uint32_t i = 0; i < n; ++i) {
        for (uint32_t c = 0; c < channels; ++c) {
            float v;
            switch (waveform) {
            case engine_wave_white:
                v = noise_uniform(&g->noise[c]);
                break;
            case engine_wave_pink:
                v = pink_sample(g->pink[c], noise_uniform(&g->noise[c]));
                break;
            case engine_wave_square:
                v = phase < 0.5 ? 1.0f : -1.0f;
                break;
            case engine_wave_sawtooth:
                v = static_cast<float>(2.0 * phase - 1.0);
                break;
            // Sine, and also the fallback for a value no case names.
            default:
                v = static_cast<float>(std::sin(kTwoPi * phase));
                break;
            }
            s->block[static_cast<size_t>(i) * channels + c] = v * gain;
        }
        phase += increment;
        // One subtraction is enough while the frequency is below the rate: 1000 Hz at 48000
        // advances about 0.0208 per frame.
        if (phase >= 1.0) {
            phase -= 1.0;
        }
    }
    g->phase = phase;
}

void engine_set_generator_type(Engine* e, int source, int waveform) {
    EngineSource* s = generator_at(e, source);
    // An out-of-range waveform is ignored and the current one stays, whereas gain and frequency
    // are clamped.
    if (s && waveform >= 0 && waveform <= 4) {
        store_relaxed(s->gen.waveform, static_cast<int32_t>(waveform));
    }
}

void engine_set_generator_gain(Engine* e, int source, float gain) {
    EngineSource* s = generator_at(e, source);
    if (s) {
        store_relaxed(s->gen.gain, gain < 0.0f ? 0.0f : (gain > 1.0f ? 1.0f : gain));
    }
}

void engine_set_generator_freq(Engine* e, int source, float frequency) {
    EngineSource* s = generator_at(e, source);
    if (s) {
        const float f = frequency < 1.0f ? 1.0f : (frequency > 20000.0f ? 20000.0f : frequency);
        store_relaxed(s->gen.frequency, f);
    }
}
