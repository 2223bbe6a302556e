#pragma once
// The machine's audio devices through PipeWire: a backend of the hardware
// layer in which every Audio/Sink and Audio/Source node of the graph is a
// device (an output or an input device). Its name is the node's description,
// its UID the node's name, its manufacturer the vendor of the node's device;
// its channels and their positions come from the node's ports, its nominal
// rate from the graph's clock rate, its I/O buffer size from the quantum and
// its latency from the node's latency. The device list follows the graph:
// a node that appears or leaves, and the daemon going away or coming back,
// fire the device-list listeners.
//
// An IOProc runs as a stream connected to its node; the stream's process
// callback (on PipeWire's real-time data thread) runs the device's I/O
// cycle with the quantum the graph asks for, so the device whose IOProc
// ticks the engine clocks it with the graph.

#include "kp_hal_backend.h"

#include <memory>
#include <string>

namespace kp::hal {

struct PipeWireOptions {
    // Nodes whose name begins with this are left out (the audio host's own
    // card nodes, which reach the application through the host).
    std::string excludedNamePrefix = "ZorvaneVirtualSoundcard-";
    // How often the backend tries to reach a daemon while none answers.
    int reconnectIntervalMs = 500;
};

// A backend that follows the PipeWire daemon of this session
// ($PIPEWIRE_RUNTIME_DIR or $XDG_RUNTIME_DIR). attach() returns once the
// graph's devices are listed (or no daemon answered within a few seconds);
// the backend keeps trying to reach a daemon while none runs.
std::unique_ptr<Backend> makePipeWireBackend(PipeWireOptions options = {});

// True when a PipeWire daemon answers in this session now.
bool pipeWireAnswers();

// The machine's devices: the simulated ones when KP_HAL_SIM_CONFIG names a
// configuration, else PipeWire's when a daemon answers, else the simulated
// default set. `why` gets a one-line reason for the log.
std::unique_ptr<Backend> makeMachineBackend(std::string* why = nullptr);

} // namespace kp::hal
