/*
 * Wraps property queries in small functions that return plain values, with an empty result, zero
 * or kAudioObjectUnknown when nothing is found. Each builds a property address and passes a byte
 * size that the call may update. FindByUID joins two of them, reading the UID of each listed
 * device in turn.
 */
#pragma once
// Reading the hardware layer as the application does: the device list and a
// device's name, rate and channels, for the tests of its backends.

#include "kp_hal.h"

#include <cstring>
#include <string>
#include <vector>

inline std::vector<AudioObjectID> DeviceIDs() {
    const AudioObjectPropertyAddress a{kAudioHardwarePropertyDevices,
                                       kAudioObjectPropertyScopeGlobal,
                                       kAudioObjectPropertyElementMain};
    UInt32 size = 0;
    if (AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &a, 0, nullptr, &size) != 0) {
        return {};
    }
    std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
    if (AudioObjectGetPropertyData(kAudioObjectSystemObject, &a, 0, nullptr, &size, ids.data()) !=
        0) {
        return {};
    }
    // The list may shrink between the two calls, so the size from the second one decides: 40 bytes
    // at 4 bytes an ID leave 10 entries.
    ids.resize(size / sizeof(AudioObjectID));
    return ids;
}

inline std::string Text(AudioObjectID id, AudioObjectPropertySelector selector) {
    const AudioObjectPropertyAddress a{selector, kAudioObjectPropertyScopeGlobal, 0};
    char buffer[256] = {};
    UInt32 size = sizeof buffer - 1;
    if (AudioObjectGetPropertyData(id, &a, 0, nullptr, &size, buffer) != 0) {
        return {};
    }
    // The text ends at the first NUL or at the returned size, whichever comes first, so an
    // unterminated answer is also handled.
    return std::string(buffer, strnlen(buffer, size));
}

inline Float64 Rate(AudioObjectID id) {
    const AudioObjectPropertyAddress a{kAudioDevicePropertyNominalSampleRate,
                                       kAudioObjectPropertyScopeGlobal, 0};
    Float64 rate = 0;
    UInt32 size = sizeof rate;
    // The status is not checked: the caller sees 0 unless the call stores a rate.
    AudioObjectGetPropertyData(id, &a, 0, nullptr, &size, &rate);
    return rate;
}

inline UInt32 Channels(AudioObjectID id, AudioObjectPropertyScope scope) {
    const AudioObjectPropertyAddress a{kAudioDevicePropertyStreamConfiguration, scope, 0};
    // AudioBufferList has a variable length, so raw bytes hold it, with the size taken for 8
    // buffers.
    std::vector<std::byte> storage(kp_buffer_list_size(8));
    UInt32 size = UInt32(storage.size());
    if (AudioObjectGetPropertyData(id, &a, 0, nullptr, &size, storage.data()) != 0) {
        return 0;
    }
    const auto* list = reinterpret_cast<const AudioBufferList*>(storage.data());
    UInt32 channels = 0;
    for (UInt32 i = 0; i < list->mNumberBuffers; ++i) {
        // Summing covers both layouts: one buffer of 4 channels and four buffers of 1 both give 4.
        channels += list->mBuffers[i].mNumberChannels;
    }
    return channels;
}

inline AudioObjectID FindByUID(const std::string& uid) {
    for (const AudioObjectID id : DeviceIDs()) {
        if (Text(id, kAudioDevicePropertyDeviceUID) == uid) {
            return id;
        }
    }
    return kAudioObjectUnknown;
}
