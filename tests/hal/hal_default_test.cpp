// The default backend: a fresh process sees the built-in simulated set;
#include <cstdio>
#include <unistd.h>
// the application's setting then names a file whose devices replace it.

#include "hal_test_support.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace kp::hal;
using namespace kp::hal::test;

// Must run before anything in the process installs a backend, since the first size query is meant
// to meet the default one.
TEST(HalDefaultBackend, BuiltInSetFirstThenTheConfiguredFile) {
    const auto devices = address(kAudioHardwarePropertyDevices);
    UInt32 size = 0;
    ASSERT_EQ(AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &devices, 0, nullptr, &size),
              0);
    EXPECT_EQ(size, 3 * sizeof(AudioObjectID)) << "the built-in set";

    ManualQueue queue;
    // The block does nothing; what counts is how many calls the queue hands out when drained.
    AudioObjectPropertyListenerBlock block = [](UInt32, const AudioObjectPropertyAddress*) {};
    AudioObjectAddPropertyListenerBlock(kAudioObjectSystemObject, &devices, &queue, block);
    const std::string path =
        ::testing::TempDir() + "/kp_hal_default_" + std::to_string(::getpid()) + ".json";
    // The stream is a temporary that is destroyed at the end of this statement, so the file is
    // complete and closed before its path is set.
    std::ofstream(path)
        << R"({"devices":[{"uid":"only","name":"Only","sampleRate":48000,"output":{"channels":2}}]})";
    setSimulatedDeviceConfigPath(path);
    ASSERT_EQ(AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &devices, 0, nullptr, &size),
              0);
    EXPECT_EQ(size, sizeof(AudioObjectID));
    // Replacing three devices by one is announced as a single change of the list, not one call per
    // device.
    EXPECT_EQ(queue.drain(), 1u);

    setSimulatedDeviceConfigPath("");
    ASSERT_EQ(AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &devices, 0, nullptr, &size),
              0);
    EXPECT_EQ(size, 3 * sizeof(AudioObjectID)) << "back to the built-in set";
    // The queue and the block are locals, so the listener has to go before they do.
    AudioObjectRemovePropertyListenerBlock(kAudioObjectSystemObject, &devices, &queue, block);
    std::remove(path.c_str());
}
