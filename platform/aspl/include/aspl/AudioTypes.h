#pragma once
// The few CoreFoundation and CoreAudio types that a server plug-in and its
// host exchange: plain numbers, UUIDs, stream formats, property addresses,
// status codes, and the two C interface tables (the driver's, which the host
// calls, and the host's, which the driver calls). Header only; no
// allocation, no system calls.

#include "CoreAudioBaseTypes.h"

#include <cstdint>
#include <cstring>
#include <sys/types.h>

// ---- UUIDs -----------------------------------------------------------------------

// A UUID; the objects are immutable values, compared with CFEqual.
struct CFUUIDBytes {
    UInt8 bytes[16];
};
struct CFUUIDObject {
    CFUUIDBytes value;
};
using CFUUIDRef = const CFUUIDObject*;
using CFAllocatorRef = const void*;

// True when both UUIDs are present and hold the same sixteen bytes.
inline bool CFEqual(CFUUIDRef a, CFUUIDRef b) {
    return a && b && std::memcmp(a->value.bytes, b->value.bytes, 16) == 0;
}

// 443ABAB8-E7B3-491A-B985-BEB9187030DB: the type of audio server plug-ins.
inline constexpr CFUUIDObject kAudioServerPlugInTypeUUIDObject{
    {{0x44, 0x3A, 0xBA, 0xB8, 0xE7, 0xB3, 0x49, 0x1A, 0xB9, 0x85, 0xBE, 0xB9, 0x18, 0x70, 0x30,
      0xDB}}};
inline constexpr CFUUIDRef kAudioServerPlugInTypeUUID = &kAudioServerPlugInTypeUUIDObject;

// ---- Formats (the base types are in CoreAudioBaseTypes.h) -------------------------

struct AudioStreamRangedDescription {
    AudioStreamBasicDescription mFormat;
    AudioValueRange mSampleRateRange;
};

// ---- Objects and properties ---------------------------------------------------------

constexpr AudioObjectID kAudioObjectPlugInObject = 1;

constexpr AudioClassID kAudioPlugInClassID = FourCC("aplg");
constexpr AudioClassID kAudioDeviceClassID = FourCC("adev");
constexpr AudioClassID kAudioStreamClassID = FourCC("astr");
constexpr AudioClassID kAudioVolumeControlClassID = FourCC("vlme");
constexpr AudioClassID kAudioMuteControlClassID = FourCC("mute");

// Selectors the kit answers. Text values are NUL-terminated UTF-8; lists are
// arrays of the element type; sizes are in bytes.
constexpr AudioObjectPropertySelector kAudioObjectPropertyClass = FourCC("clas");
constexpr AudioObjectPropertySelector kAudioObjectPropertyOwner = FourCC("stdv");
constexpr AudioObjectPropertySelector kAudioObjectPropertyName = FourCC("lnam");
constexpr AudioObjectPropertySelector kAudioObjectPropertyControlList = FourCC("ctrl");
constexpr AudioObjectPropertySelector kAudioPlugInPropertyDeviceList = FourCC("dev#");
constexpr AudioObjectPropertySelector kAudioDevicePropertyModelUID = FourCC("muid");
constexpr AudioObjectPropertySelector kAudioDevicePropertyAvailableNominalSampleRates =
    FourCC("nsr#");
constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceIsRunning = FourCC("goin");
constexpr AudioObjectPropertySelector kAudioStreamPropertyDirection = FourCC("sdir");
constexpr AudioObjectPropertySelector kAudioStreamPropertyAvailablePhysicalFormats = FourCC("pft#");
constexpr AudioObjectPropertySelector kAudioStreamPropertyVirtualFormat = FourCC("sfmt");
constexpr AudioObjectPropertySelector kAudioStreamPropertyAvailableVirtualFormats = FourCC("sfma");
constexpr AudioObjectPropertySelector kAudioControlPropertyScope = FourCC("cscp");
constexpr AudioObjectPropertySelector kAudioLevelControlPropertyScalarValue = FourCC("lcsv");
constexpr AudioObjectPropertySelector kAudioBooleanControlPropertyValue = FourCC("bcvl");

// ---- The plug-in interface -------------------------------------------------------

struct AudioServerPlugInClientInfo {
    UInt32 mClientID;
    pid_t mProcessID;
};

struct AudioServerPlugInIOCycleInfo {
    UInt64 mIOCycleCounter;
    UInt32 mNominalIOBufferFrameSize; // frames
    Float64 mInputTimeSample;         // frames since the device started
    Float64 mOutputTimeSample;
    UInt64 mHostTime; // CLOCK_MONOTONIC ns of the cycle on its clock; 0 when unknown
};

constexpr UInt32 kAudioServerPlugInIOOperationReadInput = FourCC("read");
constexpr UInt32 kAudioServerPlugInIOOperationWriteMix = FourCC("rite");

struct AudioServerPlugInHostInterface;
using AudioServerPlugInHostRef = const AudioServerPlugInHostInterface*;

// What a driver may ask of its host. Called from the host's control thread
// (inside a property or configuration call) or from the driver's own threads.
struct AudioServerPlugInHostInterface {
    // The listed properties of an object changed their value.
    OSStatus (*PropertiesChanged)(AudioServerPlugInHostRef host, AudioObjectID object, UInt32 count,
                                  const AudioObjectPropertyAddress* addresses);
    // Asks the host to stop the device's I/O at the next safe point and call
    // PerformDeviceConfigurationChange with the same action and info.
    OSStatus (*RequestDeviceConfigurationChange)(AudioServerPlugInHostRef host,
                                                 AudioObjectID device, UInt64 action, void* info);
};

struct AudioServerPlugInDriverInterface;
// A driver reference points at a pointer to the driver's interface table.
using AudioServerPlugInDriverRef = AudioServerPlugInDriverInterface**;

// The driver's C interface. Every call but the four I/O calls runs on the
// host's control thread; StartIO's partner StopIO, GetZeroTimeStamp and the
// I/O operations run on the device's I/O thread and are real-time safe.
struct AudioServerPlugInDriverInterface {
    OSStatus (*Initialize)(AudioServerPlugInDriverRef driver, AudioServerPlugInHostRef host);
    OSStatus (*CreateDevice)(AudioServerPlugInDriverRef driver, const void* description,
                             const AudioServerPlugInClientInfo* client, AudioObjectID* outDevice);
    OSStatus (*DestroyDevice)(AudioServerPlugInDriverRef driver, AudioObjectID device);
    OSStatus (*AddDeviceClient)(AudioServerPlugInDriverRef driver, AudioObjectID device,
                                const AudioServerPlugInClientInfo* client);
    OSStatus (*RemoveDeviceClient)(AudioServerPlugInDriverRef driver, AudioObjectID device,
                                   const AudioServerPlugInClientInfo* client);
    OSStatus (*PerformDeviceConfigurationChange)(AudioServerPlugInDriverRef driver,
                                                 AudioObjectID device, UInt64 action, void* info);
    OSStatus (*AbortDeviceConfigurationChange)(AudioServerPlugInDriverRef driver,
                                               AudioObjectID device, UInt64 action, void* info);
    Boolean (*HasProperty)(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t client,
                           const AudioObjectPropertyAddress* address);
    OSStatus (*IsPropertySettable)(AudioServerPlugInDriverRef driver, AudioObjectID object,
                                   pid_t client, const AudioObjectPropertyAddress* address,
                                   Boolean* outSettable);
    OSStatus (*GetPropertyDataSize)(AudioServerPlugInDriverRef driver, AudioObjectID object,
                                    pid_t client, const AudioObjectPropertyAddress* address,
                                    UInt32 qualifierSize, const void* qualifier, UInt32* outSize);
    OSStatus (*GetPropertyData)(AudioServerPlugInDriverRef driver, AudioObjectID object,
                                pid_t client, const AudioObjectPropertyAddress* address,
                                UInt32 qualifierSize, const void* qualifier, UInt32 inSize,
                                UInt32* outSize, void* outData);
    OSStatus (*SetPropertyData)(AudioServerPlugInDriverRef driver, AudioObjectID object,
                                pid_t client, const AudioObjectPropertyAddress* address,
                                UInt32 qualifierSize, const void* qualifier, UInt32 inSize,
                                const void* data);
    OSStatus (*StartIO)(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 client);
    OSStatus (*StopIO)(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 client);
    OSStatus (*GetZeroTimeStamp)(AudioServerPlugInDriverRef driver, AudioObjectID device,
                                 UInt32 client, Float64* outSampleTime, UInt64* outHostTime,
                                 UInt64* outSeed);
    OSStatus (*WillDoIOOperation)(AudioServerPlugInDriverRef driver, AudioObjectID device,
                                  UInt32 client, UInt32 operation, Boolean* outWillDo,
                                  Boolean* outWillDoInPlace);
    OSStatus (*BeginIOOperation)(AudioServerPlugInDriverRef driver, AudioObjectID device,
                                 UInt32 client, UInt32 operation, UInt32 frames,
                                 const AudioServerPlugInIOCycleInfo* cycle);
    // `main` holds frames x channels 32-bit floats of the stream's format;
    // WriteMix hands the mix of all clients, ReadInput fills one client's
    // buffer. The kit may change the buffer in place.
    OSStatus (*DoIOOperation)(AudioServerPlugInDriverRef driver, AudioObjectID device,
                              AudioObjectID stream, UInt32 client, UInt32 operation, UInt32 frames,
                              const AudioServerPlugInIOCycleInfo* cycle, void* main,
                              void* secondary);
    OSStatus (*EndIOOperation)(AudioServerPlugInDriverRef driver, AudioObjectID device,
                               UInt32 client, UInt32 operation, UInt32 frames,
                               const AudioServerPlugInIOCycleInfo* cycle);
};

// The factory a bundle's Info.plist names: returns the driver reference for
// the audio server plug-in type, null for any other type.
using CFPlugInFactoryFunction = void* (*)(CFAllocatorRef allocator, CFUUIDRef typeUUID);
