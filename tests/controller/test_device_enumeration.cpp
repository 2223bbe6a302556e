// Enumeration of the hardware layer's devices.
#include "controller_test_support.h"

#include "DeviceEnumeration.h"

namespace {

class EnumerationTest : public ControllerTest {};

TEST_F(EnumerationTest, DuplicateNamesClockSourcesAndBitDepth) {
    // The fractional rate tells rounding from truncation: 44099.6 must be reported as 44100, not
    // 44099.
    auto a = simDevice("uid-aaaa-11111111", "Twin", 2, 2, 44099.6);
    auto b = simDevice("uid-bbbb-22222222", "Twin", 0, 2);
    auto c = simDevice("clocked", "Follower", 0, 2);
    // The clock is given as a UID but reported by display name, including the suffix that the
    // duplicate name earns.
    c.description.clockDeviceUID = "uid-bbbb-22222222";
    // With the format flags cleared the float flag is gone, so the label is a bare "24bit"; the
    // untouched first device shows "32bit Float".
    c.description.streams[0].physicalFormat.mBitsPerChannel = 24;
    c.description.streams[0].physicalFormat.mFormatFlags = 0;
    auto d = simDevice("self", "Self", 1, 0);
    // A device that names itself as its clock must report no clock source.
    d.description.clockDeviceUID = "self";
    install({a, b, c, d});
    const auto devices = enumerateAudioDevices();
    ASSERT_EQ(devices.size(), 4u);
    EXPECT_EQ(devices[0].name, "Twin [11111111]");
    EXPECT_EQ(devices[1].name, "Twin [22222222]");
    EXPECT_EQ(devices[2].name, "Follower");
    EXPECT_EQ(devices[2].clockSource, "Twin [22222222]");
    EXPECT_EQ(devices[2].bitDepth, "24bit");
    EXPECT_EQ(devices[0].bitDepth, "32bit Float");
    EXPECT_TRUE(devices[3].clockSource.empty());
    EXPECT_EQ(devices[0].sampleRate, 44100u);
    EXPECT_EQ(devices[0].inputChannels, 2u);
    EXPECT_EQ(devices[0].outputChannels, 2u);
    EXPECT_EQ(devices[3].outputChannels, 0u);
    EXPECT_EQ(devices[0].bufferFrames, 512u);
}

TEST_F(EnumerationTest, OverfullStreamConfigurationCountsNoChannels) {
    install({simDevice("bad", "Bad", 2, 2)});
    // Claims 5 buffers in a list sized for one.
    std::vector<uint8_t> bytes(kp_buffer_list_size(1), 0);
    // The buffer count is the first field of the list, so on a little-endian machine setting its
    // lowest byte makes it 5.
    bytes[0] = 5;
    backend_->overrideProperty("bad", kAudioDevicePropertyStreamConfiguration,
                               kAudioDevicePropertyScopeInput, bytes);
    // An unreadable rate must not drop the device: it stays in the list with a rate of 0. The
    // output scope isn't overridden and still counts its 2 channels.
    backend_->failPropertyRead("bad", kAudioDevicePropertyNominalSampleRate,
                               kAudioObjectPropertyScopeGlobal);
    const auto devices = enumerateAudioDevices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].inputChannels, 0u);
    EXPECT_EQ(devices[0].outputChannels, 2u);
    EXPECT_EQ(devices[0].sampleRate, 0u);
}

TEST_F(EnumerationTest, NoDevices) {
    install({});
    EXPECT_TRUE(enumerateAudioDevices().empty());
}

} // namespace
