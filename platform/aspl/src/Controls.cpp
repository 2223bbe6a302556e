/*
 * Exposes a volume level and a mute switch to the host as objects with readable and writable
 * properties. Each control answers its own selectors and passes the rest to Object, so the four
 * property methods of a class have to agree on which selectors it owns. A host write goes through
 * SetPropertyData, which checks the data and then calls the class's own setter, so host writes and
 * direct calls alike store the value and send the change notification.
 */
#include "PropertyData.h"
#include "aspl/ASPL.h"

#include <algorithm>

namespace aspl {

VolumeControl::VolumeControl(std::shared_ptr<Context> context, AudioObjectPropertyScope scope)
    : Object(std::move(context), kAudioVolumeControlClassID), scope_(scope) {}

void VolumeControl::SetScalarValue(Float32 value) {
    value_.store(std::clamp(value, 0.0f, 1.0f), std::memory_order_relaxed);
    NotifyPropertyChanged(kAudioLevelControlPropertyScalarValue);
}

bool VolumeControl::HasProperty(const AudioObjectPropertyAddress& address) const {
    return address.mSelector == kAudioLevelControlPropertyScalarValue ||
           address.mSelector == kAudioControlPropertyScope || Object::HasProperty(address);
}

// The scope can be read but not written, so the level is the one settable property.
bool VolumeControl::IsPropertySettable(const AudioObjectPropertyAddress& address) const {
    return address.mSelector == kAudioLevelControlPropertyScalarValue;
}

OSStatus VolumeControl::GetPropertyData(const AudioObjectPropertyAddress& address, UInt32 inSize,
                                        UInt32* outSize, void* out) const {
    switch (address.mSelector) {
    case kAudioLevelControlPropertyScalarValue:
        return WriteValue(GetScalarValue(), inSize, outSize, out);
    case kAudioControlPropertyScope:
        return WriteValue(scope_, inSize, outSize, out);
    default:
        return Object::GetPropertyData(address, inSize, outSize, out);
    }
}

OSStatus VolumeControl::SetPropertyData(const AudioObjectPropertyAddress& address, UInt32 inSize,
                                        const void* data) {
    if (address.mSelector != kAudioLevelControlPropertyScalarValue) {
        return Object::SetPropertyData(address, inSize, data);
    }
    Float32 value = 0;
    if (!ReadValue(inSize, data, &value)) {
        return kAudioHardwareBadPropertySizeError;
    }
    // The host gets an error for 1.5, where SetScalarValue alone would quietly store 1.0.
    if (!(value >= 0.0f && value <= 1.0f)) { // also refuses NaN
        return kAudioHardwareIllegalOperationError;
    }
    SetScalarValue(value);
    return kAudioHardwareNoError;
}

MuteControl::MuteControl(std::shared_ptr<Context> context, AudioObjectPropertyScope scope)
    : Object(std::move(context), kAudioMuteControlClassID), scope_(scope) {}

void MuteControl::SetValue(bool muted) {
    value_.store(muted, std::memory_order_relaxed);
    NotifyPropertyChanged(kAudioBooleanControlPropertyValue);
}

bool MuteControl::HasProperty(const AudioObjectPropertyAddress& address) const {
    return address.mSelector == kAudioBooleanControlPropertyValue ||
           address.mSelector == kAudioControlPropertyScope || Object::HasProperty(address);
}

bool MuteControl::IsPropertySettable(const AudioObjectPropertyAddress& address) const {
    return address.mSelector == kAudioBooleanControlPropertyValue;
}

OSStatus MuteControl::GetPropertyData(const AudioObjectPropertyAddress& address, UInt32 inSize,
                                      UInt32* outSize, void* out) const {
    switch (address.mSelector) {
    case kAudioBooleanControlPropertyValue:
        // The bool is widened to UInt32 to match the type that SetPropertyData reads.
        return WriteValue(UInt32(GetValue() ? 1 : 0), inSize, outSize, out);
    case kAudioControlPropertyScope:
        return WriteValue(scope_, inSize, outSize, out);
    default:
        return Object::GetPropertyData(address, inSize, outSize, out);
    }
}

OSStatus MuteControl::SetPropertyData(const AudioObjectPropertyAddress& address, UInt32 inSize,
                                      const void* data) {
    if (address.mSelector != kAudioBooleanControlPropertyValue) {
        return Object::SetPropertyData(address, inSize, data);
    }
    UInt32 value = 0;
    if (!ReadValue(inSize, data, &value)) {
        return kAudioHardwareBadPropertySizeError;
    }
    // Any non-zero number mutes, so a host that writes 2 reads back 1.
    SetValue(value != 0);
    return kAudioHardwareNoError;
}

} // namespace aspl
