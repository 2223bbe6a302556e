#pragma once
// Copying property values into a caller's buffer: the caller gives its
// buffer size in bytes; the full size of the value is always reported.

#include "aspl/AudioTypes.h"

#include <cstring>
#include <string>
#include <vector>

namespace aspl {

template <typename T>
OSStatus WriteValue(const T& value, UInt32 inSize, UInt32* outSize, void* out) {
    if (outSize) {
        *outSize = sizeof(T);
    }
    if (!out) {
        return kAudioHardwareNoError;
    }
    if (inSize < sizeof(T)) {
        return kAudioHardwareBadPropertySizeError;
    }
    std::memcpy(out, &value, sizeof(T));
    return kAudioHardwareNoError;
}

// Lists copy as many whole elements as fit.
template <typename T>
OSStatus WriteList(const std::vector<T>& list, UInt32 inSize, UInt32* outSize, void* out) {
    const size_t bytes = list.size() * sizeof(T);
    if (outSize) {
        *outSize = UInt32(bytes);
    }
    if (out && !list.empty()) {
        const size_t count = std::min<size_t>(list.size(), inSize / sizeof(T));
        std::memcpy(out, list.data(), count * sizeof(T));
        if (outSize) {
            *outSize = UInt32(count * sizeof(T));
        }
    }
    return kAudioHardwareNoError;
}

// Text values are NUL-terminated UTF-8; a short buffer gets a truncated,
// still terminated text.
inline OSStatus WriteText(const std::string& text, UInt32 inSize, UInt32* outSize, void* out) {
    if (outSize) {
        *outSize = UInt32(text.size() + 1);
    }
    if (out && inSize > 0) {
        const size_t n = std::min<size_t>(text.size(), inSize - 1);
        std::memcpy(out, text.data(), n);
        static_cast<char*>(out)[n] = '\0';
        if (outSize) {
            *outSize = UInt32(n + 1);
        }
    }
    return kAudioHardwareNoError;
}

template <typename T> bool ReadValue(UInt32 inSize, const void* data, T* value) {
    if (!data || inSize < sizeof(T)) {
        return false;
    }
    std::memcpy(value, data, sizeof(T));
    return true;
}

} // namespace aspl
