#pragma once
// The audio host's devices (the ten virtual sound cards its driver serves)
// in the application's hardware layer, beside the machine's devices.

// Adds the audio host as a backend of the hardware layer. A host that runs
// has its cards listed at once; while none runs the application goes on
// without them, says so once in its log, and takes the cards in through the
// device-list listener when a host starts. A host that stops or restarts is
// a hot-plug like any other. Main thread, once, before the engine
// controller first lists the devices.
void InstallAudioHostDevices();
