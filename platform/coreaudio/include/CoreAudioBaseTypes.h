/*
 * Supplies the shared vocabulary for describing an audio object's properties and formats. FourCC
 * turns four characters into one integer at compile time, and the scopes, selectors, format ID and
 * error codes are built from it, so both sides compare plain 32-bit numbers. An address picks a
 * property, a stream description or value range can carry its data, and an OSStatus reports the
 * outcome. The structs have no default member values, so a caller must fill or zero them before
 * reading.
 */
#pragma once
// The CoreAudio types that the application's hardware layer and a server
// plug-in have in common: plain numbers, four-character codes, property
// addresses, stream formats, status codes and the selectors both sides
// answer. Header only; no allocation, no system calls.

#include <cstdint>

// ---- Scalar types ------------------------------------------------------------

using OSStatus = int32_t;
using UInt8 = uint8_t;
using UInt32 = uint32_t;
using UInt64 = uint64_t;
using SInt32 = int32_t;
using Float32 = float;
using Float64 = double;
using Boolean = uint8_t;

using AudioObjectID = UInt32;
using AudioClassID = UInt32;
using AudioObjectPropertySelector = UInt32;
using AudioObjectPropertyScope = UInt32;
using AudioObjectPropertyElement = UInt32;
using AudioFormatID = UInt32;
using AudioFormatFlags = UInt32;

// Four-character code such as 'lpcm', first character in the most
// significant byte.
constexpr UInt32 FourCC(const char (&s)[5]) {
    // The UInt8 cast comes first because a signed char of 0x80 or above would otherwise
    // sign-extend and overwrite the higher bytes. "lpcm" gives 0x6C70636D. The array parameter
    // takes exactly four characters plus the terminator, so a literal of another length does not
    // compile.
    return (UInt32(UInt8(s[0])) << 24) | (UInt32(UInt8(s[1])) << 16) | (UInt32(UInt8(s[2])) << 8) |
           UInt32(UInt8(s[3]));
}

// ---- Properties ----------------------------------------------------------------

struct AudioObjectPropertyAddress {
    AudioObjectPropertySelector mSelector;
    AudioObjectPropertyScope mScope;
    AudioObjectPropertyElement mElement;
};

constexpr AudioObjectID kAudioObjectUnknown = 0;

constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeGlobal = FourCC("glob");
constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeInput = FourCC("inpt");
constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeOutput = FourCC("outp");
constexpr AudioObjectPropertyElement kAudioObjectPropertyElementMain = 0;

constexpr AudioObjectPropertySelector kAudioObjectPropertyManufacturer = FourCC("lmak");
// The trailing space is the fourth character and part of the code.
constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceUID = FourCC("uid ");
constexpr AudioObjectPropertySelector kAudioDevicePropertyNominalSampleRate = FourCC("nsrt");
constexpr AudioObjectPropertySelector kAudioDevicePropertyStreams = FourCC("stm#");
constexpr AudioObjectPropertySelector kAudioStreamPropertyPhysicalFormat = FourCC("pft ");

// ---- Formats -------------------------------------------------------------------

struct AudioValueRange {
    Float64 mMinimum;
    Float64 mMaximum;
};

// For packed interleaved PCM the sizes depend on each other: 2 channels of 32 bits give 8 bytes
// per frame and, with 1 frame per packet, 8 bytes per packet. Change them together.
struct AudioStreamBasicDescription {
    Float64 mSampleRate; // Hz
    AudioFormatID mFormatID;
    AudioFormatFlags mFormatFlags;
    UInt32 mBytesPerPacket;
    UInt32 mFramesPerPacket;
    UInt32 mBytesPerFrame;
    UInt32 mChannelsPerFrame;
    UInt32 mBitsPerChannel;
    UInt32 mReserved;
};

inline bool operator==(const AudioStreamBasicDescription& a, const AudioStreamBasicDescription& b) {
    // The rate is compared exactly, with no tolerance, and a NaN rate makes a description unequal
    // even to itself. mReserved counts too, so leaving it unset can make otherwise identical
    // formats differ.
    return a.mSampleRate == b.mSampleRate && a.mFormatID == b.mFormatID &&
           a.mFormatFlags == b.mFormatFlags && a.mBytesPerPacket == b.mBytesPerPacket &&
           a.mFramesPerPacket == b.mFramesPerPacket && a.mBytesPerFrame == b.mBytesPerFrame &&
           a.mChannelsPerFrame == b.mChannelsPerFrame && a.mBitsPerChannel == b.mBitsPerChannel &&
           a.mReserved == b.mReserved;
}

constexpr AudioFormatID kAudioFormatLinearPCM = FourCC("lpcm");
constexpr AudioFormatFlags kAudioFormatFlagIsFloat = 1u << 0;
constexpr AudioFormatFlags kAudioFormatFlagIsSignedInteger = 1u << 2;
constexpr AudioFormatFlags kAudioFormatFlagIsPacked = 1u << 3;
// Bits 0 and 3 combine to 9; the signed-integer bit stays clear because the samples are floats.
constexpr AudioFormatFlags kAudioFormatFlagsNativeFloatPacked =
    kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;

// ---- Results -------------------------------------------------------------------

constexpr OSStatus kAudioHardwareNoError = 0;
// The codes start with ASCII characters, so they are positive as signed values: "what" is
// 0x77686174. Test for failure with != 0, not < 0.
constexpr OSStatus kAudioHardwareUnspecifiedError = OSStatus(FourCC("what"));
constexpr OSStatus kAudioHardwareUnknownPropertyError = OSStatus(FourCC("who?"));
constexpr OSStatus kAudioHardwareBadPropertySizeError = OSStatus(FourCC("!siz"));
constexpr OSStatus kAudioHardwareIllegalOperationError = OSStatus(FourCC("nope"));
constexpr OSStatus kAudioHardwareBadObjectError = OSStatus(FourCC("!obj"));
constexpr OSStatus kAudioHardwareBadDeviceError = OSStatus(FourCC("!dev"));
constexpr OSStatus kAudioHardwareBadStreamError = OSStatus(FourCC("!str"));
constexpr OSStatus kAudioHardwareUnsupportedOperationError = OSStatus(FourCC("unop"));
constexpr OSStatus kAudioDeviceUnsupportedFormatError = OSStatus(FourCC("!dat"));
