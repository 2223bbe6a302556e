#pragma once
// Helpers shared by the controller's source files.

#include "DeviceEnumeration.h"
#include "EngineController.h"

#include <string>
#include <vector>

class UserDefaults;

namespace kpctl {

bool isVirtualUID(const std::string& uid);
bool isVirtualCardName(const std::string& name);
// The name under which a physical device is first kept: its enumerated name,
// which carries a UID suffix when several devices share a name, or for a
// device without a name "Device-" and its UID, so that start, reconcile and
// the device arrays use one naming. Once opened, a device keeps its name
// while it stays plugged (the reconcile matches it by UID).
std::string physicalName(const DeviceInfo& info);
int devIndexByName(const std::vector<std::string>& names, const std::string& name);
double deviceScopeLatencyMs(AudioObjectID device, AudioObjectPropertyScope scope,
                            uint32_t fallbackRate);
std::vector<LatencyGroup> loadLatencyGroups(UserDefaults& defaults);
void saveLatencyGroups(UserDefaults& defaults, const std::vector<LatencyGroup>& groups);

} // namespace kpctl
