/*
 * Asks the audio hardware layer which devices exist and turns each into a DeviceInfo.
 * enumerateAudioDevices fetches the ids, then lets the small readers in the unnamed namespace
 * query one property each; a reader whose query fails gives an empty string or 0, so the device
 * still stays in the list. Two further passes need the complete list: the first tells devices with
 * a shared name apart, the second looks up the name of a device's clock source and so relies on
 * the finished names. No state is kept between calls.
 */
#include "DeviceEnumeration.h"

#include <cstring>
#include <map>

namespace {

AudioObjectPropertyAddress
globalAddress(AudioObjectPropertySelector selector,
              AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
    return {selector, scope, kAudioObjectPropertyElementMain};
}

// Text properties of the hardware layer are NUL-terminated UTF-8: the size
// is queried first and the text ends after the bytes the read reports.
std::string getCStringProperty(AudioObjectID device, AudioObjectPropertySelector selector) {
    const AudioObjectPropertyAddress address = globalAddress(selector);
    UInt32 size = 0;
    if (AudioObjectGetPropertyDataSize(device, &address, 0, nullptr, &size) != 0 || size == 0) {
        return {};
    }
    // The extra byte leaves a NUL after the text even when the read fills the whole queried size.
    std::vector<char> buffer(size_t(size) + 1, '\0');
    UInt32 read = size;
    if (AudioObjectGetPropertyData(device, &address, 0, nullptr, &read, buffer.data()) != 0) {
        return {};
    }
    // The property can change between the size query and the read, so the reported length is
    // capped at what was allocated for.
    read = std::min(read, size);
    std::string text(buffer.data(), read);
    // The reported length may include the NUL or bytes after it: 6 bytes holding "Mic", a NUL and
    // two more give "Mic".
    const size_t nul = text.find('\0');
    if (nul != std::string::npos) {
        text.resize(nul);
    }
    return text;
}

std::string getDeviceUID(AudioObjectID device) {
    return getCStringProperty(device, kAudioDevicePropertyDeviceUID);
}

std::string getClockDeviceUID(AudioObjectID device) {
    return getCStringProperty(device, kAudioDevicePropertyClockDevice);
}

// Adds up the channels of all buffers in the scope, since a device may spread them over several
// streams: two buffers of 2 channels give 4. A device with no buffers in that scope, like a failed
// query, counts as 0.
uint32_t countChannels(AudioObjectID device, AudioObjectPropertyScope scope) {
    const AudioObjectPropertyAddress address =
        globalAddress(kAudioDevicePropertyStreamConfiguration, scope);
    UInt32 size = 0;
    if (AudioObjectGetPropertyDataSize(device, &address, 0, nullptr, &size) != 0 ||
        size < kp_buffer_list_size(1)) {
        return 0;
    }
    std::vector<std::byte> storage(size);
    UInt32 read = size;
    if (AudioObjectGetPropertyData(device, &address, 0, nullptr, &read, storage.data()) != 0) {
        return 0;
    }
    const auto* list = reinterpret_cast<const AudioBufferList*>(storage.data());
    // The buffers start 8 bytes into the list, after the count and its padding. A count larger
    // than what fits in the rest is refused, or the loop would read past storage.
    const UInt32 capacity = (size - 8) / UInt32(sizeof(AudioBuffer));
    if (list->mNumberBuffers > capacity) {
        return 0;
    }
    uint32_t channels = 0;
    for (UInt32 i = 0; i < list->mNumberBuffers; ++i) {
        channels += list->mBuffers[i].mNumberChannels;
    }
    return channels;
}

uint32_t getSampleRate(AudioObjectID device) {
    const AudioObjectPropertyAddress address = globalAddress(kAudioDevicePropertyNominalSampleRate);
    Float64 rate = 0;
    UInt32 size = sizeof(rate);
    if (AudioObjectGetPropertyData(device, &address, 0, nullptr, &size, &rate) != 0 || rate < 0) {
        return 0;
    }
    // Rounds to the nearest whole rate: 44099.6 becomes 44100, where a bare cast would give 44099.
    return static_cast<uint32_t>(rate + 0.5);
}

uint32_t getBufferFrames(AudioObjectID device) {
    const AudioObjectPropertyAddress address = globalAddress(kAudioDevicePropertyBufferFrameSize);
    UInt32 frames = 0;
    UInt32 size = sizeof(frames);
    if (AudioObjectGetPropertyData(device, &address, 0, nullptr, &size, &frames) != 0) {
        return 0;
    }
    return frames;
}

// Describes the first stream whose physical format is one of the four handled below. A stream that
// cannot be read or has another depth, such as 20 bits, passes the question to the next one; the
// text is empty when none fits.
std::string getBitDepth(AudioObjectID device) {
    const AudioObjectPropertyAddress address = globalAddress(kAudioDevicePropertyStreams);
    UInt32 size = 0;
    if (AudioObjectGetPropertyDataSize(device, &address, 0, nullptr, &size) != 0 || size == 0) {
        return {};
    }
    std::vector<AudioObjectID> streams(size / sizeof(AudioObjectID));
    UInt32 read = UInt32(streams.size() * sizeof(AudioObjectID));
    if (streams.empty() ||
        AudioObjectGetPropertyData(device, &address, 0, nullptr, &read, streams.data()) != 0) {
        return {};
    }
    // The read may deliver fewer ids than the size query announced; the rest of the vector would
    // be zero ids.
    streams.resize(read / sizeof(AudioObjectID));
    for (AudioObjectID stream : streams) {
        const AudioObjectPropertyAddress format = globalAddress(kAudioStreamPropertyPhysicalFormat);
        AudioStreamBasicDescription asbd{};
        UInt32 asbdSize = sizeof(asbd);
        if (AudioObjectGetPropertyData(stream, &format, 0, nullptr, &asbdSize, &asbd) != 0) {
            continue;
        }
        // Has to precede the plain 32-bit test, which a float format would pass as well.
        if (asbd.mBitsPerChannel == 32 && (asbd.mFormatFlags & kAudioFormatFlagIsFloat)) {
            return "32bit Float";
        }
        if (asbd.mBitsPerChannel == 16) {
            return "16bit";
        }
        if (asbd.mBitsPerChannel == 24) {
            return "24bit";
        }
        if (asbd.mBitsPerChannel == 32) {
            return "32bit";
        }
    }
    return {};
}

} // namespace

std::vector<DeviceInfo> enumerateAudioDevices() {
    const AudioObjectPropertyAddress address = globalAddress(kAudioHardwarePropertyDevices);
    UInt32 size = 0;
    if (AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &address, 0, nullptr, &size) !=
            0 ||
        size < sizeof(AudioObjectID)) {
        return {};
    }
    std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
    UInt32 read = UInt32(ids.size() * sizeof(AudioObjectID));
    if (AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, 0, nullptr, &read,
                                   ids.data()) != 0) {
        return {};
    }
    // Devices can vanish between the two calls, so only the ids actually delivered are kept.
    ids.resize(read / sizeof(AudioObjectID));

    std::vector<DeviceInfo> devices;
    devices.reserve(ids.size());
    for (AudioObjectID id : ids) {
        DeviceInfo info;
        info.id = id;
        info.uid = getDeviceUID(id);
        info.name = getCStringProperty(id, kAudioDevicePropertyDeviceName);
        info.inputChannels = countChannels(id, kAudioDevicePropertyScopeInput);
        info.outputChannels = countChannels(id, kAudioDevicePropertyScopeOutput);
        info.sampleRate = getSampleRate(id);
        info.bufferFrames = getBufferFrames(id);
        info.bitDepth = getBitDepth(id);
        devices.push_back(std::move(info));
    }

    // Counting is finished before any name changes, so each device sharing a name gets a suffix,
    // the first one included. Devices without a name take no part.
    std::map<std::string, int> nameCount;
    for (const DeviceInfo& d : devices) {
        if (!d.name.empty()) {
            ++nameCount[d.name];
        }
    }
    for (DeviceInfo& d : devices) {
        if (!d.name.empty() && nameCount[d.name] > 1) {
            // The last 8 characters of the UID, or all of a shorter one: "USB" with UID
            // "dev-12345678" becomes "USB [12345678]".
            const std::string tail = d.uid.size() > 8 ? d.uid.substr(d.uid.size() - 8) : d.uid;
            d.name += " [" + tail + "]";
        }
    }

    // Runs after the renaming so that clockSource carries the suffixed name. It stays unset for a
    // device that reports no clock device or itself, and when the clock's UID is not in the list.
    for (DeviceInfo& d : devices) {
        const std::string clock = getClockDeviceUID(d.id);
        if (clock.empty() || clock == getDeviceUID(d.id)) {
            continue;
        }
        for (const DeviceInfo& other : devices) {
            if (getDeviceUID(other.id) == clock) {
                d.clockSource = other.name;
                break;
            }
        }
    }
    return devices;
}
