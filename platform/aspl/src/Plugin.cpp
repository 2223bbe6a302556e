/*
 * Keeps the plug-in's devices in the order they were added and publishes them to the host as a
 * list of object IDs. Adding a device notifies the host, which can then read the list back through
 * the property call. Selectors not handled here fall through to Object.
 */
#include "PropertyData.h"
#include "aspl/ASPL.h"

namespace aspl {

Plugin::Plugin(std::shared_ptr<Context> context, const PluginParameters& params)
    : Object(std::move(context), kAudioPlugInClassID), params_(params) {}

void Plugin::AddDevice(std::shared_ptr<Device> device) {
    if (device) {
        // The device goes in before the notice, so a host that reads the list in response finds it
        // there.
        devices_.push_back(std::move(device));
        NotifyPropertyChanged(kAudioPlugInPropertyDeviceList);
    }
}

UInt32 Plugin::GetDeviceCount() const {
    return UInt32(devices_.size());
}

std::shared_ptr<Device> Plugin::GetDeviceByIndex(UInt32 index) const {
    // With two devices, index 2 gives null rather than reading past the end.
    return index < devices_.size() ? devices_[index] : nullptr;
}

std::shared_ptr<Device> Plugin::GetDeviceByID(AudioObjectID id) const {
    for (const auto& device : devices_) {
        if (device->GetID() == id) {
            return device;
        }
    }
    return nullptr;
}

OSStatus Plugin::OnCreateDevice(const void*, const AudioServerPlugInClientInfo*,
                                AudioObjectID* outDevice) {
    // The caller's variable gets a defined value even though creation is refused.
    if (outDevice) {
        *outDevice = kAudioObjectUnknown;
    }
    return kAudioHardwareUnsupportedOperationError;
}

OSStatus Plugin::OnDestroyDevice(AudioObjectID) {
    return kAudioHardwareUnsupportedOperationError;
}

bool Plugin::HasProperty(const AudioObjectPropertyAddress& address) const {
    return address.mSelector == kAudioPlugInPropertyDeviceList ||
           address.mSelector == kAudioObjectPropertyManufacturer || Object::HasProperty(address);
}

OSStatus Plugin::GetPropertyData(const AudioObjectPropertyAddress& address, UInt32 inSize,
                                 UInt32* outSize, void* out) const {
    switch (address.mSelector) {
    case kAudioPlugInPropertyDeviceList: {
        std::vector<AudioObjectID> ids;
        for (const auto& device : devices_) {
            ids.push_back(device->GetID());
        }
        // Three devices report 12 bytes when `out` is null; an 8-byte buffer gets the first two
        // IDs and a reported size of 8.
        return WriteList(ids, inSize, outSize, out);
    }
    case kAudioObjectPropertyManufacturer:
        return WriteText(params_.Manufacturer, inSize, outSize, out);
    default:
        return Object::GetPropertyData(address, inSize, outSize, out);
    }
}

} // namespace aspl
