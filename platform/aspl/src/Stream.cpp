/*
 * Holds a stream's physical and virtual formats, exposes them as properties and applies volume and
 * mute to its samples. A format write is checked against the matching list of available formats,
 * then handed to the owning device as a configuration change, and the stored format only changes
 * when that change runs. The mutex guards the two formats and their lists. The owner is a bare
 * pointer used for these requests and for the owner property, so it has to outlive the stream's
 * use of it.
 */
#include "PropertyData.h"
#include "aspl/ASPL.h"

namespace aspl {

// Physical and virtual format start out equal and change separately afterwards.
Stream::Stream(std::shared_ptr<Context> context, Device* owner, const StreamParameters& params)
    : Object(std::move(context), kAudioStreamClassID), owner_(owner), params_(params),
      channels_(params.Format.mChannelsPerFrame), physical_(params.Format),
      virtual_(params.Format) {}

AudioStreamBasicDescription Stream::GetPhysicalFormat() const {
    std::lock_guard lock(mutex_);
    return physical_;
}

AudioStreamBasicDescription Stream::GetVirtualFormat() const {
    std::lock_guard lock(mutex_);
    return virtual_;
}

std::vector<AudioStreamRangedDescription> Stream::GetAvailablePhysicalFormats() const {
    std::lock_guard lock(mutex_);
    return availablePhysical_;
}

std::vector<AudioStreamRangedDescription> Stream::GetAvailableVirtualFormats() const {
    std::lock_guard lock(mutex_);
    return availableVirtual_;
}

// Reads a list passed by reference, so the setters call it with the mutex held. An empty list
// means the format is fixed: only the current one is accepted. Otherwise an entry matches on its
// mFormat alone; its sample rate range plays no part.
bool Stream::InList(const std::vector<AudioStreamRangedDescription>& list,
                    const AudioStreamBasicDescription& format,
                    const AudioStreamBasicDescription& current) {
    if (list.empty()) {
        return format == current;
    }
    for (const auto& entry : list) {
        if (entry.mFormat == format) {
            return true;
        }
    }
    return false;
}

OSStatus Stream::SetPhysicalFormatAsync(const AudioStreamBasicDescription& format) {
    {
        // The lock covers only the check and is gone before the request, because the change takes
        // the same mutex when it runs.
        std::lock_guard lock(mutex_);
        if (!InList(availablePhysical_, format, physical_)) {
            return kAudioDeviceUnsupportedFormatError;
        }
    }
    return owner_->RequestConfigurationChange([this, format] {
        {
            // Released before the notice below, so a host that reads the format back in response
            // does not wait on a lock held here.
            std::lock_guard lock(mutex_);
            physical_ = format;
        }
        NotifyPropertyChanged(kAudioStreamPropertyPhysicalFormat);
        return kAudioHardwareNoError;
    });
}

// Same steps as for the physical format, but checked against the virtual list and leaving
// physical_ untouched.
OSStatus Stream::SetVirtualFormatAsync(const AudioStreamBasicDescription& format) {
    {
        std::lock_guard lock(mutex_);
        if (!InList(availableVirtual_, format, virtual_)) {
            return kAudioDeviceUnsupportedFormatError;
        }
    }
    return owner_->RequestConfigurationChange([this, format] {
        {
            std::lock_guard lock(mutex_);
            virtual_ = format;
        }
        NotifyPropertyChanged(kAudioStreamPropertyVirtualFormat);
        return kAudioHardwareNoError;
    });
}

OSStatus
Stream::SetAvailablePhysicalFormatsAsync(std::vector<AudioStreamRangedDescription> formats) {
    // The list moves into the closure, so it stays valid however late the change runs. Swapping it
    // leaves the current format as it is, even if the new list lacks it.
    return owner_->RequestConfigurationChange([this, formats = std::move(formats)] {
        std::lock_guard lock(mutex_);
        availablePhysical_ = formats;
        return kAudioHardwareNoError;
    });
}

OSStatus
Stream::SetAvailableVirtualFormatsAsync(std::vector<AudioStreamRangedDescription> formats) {
    return owner_->RequestConfigurationChange([this, formats = std::move(formats)] {
        std::lock_guard lock(mutex_);
        availableVirtual_ = formats;
        return kAudioHardwareNoError;
    });
}

// Either control may be null; ApplyProcessing then treats it as full volume or as not muted.
void Stream::AttachControls(std::shared_ptr<VolumeControl> volume,
                            std::shared_ptr<MuteControl> mute) {
    volume_ = std::move(volume);
    mute_ = std::move(mute);
}

// Scales the samples in place. Mute wins over volume: at volume 0.5 a sample of 0.8 becomes 0.4,
// and with mute on it becomes 0.
void Stream::ApplyProcessing(Float32* samples, UInt32 frames) const {
    Float32 gain = volume_ ? volume_->GetScalarValue() : 1.0f;
    if (mute_ && mute_->GetValue()) {
        gain = 0.0f;
    }
    // Unity gain is the common case without controls and leaves the buffer untouched.
    if (gain == 1.0f) {
        return;
    }
    // Widened before multiplying, so the product is not cut to 32 bits; 512 frames of 2 channels
    // give 1024 samples.
    const size_t count = size_t(frames) * channels_;
    for (size_t i = 0; i < count; ++i) {
        samples[i] *= gain;
    }
}

bool Stream::HasProperty(const AudioObjectPropertyAddress& address) const {
    switch (address.mSelector) {
    case kAudioStreamPropertyDirection:
    case kAudioStreamPropertyPhysicalFormat:
    case kAudioStreamPropertyAvailablePhysicalFormats:
    case kAudioStreamPropertyVirtualFormat:
    case kAudioStreamPropertyAvailableVirtualFormats:
    case kAudioObjectPropertyOwner:
        return true;
    default:
        return Object::HasProperty(address);
    }
}

// Has to name the same selectors that SetPropertyData accepts.
bool Stream::IsPropertySettable(const AudioObjectPropertyAddress& address) const {
    return address.mSelector == kAudioStreamPropertyPhysicalFormat ||
           address.mSelector == kAudioStreamPropertyVirtualFormat;
}

OSStatus Stream::GetPropertyData(const AudioObjectPropertyAddress& address, UInt32 inSize,
                                 UInt32* outSize, void* out) const {
    switch (address.mSelector) {
    case kAudioStreamPropertyDirection:
        // The cast fixes the value at four bytes, whatever type Direction has.
        return WriteValue(UInt32(params_.Direction), inSize, outSize, out);
    case kAudioStreamPropertyPhysicalFormat:
        // The getter returns a copy made under the lock, so the bytes written out never mix an old
        // and a new format.
        return WriteValue(GetPhysicalFormat(), inSize, outSize, out);
    case kAudioStreamPropertyVirtualFormat:
        return WriteValue(GetVirtualFormat(), inSize, outSize, out);
    case kAudioStreamPropertyAvailablePhysicalFormats:
        return WriteList(GetAvailablePhysicalFormats(), inSize, outSize, out);
    case kAudioStreamPropertyAvailableVirtualFormats:
        return WriteList(GetAvailableVirtualFormats(), inSize, outSize, out);
    case kAudioObjectPropertyOwner:
        return WriteValue(owner_->GetID(), inSize, outSize, out);
    default:
        return Object::GetPropertyData(address, inSize, outSize, out);
    }
}

OSStatus Stream::SetPropertyData(const AudioObjectPropertyAddress& address, UInt32 inSize,
                                 const void* data) {
    AudioStreamBasicDescription format{};
    if (address.mSelector == kAudioStreamPropertyPhysicalFormat ||
        address.mSelector == kAudioStreamPropertyVirtualFormat) {
        // Null or short data is refused before any request is made; bytes beyond the format's size
        // are ignored.
        if (!ReadValue(inSize, data, &format)) {
            return kAudioHardwareBadPropertySizeError;
        }
        return address.mSelector == kAudioStreamPropertyPhysicalFormat
                   ? SetPhysicalFormatAsync(format)
                   : SetVirtualFormatAsync(format);
    }
    return Object::SetPropertyData(address, inSize, data);
}

} // namespace aspl
