#pragma once
// One pass over the audio devices that the hardware layer publishes.

#include "kp_hal.h"

#include <cstdint>
#include <string>
#include <vector>

// One enumerated device. A name that several devices share carries a blank
// and the last 8 UID bytes in square brackets.
struct DeviceInfo {
    AudioObjectID id = 0;
    std::string uid;
    std::string name;
    uint32_t inputChannels = 0;
    uint32_t outputChannels = 0;
    uint32_t sampleRate = 0;   // Hz, rounded
    uint32_t bufferFrames = 0; // frames
    std::string clockSource;   // name of the other device that clocks this one
    std::string bitDepth;      // "16bit", "24bit", "32bit", "32bit Float" or empty
};

// Every device in the layer's order; empty when the list cannot be read.
// Reentrant; control threads.
std::vector<DeviceInfo> enumerateAudioDevices();
