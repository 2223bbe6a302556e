/*
 * Hands out object IDs from a map shared through the Context and answers the property calls that
 * derived classes pass down. An object enters the map while it is constructed and leaves it in its
 * destructor, so its ID resolves only in between. The map holds bare pointers and owns nothing.
 */
#include "PropertyData.h"
#include "aspl/ASPL.h"

namespace aspl {

AudioObjectID Context::Register(Object* object, AudioClassID classID) {
    std::lock_guard lock(mutex_);
    // The plug-in object takes a fixed ID; other classes draw from a counter that only moves under
    // the lock, so two threads cannot get the same number.
    const AudioObjectID id = classID == kAudioPlugInClassID ? kAudioObjectPlugInObject : nextID_++;
    objects_[id] = object;
    return id;
}

void Context::Unregister(AudioObjectID id) {
    std::lock_guard lock(mutex_);
    objects_.erase(id);
}

Object* Context::Find(AudioObjectID id) const {
    std::lock_guard lock(mutex_);
    const auto it = objects_.find(id);
    return it == objects_.end() ? nullptr : it->second;
}

Object::Object(std::shared_ptr<Context> context, AudioClassID classID)
    : context_(std::move(context)), class_(classID), id_(context_->Register(this, classID)) {}

Object::~Object() {
    context_->Unregister(id_);
}

bool Object::HasProperty(const AudioObjectPropertyAddress& address) const {
    return address.mSelector == kAudioObjectPropertyClass;
}

bool Object::IsPropertySettable(const AudioObjectPropertyAddress&) const {
    return false;
}

OSStatus Object::GetPropertyData(const AudioObjectPropertyAddress& address, UInt32 inSize,
                                 UInt32* outSize, void* out) const {
    if (address.mSelector == kAudioObjectPropertyClass) {
        return WriteValue(class_, inSize, outSize, out);
    }
    return kAudioHardwareUnknownPropertyError;
}

// Refuses every write; the status only tells a known property from an unknown one.
OSStatus Object::SetPropertyData(const AudioObjectPropertyAddress& address, UInt32, const void*) {
    return HasProperty(address) ? kAudioHardwareUnsupportedOperationError
                                : kAudioHardwareUnknownPropertyError;
}

void Object::NotifyPropertyChanged(AudioObjectPropertySelector selector,
                                   AudioObjectPropertyScope scope) const {
    const AudioServerPlugInHostRef host = context_->Host();
    // With no host, or one without this callback, the change goes unreported.
    if (host && host->PropertiesChanged) {
        const AudioObjectPropertyAddress address{selector, scope, kAudioObjectPropertyElementMain};
        host->PropertiesChanged(host, id_, 1, &address);
    }
}

} // namespace aspl
