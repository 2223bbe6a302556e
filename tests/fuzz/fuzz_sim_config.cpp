// The simulated-device configuration: a JSON file the user (or a setting)
// points the hardware layer at.

#include "kp_hal_sim.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string error;
    const auto devices = kp::hal::parseSimulatedDeviceConfig(text, "/nonexistent-base", &error);
    if (!devices && error.empty()) {
        __builtin_trap(); // a refused file always says why
    }
    return 0;
}
