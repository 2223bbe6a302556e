/*
 * Translates between WAV files and interleaved float frames. Opening a file for reading walks its
 * chunks up to the sample data and leaves the file position on the first sample; reads then stream
 * forward from there, using the stored format and a count of the bytes left. The writer starts
 * with a 44-byte header whose two size fields are zero, appends samples, and fills in the sizes
 * when it finishes, so its file must be seekable.
 */
#include "Wav.h"

#include <cstring>
#include <vector>

namespace kptools {
namespace {

uint32_t U32(const unsigned char* p) {
    // The top byte is widened to unsigned first, since a value of 128 or more shifted by 24 would
    // not fit a signed int.
    return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24);
}
uint16_t U16(const unsigned char* p) {
    return uint16_t(p[0] | (p[1] << 8));
}

void PutU32(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = (v >> (8 * i)) & 0xFF;
    }
}
void PutU16(unsigned char* p, uint16_t v) {
    p[0] = v & 0xFF;
    p[1] = v >> 8;
}

} // namespace

std::unique_ptr<WavReader> WavReader::Open(const std::string& path, std::string* error) {
    std::unique_ptr<WavReader> r(new WavReader());
    // Returning null also destroys the reader under construction, whose destructor closes the file
    // if it was opened.
    const auto fail = [&](const std::string& why) -> std::unique_ptr<WavReader> {
        if (error) {
            *error = path + ": " + why;
        }
        return nullptr;
    };
    r->file_ = std::fopen(path.c_str(), "rb");
    if (!r->file_) {
        return fail(std::strerror(errno));
    }
    unsigned char riff[12];
    if (std::fread(riff, 1, 12, r->file_) != 12 || std::memcmp(riff, "RIFF", 4) ||
        std::memcmp(riff + 8, "WAVE", 4)) {
        return fail("not a WAV file");
    }
    bool haveFormat = false;
    while (true) {
        unsigned char chunk[8];
        if (std::fread(chunk, 1, 8, r->file_) != 8) {
            return fail("no sample data");
        }
        const uint32_t size = U32(chunk + 4);
        if (!std::memcmp(chunk, "fmt ", 4)) {
            // 16 bytes cover every field read below up to the bit depth; the upper bound keeps a
            // bad size from causing a large allocation.
            if (size < 16 || size > 256) {
                return fail("malformed format chunk");
            }
            // RIFF chunks are padded to an even length: a size of 17 occupies 18 bytes, and the
            // pad byte must be consumed to land on the next chunk.
            std::vector<unsigned char> fmt(size + (size & 1));
            if (std::fread(fmt.data(), 1, fmt.size(), r->file_) != fmt.size()) {
                return fail("truncated format chunk");
            }
            uint16_t tag = U16(&fmt[0]);
            // 0xFFFE marks the extensible format, whose real code sits at bytes 24 and 25, so at
            // least 26 bytes are needed.
            if (tag == 0xFFFE && size >= 26) {
                tag = U16(&fmt[24]); // the sub-format's leading code
            }
            r->channels_ = U16(&fmt[2]);
            r->rate_ = U32(&fmt[4]);
            r->bits_ = U16(&fmt[14]);
            r->float_ = tag == 3;
            const bool supported =
                (tag == 1 && (r->bits_ == 16 || r->bits_ == 24 || r->bits_ == 32)) ||
                (tag == 3 && r->bits_ == 32);
            // Accepting only nonzero channels and known depths also keeps the frame size in read
            // from being zero, which it divides by.
            if (!supported || r->channels_ == 0 || r->channels_ > 64 || r->rate_ == 0) {
                return fail("unsupported sample format (16/24/32-bit PCM or 32-bit float, 1 to 64 "
                            "channels)");
            }
            haveFormat = true;
        } else if (!std::memcmp(chunk, "data", 4)) {
            if (!haveFormat) {
                return fail("sample data before the format");
            }
            r->remaining_ = size;
            return r;
        } else if (std::fseek(r->file_, long(size + (size & 1)), SEEK_CUR) != 0) {
            return fail("truncated file");
        }
    }
}

WavReader::~WavReader() {
    if (file_) {
        std::fclose(file_);
    }
}

uint32_t WavReader::read(float* dst, uint32_t frames) {
    const uint32_t bytesPerSample = bits_ / 8;
    const uint32_t frameBytes = bytesPerSample * channels_;
    // Rounds the bytes left down to whole frames: with 10 bytes left and 4-byte frames, at most 8
    // are read.
    const uint64_t wanted =
        std::min<uint64_t>(uint64_t(frames) * frameBytes, remaining_ / frameBytes * frameBytes);
    std::vector<unsigned char> raw(wanted);
    const size_t got = std::fread(raw.data(), 1, raw.size(), file_);
    remaining_ -= got;
    const uint32_t n = uint32_t(got / frameBytes);
    for (size_t i = 0; i < size_t(n) * channels_; ++i) {
        const unsigned char* p = &raw[i * bytesPerSample];
        float v = 0;
        if (float_) {
            std::memcpy(&v, p, 4);
        } else if (bits_ == 16) {
            // Going through int16_t restores the sign: 0x8000 becomes -32768 and so -1.0, while
            // 0x7FFF stays just under 1.0.
            v = float(int16_t(U16(p))) / 32768.0f;
        } else if (bits_ == 24) {
            // Places the three bytes at the top of the word so that the shift back by 8 extends
            // the sign: bytes FF FF FF form 0xFFFFFF00 and then -1.
            const int32_t s =
                int32_t((uint32_t(p[0]) << 8) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 24)) >>
                8;
            v = float(s) / 8388608.0f;
        } else {
            v = float(double(int32_t(U32(p))) / 2147483648.0);
        }
        dst[i] = v;
    }
    // Fewer bytes than the header promised means the file is cut short; clearing the count makes
    // later reads return 0.
    if (n < frames && got < wanted) {
        remaining_ = 0; // a short read ends the file
    }
    return n;
}

std::unique_ptr<WavWriter> WavWriter::Create(const std::string& path, uint32_t channels,
                                             uint32_t rate, std::string* error) {
    std::unique_ptr<WavWriter> w(new WavWriter());
    w->channels_ = channels;
    w->file_ = std::fopen(path.c_str(), "wb");
    if (!w->file_) {
        if (error) {
            *error = path + ": " + std::strerror(errno);
        }
        return nullptr;
    }
    // Zeroed so that the size fields at offsets 4 and 40 hold 0 until finish fills them in.
    unsigned char h[44] = {};
    std::memcpy(h, "RIFF", 4);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    PutU32(h + 16, 16);
    PutU16(h + 20, 3); // IEEE float
    PutU16(h + 22, uint16_t(channels));
    PutU32(h + 24, rate);
    PutU32(h + 28, rate * channels * 4);
    PutU16(h + 32, uint16_t(channels * 4));
    PutU16(h + 34, 32);
    std::memcpy(h + 36, "data", 4);
    if (std::fwrite(h, 1, 44, w->file_) != 44) {
        if (error) {
            *error = path + ": cannot write";
        }
        return nullptr;
    }
    return w;
}

bool WavWriter::write(const float* samples, uint32_t frames) {
    const size_t count = size_t(frames) * channels_;
    if (std::fwrite(samples, sizeof(float), count, file_) != count) {
        return false;
    }
    // Counts only blocks written in full, so the sizes in the header leave out a block that
    // failed.
    dataBytes_ += count * sizeof(float);
    return true;
}

bool WavWriter::finish() {
    // Makes a repeated call harmless, as when the destructor runs after an explicit finish; such a
    // call returns true whatever the first one returned.
    if (!file_) {
        return true;
    }
    unsigned char size[4];
    bool ok = true;
    // The RIFF size leaves out the first 8 bytes of the file: 44 - 8 = 36 header bytes plus the
    // samples, so 800 sample bytes give 836. Both sizes are capped at the 32-bit maximum instead
    // of wrapping around.
    PutU32(size, uint32_t(std::min<uint64_t>(dataBytes_ + 36, 0xFFFFFFFFu)));
    ok = ok && std::fseek(file_, 4, SEEK_SET) == 0 && std::fwrite(size, 1, 4, file_) == 4;
    PutU32(size, uint32_t(std::min<uint64_t>(dataBytes_, 0xFFFFFFFFu)));
    ok = ok && std::fseek(file_, 40, SEEK_SET) == 0 && std::fwrite(size, 1, 4, file_) == 4;
    // The close comes first in the expression so that it runs even after a failed update. Its
    // result counts too, because buffered data may only reach the disk here.
    ok = std::fclose(file_) == 0 && ok;
    file_ = nullptr;
    return ok;
}

WavWriter::~WavWriter() {
    finish();
}

} // namespace kptools
