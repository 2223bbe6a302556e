#pragma once
// The audio host as a backend of the hardware layer: the application's
// device list shows the devices the audio host daemon serves, a nominal-rate
// set on one of them is forwarded to the host, and the device-list
// listeners fire whenever the host starts, stops or reloads its plug-ins.
// The devices carry no I/O through the hardware layer (the application
// exchanges the virtual cards' audio through their segments): starting an
// IOProc on one fails with kAudioHardwareUnsupportedOperationError.
//
// Include this header without kp_audiohost.h: the hardware layer and the
// plug-in kit each declare their own platform types.

#include "kp_hal_backend.h"

#include <memory>
#include <string>

namespace audiohost {

// A backend that follows the daemon on `socketPath` (default: the per-user
// socket in $XDG_RUNTIME_DIR, read when the backend attaches). It keeps
// trying to reach the daemon while none runs.
std::unique_ptr<kp::hal::Backend> MakeHalBackend(std::string socketPath = {});

} // namespace audiohost
