// WAV reading and writing for the simulated devices' inputs and outputs.

#include "kp_hal_sim.h"

#include <cstring>
#include <fstream>
#include <iterator>

namespace kp::hal {

namespace {

uint16_t le16(const uint8_t* p) {
    return uint16_t(p[0] | (p[1] << 8));
}
// Each byte is widened to unsigned before its shift, because a top byte of 0x80 or more shifted by
// 24 as an int would reach the sign bit.
uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
void put16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kFormatFloat = 3;
// Says that the real format code sits further on in the chunk; readWavFile replaces it with that
// code before it checks the format.
constexpr uint16_t kFormatExtensible = 0xFFFE;

// Lets a reader fail in one return statement; a null `error` drops the reason.
std::optional<WavData> failWith(std::string* error, std::string reason) {
    if (error)
        *error = std::move(reason);
    return std::nullopt;
}

} // namespace

// Loads the whole file, walks its chunks to find the format and the data, and converts only after
// the walk, so the two chunks may come in either order. Samples stay interleaved.
std::optional<WavData> readWavFile(const std::string& path, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return failWith(error, "cannot open " + path);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
    // The size test comes first so that neither comparison reads past a short file.
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
        std::memcmp(bytes.data() + 8, "WAVE", 4) != 0)
        return failWith(error, path + " is not a WAV file");

    uint16_t format = 0, channels = 0, bits = 0;
    uint32_t rate = 0;
    const uint8_t* data = nullptr;
    size_t dataSize = 0;
    size_t pos = 12;
    while (pos + 8 <= bytes.size()) {
        const uint8_t* chunk = bytes.data() + pos;
        const size_t size = le32(chunk + 4);
        const size_t body = pos + 8;
        const size_t avail = bytes.size() - body;
        // Both the declared size and the bytes present must cover the 16 bytes read here; a
        // shorter chunk is skipped.
        if (std::memcmp(chunk, "fmt ", 4) == 0 && size >= 16 && avail >= 16) {
            format = le16(chunk + 8);
            channels = le16(chunk + 10);
            rate = le32(chunk + 12);
            bits = le16(chunk + 22);
            if (format == kFormatExtensible && size >= 40 && avail >= 40)
                format = le16(chunk + 8 + 24); // the sub-format's first two bytes
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            data = bytes.data() + body;
            dataSize = std::min(size, avail); // a truncated file keeps what it has
        }
        // Chunks are padded to an even length that their size leaves out: a size of 5 moves on by
        // 8 + 5 + 1 = 14 bytes.
        pos = body + size + (size & 1);
    }
    // An empty data chunk passes and gives no samples. Refusing zero channels also protects the
    // division below.
    if (!data || channels == 0 || rate == 0)
        return failWith(error, path + ": missing format or data");
    const bool isFloat = format == kFormatFloat && bits == 32;
    const bool isInt = format == kFormatPcm && (bits == 16 || bits == 24 || bits == 32);
    if (!isFloat && !isInt)
        return failWith(error, path + ": unsupported sample format");

    const size_t bytesPerSample = bits / 8;
    // Drops a trailing partial frame: 10 bytes of 16-bit stereo are 5 samples, of which 4 are
    // kept.
    const size_t count = dataSize / bytesPerSample / channels * channels;
    WavData out;
    out.channels = channels;
    out.rate = rate;
    out.samples.resize(count);
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* p = data + i * bytesPerSample;
        float v;
        if (isFloat) {
            const uint32_t u = le32(p);
            std::memcpy(&v, &u, 4);
        } else if (bits == 16) {
            v = float(int16_t(le16(p))) / 32768.0f;
        } else if (bits == 24) {
            // The three bytes fill the top of the word so that the shift back extends the sign: FF
            // FF FF becomes 0xFFFFFF00, or -256, and then -1.
            const int32_t s =
                int32_t((uint32_t(p[0]) << 8) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 24)) >>
                8;
            v = float(s) / 8388608.0f;
        } else {
            v = float(double(int32_t(le32(p))) / 2147483648.0);
        }
        out.samples[i] = v;
    }
    return out;
}

WavWriter::~WavWriter() {
    close();
}

bool WavWriter::open(const std::string& path, uint32_t channels, uint32_t rate) {
    // Runs before the checks, so a failed open also leaves the previous file finished and closed.
    close();
    if (channels == 0 || rate == 0)
        return false;
    file_ = std::fopen(path.c_str(), "wb");
    if (!file_)
        return false;
    channels_ = channels;
    frames_ = 0;
    // The data size at offset 40 stays zero, so the header already describes a valid empty file.
    uint8_t header[44] = {};
    std::memcpy(header, "RIFF", 4);
    std::memcpy(header + 8, "WAVEfmt ", 8);
    put32(header + 16, 16);
    put16(header + 20, kFormatFloat);
    put16(header + 22, uint16_t(channels));
    put32(header + 24, rate);
    put32(header + 28, rate * channels * 4);
    put16(header + 32, uint16_t(channels * 4));
    put16(header + 34, 32);
    std::memcpy(header + 36, "data", 4);
    put32(header + 4, 36);
    std::fwrite(header, 1, sizeof header, file_);
    return true;
}

void WavWriter::write(const float* samples, uint32_t frames) {
    if (!file_ || frames == 0)
        return;
    // Samples go out little-endian, as the format wants, whatever the host.
    uint8_t buf[4096];
    // The buffer holds 1024 whole samples, so `fill` meets its size exactly.
    size_t fill = 0;
    const size_t total = size_t(frames) * channels_;
    for (size_t i = 0; i < total; ++i) {
        uint32_t u;
        std::memcpy(&u, &samples[i], 4);
        put32(buf + fill, u);
        fill += 4;
        if (fill == sizeof buf) {
            std::fwrite(buf, 1, fill, file_);
            fill = 0;
        }
    }
    std::fwrite(buf, 1, fill, file_);
    frames_ += frames;
    patchSizes(); // the file is complete after every block
}

// Needs an open file, which both callers check.
void WavWriter::patchSizes() {
    // Sizes are 32-bit in the format; a longer take keeps the largest value
    // that still leaves room for the 36 header bytes in the RIFF size.
    constexpr uint32_t kMaxData = 0xFFFFFFFFu - 36 - 3; // whole samples
    // 100 stereo frames give 800 data bytes and a RIFF size of 836.
    const uint64_t dataBytes = frames_ * channels_ * 4;
    const uint32_t data32 = dataBytes > kMaxData ? kMaxData : uint32_t(dataBytes);
    uint8_t b[4];
    put32(b, data32 + 36);
    std::fseek(file_, 4, SEEK_SET);
    std::fwrite(b, 1, 4, file_);
    put32(b, data32);
    std::fseek(file_, 40, SEEK_SET);
    std::fwrite(b, 1, 4, file_);
    // Without this seek the next block would overwrite the samples from byte 44 on.
    std::fseek(file_, 0, SEEK_END);
    std::fflush(file_);
}

void WavWriter::close() {
    if (!file_)
        return;
    patchSizes();
    std::fclose(file_);
    // Makes a second close, such as the destructor's, do nothing.
    file_ = nullptr;
}

} // namespace kp::hal
