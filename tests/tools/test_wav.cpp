/*
 * Checks WAV reading and writing and the generated tone, using files in a temporary directory.
 * Pcm16Wav builds a file image in memory, WriteBytes puts it on disk, and WavReader::Open then
 * yields a reader or fails with an error text. Reads are counted in frames, so a buffer needs
 * frames times channels floats.
 */
#include "Player.h"
#include "Wav.h"

#include "ChildProcess.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

namespace {

void WriteBytes(const std::string& path, const std::vector<unsigned char>& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    // An empty vector still leaves a file of length zero, which the "empty" case relies on.
    if (!bytes.empty()) {
        std::fwrite(bytes.data(), 1, bytes.size(), f);
    }
    std::fclose(f);
}

// The samples start at byte 54: 12 bytes of RIFF header, 10 of LIST chunk, 24 of format chunk and
// 8 of data header.
std::vector<unsigned char> Pcm16Wav(const std::vector<int16_t>& samples, uint16_t channels) {
    const uint32_t data = uint32_t(samples.size() * 2);
    std::vector<unsigned char> b;
    const auto u32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i)
            b.push_back((v >> (8 * i)) & 255);
    };
    const auto u16 = [&](uint16_t v) {
        b.push_back(v & 255);
        b.push_back(v >> 8);
    };
    b.insert(b.end(), {'R', 'I', 'F', 'F'});
    // The RIFF size leaves out its own first 8 bytes: 4 for WAVE, 24 for fmt, 8 for the data
    // header, 10 for LIST. Four samples give 54 in a 62-byte file.
    u32(36 + 10 + data);
    b.insert(b.end(), {'W', 'A', 'V', 'E', 'L', 'I', 'S', 'T'});
    u32(2);
    b.insert(b.end(), {'x', 'y'}); // a chunk to skip
    b.insert(b.end(), {'f', 'm', 't', ' '});
    u32(16);
    u16(1);
    u16(channels);
    u32(44100);
    u32(44100 * 2 * channels);
    u16(uint16_t(2 * channels));
    u16(16);
    b.insert(b.end(), {'d', 'a', 't', 'a'});
    u32(data);
    for (int16_t s : samples) {
        u16(uint16_t(s));
    }
    return b;
}

TEST(Wav, FloatFilesRoundTrip) {
    TempDir dir;
    const std::string path = dir.path() + "/a.wav";
    std::string error;
    {
        auto w = kptools::WavWriter::Create(path, 2, 48000, &error);
        ASSERT_TRUE(w) << error;
        const float samples[] = {0.5f, -0.5f, 0.25f, 1.0f, 0.0f, -1.0f};
        ASSERT_TRUE(w->write(samples, 3));
    }
    auto r = kptools::WavReader::Open(path, &error);
    ASSERT_TRUE(r) << error;
    EXPECT_EQ(r->channels(), 2u);
    EXPECT_EQ(r->rate(), 48000u);
    float got[8] = {};
    // Asks for one frame more than the file holds; the short count, then zero, marks the end.
    EXPECT_EQ(r->read(got, 4), 3u);
    EXPECT_EQ(got[3], 1.0f);
    EXPECT_EQ(got[5], -1.0f);
    EXPECT_EQ(r->read(got, 4), 0u);
}

TEST(Wav, ReadsIntegerPcmAndSkipsUnknownChunks) {
    TempDir dir;
    const std::string path = dir.path() + "/b.wav";
    WriteBytes(path, Pcm16Wav({16384, -32768, 0, 32767}, 1));
    std::string error;
    auto r = kptools::WavReader::Open(path, &error);
    ASSERT_TRUE(r) << error;
    float got[4];
    ASSERT_EQ(r->read(got, 4), 4u);
    // Full scale is 32768: 16384 / 32768 = 0.5, and -32768 gives exactly -1.
    EXPECT_FLOAT_EQ(got[0], 0.5f);
    EXPECT_FLOAT_EQ(got[1], -1.0f);
}

TEST(Wav, RefusesWhatItCannotRead) {
    TempDir dir;
    auto eightBit = Pcm16Wav({0, 0}, 1);
    // The format body starts at byte 30 and this field lies 14 bytes into it.
    eightBit[44] = 8; // bits per sample
    // Its first 30 bytes end just after the format chunk's size, so the promised 16-byte body is
    // absent.
    const auto whole = Pcm16Wav({1}, 1);
    struct Case {
        const char* what;
        std::vector<unsigned char> bytes;
    } cases[] = {
        {"empty", {}},
        {"not RIFF", {'J', 'U', 'N', 'K', 0, 0, 0, 0, 'W', 'A', 'V', 'E'}},
        {"8-bit", eightBit},
        {"truncated", std::vector<unsigned char>(whole.begin(), whole.begin() + 30)},
    };
    for (const Case& c : cases) {
        const std::string path = dir.path() + "/bad.wav";
        WriteBytes(path, c.bytes);
        std::string error;
        EXPECT_FALSE(kptools::WavReader::Open(path, &error)) << c.what;
        EXPECT_FALSE(error.empty()) << c.what;
    }
    std::string error;
    EXPECT_FALSE(kptools::WavReader::Open(dir.path() + "/missing.wav", &error));
}

TEST(Sources, ToneHasItsFrequencyAndLevel) {
    auto tone = kptools::MakeToneSource(1000, 0.5, 48000, 2, 480);
    std::vector<float> got(2 * 1000);
    ASSERT_EQ(tone->read(got.data(), 1000), 480u);
    EXPECT_EQ(tone->read(got.data(), 1), 0u);
    // At 48 frames a period, frame 12 is a quarter period in, the peak of 0.5.
    EXPECT_FLOAT_EQ(got[2 * 12], 0.5f * float(std::sin(2 * 3.14159265358979 * 12 / 48)));
    EXPECT_EQ(got[2 * 12], got[2 * 12 + 1]);
}

} // namespace
