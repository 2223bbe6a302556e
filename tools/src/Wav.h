#pragma once
// WAV files: reading 16-, 24- and 32-bit integer PCM and 32-bit float;
// writing 32-bit float.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace kptools {

class WavReader {
  public:
    // Null with `error` set when the file cannot be read or is not a
    // supported WAV file.
    static std::unique_ptr<WavReader> Open(const std::string& path, std::string* error);
    ~WavReader();

    uint32_t channels() const { return channels_; }
    uint32_t rate() const { return rate_; }
    // Reads up to `frames` frames as interleaved floats; 0 at the end.
    uint32_t read(float* dst, uint32_t frames);

  private:
    WavReader() = default;
    std::FILE* file_ = nullptr;
    uint32_t channels_ = 0;
    uint32_t rate_ = 0;
    uint32_t bits_ = 0;
    bool float_ = false;
    uint64_t remaining_ = 0; // bytes of sample data left
};

class WavWriter {
  public:
    static std::unique_ptr<WavWriter> Create(const std::string& path, uint32_t channels,
                                             uint32_t rate, std::string* error);
    // Finishes the header (sizes) and closes the file.
    ~WavWriter();
    bool write(const float* samples, uint32_t frames);
    bool finish();

  private:
    WavWriter() = default;
    std::FILE* file_ = nullptr;
    uint32_t channels_ = 0;
    uint64_t dataBytes_ = 0;
};

} // namespace kptools
