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

#include <functional>
#include <memory>
#include <string>

namespace audiohost {

// Told whether the daemon can be reached: once when the backend attaches,
// then at every change (it went away, or one started). Called on the thread
// that attaches the backend, then on the backend's watcher thread; it must
// not call back into the hardware layer's backend control.
using ReachabilityHandler = std::function<void(bool reachable)>;

// A backend that follows the daemon on `socketPath` (default: the per-user
// socket in $XDG_RUNTIME_DIR, read when the backend attaches). A daemon that
// answers already has its devices listed before attach returns; while none
// runs the backend keeps trying (every 100 ms) and lists the devices as soon
// as one answers.
std::unique_ptr<kp::hal::Backend> MakeHalBackend(std::string socketPath = {},
                                                 ReachabilityHandler onReachability = {});

} // namespace audiohost
