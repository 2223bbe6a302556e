/*
 * Connects the host's C function table to the C++ objects of the plug-in. Each entry turns the
 * driver reference into a Driver, looks up the target by ID and forwards the call, or returns an
 * error code when a step fails. Property calls look up any Object through the context, while
 * client, configuration and I/O calls look up a Device through the plugin. The table's address
 * also serves as an identity: the Driver constructor puts it into the reference, and FromReference
 * accepts only references that carry it.
 */
#include "aspl/ASPL.h"

namespace aspl {
namespace {

constexpr UInt32 kReferenceTag = FourCC("aspl");

// Accepts a null driver so that callers can pass the result of FromReference straight in. A bad
// reference and an unknown ID then end in the same null check.
Object* FindObject(Driver* driver, AudioObjectID id) {
    return driver ? driver->GetContext()->Find(id) : nullptr;
}

Device* FindDevice(Driver* driver, AudioObjectID id) {
    // The device list is fixed once the host attached, so the I/O calls may
    // walk it without a lock.
    return driver ? driver->GetPlugin()->GetDeviceByID(id).get() : nullptr;
}

OSStatus Initialize(AudioServerPlugInDriverRef ref, AudioServerPlugInHostRef host) {
    Driver* driver = Driver::FromReference(ref);
    if (!driver) {
        return kAudioHardwareBadObjectError;
    }
    // A non-null host changes how devices behave from here on: their configuration changes are
    // parked for the host to perform instead of running at once.
    driver->GetContext()->SetHost(host);
    return kAudioHardwareNoError;
}

OSStatus CreateDevice(AudioServerPlugInDriverRef ref, const void* description,
                      const AudioServerPlugInClientInfo* client, AudioObjectID* outDevice) {
    Driver* driver = Driver::FromReference(ref);
    return driver ? driver->GetPlugin()->OnCreateDevice(description, client, outDevice)
                  : kAudioHardwareBadObjectError;
}

OSStatus DestroyDevice(AudioServerPlugInDriverRef ref, AudioObjectID device) {
    Driver* driver = Driver::FromReference(ref);
    return driver ? driver->GetPlugin()->OnDestroyDevice(device) : kAudioHardwareBadObjectError;
}

OSStatus AddDeviceClient(AudioServerPlugInDriverRef ref, AudioObjectID id,
                         const AudioServerPlugInClientInfo* client) {
    Device* device = FindDevice(Driver::FromReference(ref), id);
    if (!device) {
        return kAudioHardwareBadDeviceError;
    }
    // The device is checked first, so a call with both a bad ID and a null client reports the bad
    // device.
    return client ? device->AddClient(*client) : kAudioHardwareIllegalOperationError;
}

OSStatus RemoveDeviceClient(AudioServerPlugInDriverRef ref, AudioObjectID id,
                            const AudioServerPlugInClientInfo* client) {
    Device* device = FindDevice(Driver::FromReference(ref), id);
    if (!device) {
        return kAudioHardwareBadDeviceError;
    }
    return client ? device->RemoveClient(*client) : kAudioHardwareIllegalOperationError;
}

// The action is the number that Device::RequestConfigurationChange handed to the host. It alone
// identifies the parked change, so the last argument is not used.
OSStatus PerformChange(AudioServerPlugInDriverRef ref, AudioObjectID id, UInt64 action, void*) {
    Device* device = FindDevice(Driver::FromReference(ref), id);
    return device ? device->PerformConfigurationChange(action) : kAudioHardwareBadDeviceError;
}

OSStatus AbortChange(AudioServerPlugInDriverRef ref, AudioObjectID id, UInt64 action, void*) {
    Device* device = FindDevice(Driver::FromReference(ref), id);
    return device ? device->AbortConfigurationChange(action) : kAudioHardwareBadDeviceError;
}

// There is no status to return here, so a bad reference, an unknown ID and a null address all read
// as "no such property".
Boolean HasProperty(AudioServerPlugInDriverRef ref, AudioObjectID id, pid_t,
                    const AudioObjectPropertyAddress* address) {
    Object* object = FindObject(Driver::FromReference(ref), id);
    return object && address && object->HasProperty(*address);
}

OSStatus IsPropertySettable(AudioServerPlugInDriverRef ref, AudioObjectID id, pid_t,
                            const AudioObjectPropertyAddress* address, Boolean* outSettable) {
    Object* object = FindObject(Driver::FromReference(ref), id);
    if (!object) {
        return kAudioHardwareBadObjectError;
    }
    if (!address || !outSettable) {
        return kAudioHardwareIllegalOperationError;
    }
    // Asked first so that an unknown property gives an error, while a known read-only one gives
    // success with the flag set to 0.
    if (!object->HasProperty(*address)) {
        return kAudioHardwareUnknownPropertyError;
    }
    *outSettable = object->IsPropertySettable(*address);
    return kAudioHardwareNoError;
}

OSStatus GetPropertyDataSize(AudioServerPlugInDriverRef ref, AudioObjectID id, pid_t,
                             const AudioObjectPropertyAddress* address, UInt32, const void*,
                             UInt32* outSize) {
    Object* object = FindObject(Driver::FromReference(ref), id);
    if (!object) {
        return kAudioHardwareBadObjectError;
    }
    if (!address || !outSize) {
        return kAudioHardwareIllegalOperationError;
    }
    // Size queries reuse the normal getter with no buffer and a capacity of 0. Each
    // GetPropertyData override therefore has to accept a null output pointer and still report the
    // size.
    return object->GetPropertyData(*address, 0, outSize, nullptr);
}

OSStatus GetPropertyData(AudioServerPlugInDriverRef ref, AudioObjectID id, pid_t,
                         const AudioObjectPropertyAddress* address, UInt32, const void*,
                         UInt32 inSize, UInt32* outSize, void* outData) {
    Object* object = FindObject(Driver::FromReference(ref), id);
    if (!object) {
        return kAudioHardwareBadObjectError;
    }
    if (!address || !outData) {
        return kAudioHardwareIllegalOperationError;
    }
    return object->GetPropertyData(*address, inSize, outSize, outData);
}

// The checks run from general to specific so that the host can tell the cases apart. On a volume
// control, an unknown selector gives the unknown-property error, the read-only scope gives the
// unsupported-operation error, and a level of 1.5 passes these checks and is refused by the
// control itself.
OSStatus SetPropertyData(AudioServerPlugInDriverRef ref, AudioObjectID id, pid_t,
                         const AudioObjectPropertyAddress* address, UInt32, const void*,
                         UInt32 inSize, const void* data) {
    Object* object = FindObject(Driver::FromReference(ref), id);
    if (!object) {
        return kAudioHardwareBadObjectError;
    }
    if (!address) {
        return kAudioHardwareIllegalOperationError;
    }
    if (!object->HasProperty(*address)) {
        return kAudioHardwareUnknownPropertyError;
    }
    if (!object->IsPropertySettable(*address)) {
        return kAudioHardwareUnsupportedOperationError;
    }
    return object->SetPropertyData(*address, inSize, data);
}

OSStatus StartIO(AudioServerPlugInDriverRef ref, AudioObjectID id, UInt32 client) {
    Device* device = FindDevice(Driver::FromReference(ref), id);
    return device ? device->StartIO(client) : kAudioHardwareBadDeviceError;
}

OSStatus StopIO(AudioServerPlugInDriverRef ref, AudioObjectID id, UInt32 client) {
    Device* device = FindDevice(Driver::FromReference(ref), id);
    return device ? device->StopIO(client) : kAudioHardwareBadDeviceError;
}

OSStatus GetZeroTimeStamp(AudioServerPlugInDriverRef ref, AudioObjectID id, UInt32,
                          Float64* sampleTime, UInt64* hostTime, UInt64* seed) {
    Device* device = FindDevice(Driver::FromReference(ref), id);
    if (!device) {
        return kAudioHardwareBadDeviceError;
    }
    // Device::GetZeroTimeStamp writes through all three pointers without checking them, so they
    // have to be checked here.
    if (!sampleTime || !hostTime || !seed) {
        return kAudioHardwareIllegalOperationError;
    }
    return device->GetZeroTimeStamp(sampleTime, hostTime, seed);
}

OSStatus WillDoIOOperation(AudioServerPlugInDriverRef ref, AudioObjectID id, UInt32,
                           UInt32 operation, Boolean* outWillDo, Boolean* outInPlace) {
    if (!FindDevice(Driver::FromReference(ref), id)) {
        return kAudioHardwareBadDeviceError;
    }
    // These are the two operations that Device::DoIOOperation handles. Supporting another one
    // means changing both places, since the device answers any other with an unsupported-operation
    // error.
    const bool will = operation == kAudioServerPlugInIOOperationReadInput ||
                      operation == kAudioServerPlugInIOOperationWriteMix;
    if (outWillDo) {
        *outWillDo = will;
    }
    // Both outputs are optional. In-place is reported for every operation because DoIOOperation
    // passes on just the main buffer and ignores the secondary one.
    if (outInPlace) {
        *outInPlace = 1;
    }
    return kAudioHardwareNoError;
}

// No work is needed around an operation, so the call only confirms that the device exists.
OSStatus BeginOrEndIOOperation(AudioServerPlugInDriverRef ref, AudioObjectID id, UInt32, UInt32,
                               UInt32, const AudioServerPlugInIOCycleInfo*) {
    return FindDevice(Driver::FromReference(ref), id) ? kAudioHardwareNoError
                                                      : kAudioHardwareBadDeviceError;
}

OSStatus DoIOOperation(AudioServerPlugInDriverRef ref, AudioObjectID id, AudioObjectID stream,
                       UInt32 client, UInt32 operation, UInt32 frames,
                       const AudioServerPlugInIOCycleInfo* cycle, void* main, void*) {
    Device* device = FindDevice(Driver::FromReference(ref), id);
    return device ? device->DoIOOperation(stream, client, operation, frames, cycle, main)
                  : kAudioHardwareBadDeviceError;
}

// The entries are matched to the interface's fields by position, so their order must follow the
// struct. Two entries with the same signature could be swapped without a compile error, StartIO
// and StopIO for example. BeginOrEndIOOperation appears twice because it fills the slots on both
// sides of DoIOOperation.
AudioServerPlugInDriverInterface gInterface = {
    Initialize,
    CreateDevice,
    DestroyDevice,
    AddDeviceClient,
    RemoveDeviceClient,
    PerformChange,
    AbortChange,
    HasProperty,
    IsPropertySettable,
    GetPropertyDataSize,
    GetPropertyData,
    SetPropertyData,
    StartIO,
    StopIO,
    GetZeroTimeStamp,
    WillDoIOOperation,
    BeginOrEndIOOperation,
    DoIOOperation,
    BeginOrEndIOOperation,
};

} // namespace

// The reference holds the table pointer first, then the way back to this object, then the tag. The
// host sees only a pointer to that first field.
Driver::Driver(std::shared_ptr<Context> context, std::shared_ptr<Plugin> plugin)
    : context_(std::move(context)),
      plugin_(std::move(plugin)), reference_{&gInterface, this, kReferenceTag} {}

Driver::~Driver() {
    reference_.tag = 0;
}

// Recovers the Driver from the host's handle, which is the address of the table pointer at the
// start of a Reference. The table pointer is compared before the cast, so the tag and self fields
// are read only when the handle points to this table. Null, another table or a wrong tag gives
// null, which the entry points turn into an error or a false result.
Driver* Driver::FromReference(AudioServerPlugInDriverRef ref) {
    if (!ref || *ref != &gInterface) {
        return nullptr;
    }
    auto* reference = reinterpret_cast<Reference*>(ref);
    return reference->tag == kReferenceTag ? reference->self : nullptr;
}

} // namespace aspl
