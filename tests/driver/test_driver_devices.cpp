/*
 * Checks what the driver shows to a host, both created in process and loaded as a built bundle.
 * One helper holds the expected table of ten cards, so both ways of loading are held to the same
 * description. The remaining tests cover the factory, the exported symbols, broken bundles, and
 * the format, rate and device requests that the driver must accept or refuse. Format and device
 * requests go straight through the plug-in's C interface, while rate changes go through the host.
 */
#include "DriverFixture.h"

#include <dlfcn.h>
#include <set>
#include <sys/stat.h>

namespace {

// Takes at most 16 bytes, the size of a UUID; a shorter list leaves the rest zero.
CFUUIDObject Uuid(std::initializer_list<uint8_t> bytes) {
    CFUUIDObject u{};
    std::copy(bytes.begin(), bytes.end(), u.value.bytes);
    return u;
}

TEST(DriverFactory, AnswersOnlyThePluginTypeAndAlwaysTheSameReference) {
    UsePrivateSegmentNames();
    const CFUUIDObject other = Uuid({0x44, 0x3A, 0xBA, 0xB8, 0xE7, 0xB3, 0x49, 0x1A, 0xB9, 0x85,
                                     0xBE, 0xB9, 0x18, 0x70, 0x30, 0xDC});
    // A type other than the plug-in's and a missing type must both yield null.
    EXPECT_EQ(ZorvaneKelpaminterEntryPoint(nullptr, &other), nullptr);
    EXPECT_EQ(ZorvaneKelpaminterEntryPoint(nullptr, nullptr), nullptr);
    void* first = ZorvaneKelpaminterEntryPoint(nullptr, kAudioServerPlugInTypeUUID);
    const CFUUIDObject copy = *kAudioServerPlugInTypeUUID; // equal bytes, other object
    // The factory has to compare the UUID's bytes, not its address, for this copy to be accepted.
    void* second = ZorvaneKelpaminterEntryPoint(nullptr, &copy);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    auto ref = static_cast<AudioServerPlugInDriverRef>(first);
    EXPECT_NE(aspl::Driver::FromReference(ref), nullptr);
}

// A failed ASSERT in here returns only from this helper, not from the test that called it. The
// size check comes first so that indexing ten devices stays in range.
void ExpectCardTable(const std::vector<audiohost::DeviceInfo>& devices) {
    ASSERT_EQ(devices.size(), 10u);
    for (uint32_t i = 0; i < 10; ++i) {
        const kp_virtual_spec* card = kp_virtual_spec_at(i);
        const audiohost::DeviceInfo& d = devices[i];
        SCOPED_TRACE(card->name);
        EXPECT_EQ(d.name, card->name);
        EXPECT_EQ(d.uid, card->uid);
        EXPECT_EQ(d.manufacturer, "Zorvane");
        EXPECT_EQ(d.modelUID, "ZorvaneVirtualSoundcard-ModelUID");
        EXPECT_EQ(d.inputChannels, card->channels);
        EXPECT_EQ(d.outputChannels, card->channels);
        EXPECT_EQ(d.nominalRate, 48000.0);
        EXPECT_EQ(d.availableRates, (std::vector<double>{44100, 48000, 96000}));
        ASSERT_EQ(d.streams.size(), 2u);
        // The order of streams is part of the expectation: output first, then input.
        EXPECT_FALSE(d.streams[0].input);
        EXPECT_TRUE(d.streams[1].input);
        for (const auto& s : d.streams) {
            EXPECT_EQ(s.channels, card->channels);
            EXPECT_EQ(s.virtualFormat, s.physicalFormat);
            EXPECT_EQ(s.virtualFormat.mSampleRate, 48000.0);
            // The value 9 combines the float flag (1) with the packed flag (8).
            EXPECT_EQ(s.virtualFormat.mFormatFlags, 9u);
            EXPECT_EQ(s.virtualFormat.mBitsPerChannel, 32u);
            // Each sample is a 4-byte float and the channels are interleaved, so a 4-channel card
            // has 16 bytes per frame.
            EXPECT_EQ(s.virtualFormat.mBytesPerFrame, 4 * card->channels);
            ASSERT_EQ(s.virtualFormats.size(), 3u);
            ASSERT_EQ(s.physicalFormats.size(), 3u);
        }
    }
}

TEST_F(DriverFixture, HostShowsTheTenCards) {
    ExpectCardTable(host_.devices());
}

TEST(DriverBundle, LoadsFromThePluginsFolderThroughItsFactory) {
    // Has to come before the load, because the bundle's driver runs in this process and shares its
    // environment.
    UsePrivateSegmentNames();
    audiohost::AudioHost host(audiohost::HostOptions{true, 512});
    std::vector<std::string> log;
    host.setLogger([&](const std::string& line) { log.push_back(line); });
    // On failure the first log line, if there is one, becomes the message, since the count alone
    // doesn't tell why the bundle was rejected.
    ASSERT_EQ(host.loadPlugins(KP_TEST_PLUGIN_DIR), 1) << (log.empty() ? "" : log[0]);
    ExpectCardTable(host.devices());
}

TEST(DriverBundle, ExportsOnlyTheFactory) {
    const std::string binary = std::string(KP_TEST_PLUGIN_DIR) +
                               "/ZorvaneKelpaminter.driver/Contents/MacOS/ZorvaneKelpaminter";
    // RTLD_LOCAL keeps the bundle's symbols out of the process-wide lookup, and RTLD_NOW makes an
    // unresolved symbol fail here instead of at its first call.
    void* handle = dlopen(binary.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    EXPECT_NE(dlsym(handle, "ZorvaneKelpaminterEntryPoint"), nullptr);
    // The C++ entries are written in mangled form because dlsym looks up linker names:
    // CreateDriver() and a constructor of aspl::Driver.
    for (const char* hidden : {"_Z12CreateDriverv", "kp_ring_produce", "kp_shm_open_named",
                               "_ZN4aspl6DriverC1ESt10shared_ptrINS_7ContextEES1_INS_6PluginEE"}) {
        EXPECT_EQ(dlsym(handle, hidden), nullptr) << hidden;
    }
    // The bundle stays loaded: its driver lives until the process exits.
}

TEST(DriverBundle, SkipsBrokenBundlesWithALogLine) {
    // Must be a writable array, because mkdtemp replaces the X characters in place.
    char dir[] = "/tmp/kp_bundles_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string root = dir;
    const auto write = [](const std::string& path, const std::string& text) {
        FILE* f = std::fopen(path.c_str(), "w");
        std::fputs(text.c_str(), f);
        std::fclose(f);
    };
    // No Info.plist; an executable name that leaves the bundle; no factory.
    mkdir((root + "/A.driver").c_str(), 0700);
    for (const char* b : {"/B.driver", "/C.driver"}) {
        mkdir((root + b).c_str(), 0700);
        mkdir((root + b + "/Contents").c_str(), 0700);
    }
    write(root + "/B.driver/Contents/Info.plist",
          "<plist><dict><key>CFBundleExecutable</key><string>../../x</string>"
          "<key>CFPlugInFactories</key><dict/><key>CFPlugInTypes</key><dict/></dict></plist>");
    // This executable name is a plain one, but the factory table is empty and no binary is ever
    // written.
    write(root + "/C.driver/Contents/Info.plist",
          "<plist><dict><key>CFBundleExecutable</key><string>C</string>"
          "<key>CFPlugInFactories</key><dict/><key>CFPlugInTypes</key><dict/></dict></plist>");
    audiohost::AudioHost host(audiohost::HostOptions{true, 512});
    std::vector<std::string> log;
    host.setLogger([&](const std::string& line) { log.push_back(line); });
    EXPECT_EQ(host.loadPlugins(root), 0);
    // One line for each of the three bundles: each failure is reported, and none stops the scan of
    // the others.
    EXPECT_EQ(log.size(), 3u);
    EXPECT_TRUE(host.devices().empty());
    // The checks above use EXPECT, which doesn't return, so the temporary folder is removed even
    // when they fail.
    std::system(("rm -rf " + root).c_str());
}

// Calls the driver's C function table directly, so the status is the driver's own answer with no
// host logic in between.
OSStatus SetFormat(aspl::Driver& driver, AudioObjectID stream, AudioObjectPropertySelector selector,
                   const AudioStreamBasicDescription& format) {
    AudioServerPlugInDriverRef ref = driver.GetReference();
    const AudioObjectPropertyAddress a{selector, kAudioObjectPropertyScopeGlobal, 0};
    return (*ref)->SetPropertyData(ref, stream, 0, &a, 0, nullptr, sizeof format, &format);
}

TEST_F(DriverFixture, AcceptsOnlyFloatFormatsAtTheCardsChannelCount) {
    auto stream = card(4)->GetStreamByIndex(aspl::Direction::Output, 0); // 4 channels
    ASSERT_TRUE(stream);
    const auto good = MakeStreamParameters(aspl::Direction::Output, 4, 44100).Format;
    // Starts from the accepted format and changes only the sample type: 4 channels of 2 bytes make
    // 8 bytes per frame.
    auto int16 = good;
    int16.mFormatFlags = 4 | 8; // signed integer, packed
    int16.mBitsPerChannel = 16;
    int16.mBytesPerFrame = int16.mBytesPerPacket = 8;
    const auto twoChannels = MakeStreamParameters(aspl::Direction::Output, 2, 44100).Format;
    // Only the rate differs from the accepted format, so a refusal can't come from anything else.
    auto oddRate = good;
    oddRate.mSampleRate = 22050;

    struct Case {
        const char* what;
        AudioStreamBasicDescription format;
        OSStatus expected;
    } cases[] = {
        {"float at 44100", good, kAudioHardwareNoError},
        {"16-bit integer", int16, kAudioDeviceUnsupportedFormatError},
        {"other channel count", twoChannels, kAudioDeviceUnsupportedFormatError},
        {"rate not offered", oddRate, kAudioDeviceUnsupportedFormatError},
    };
    // The accepted format comes first, so the refusals that follow also have to leave it in place.
    // Each case is tried through both the physical and the virtual selector.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (auto selector :
             {kAudioStreamPropertyPhysicalFormat, kAudioStreamPropertyVirtualFormat}) {
            EXPECT_EQ(SetFormat(*driver_, stream->GetID(), selector, c.format), c.expected);
        }
    }
    // Lets the host carry out any queued changes before the formats are read back.
    host_.performPendingChanges();
    EXPECT_EQ(stream->GetPhysicalFormat(), good);
    EXPECT_EQ(stream->GetVirtualFormat(), good);
}

TEST_F(DriverFixture, RateChangeMovesBothStreamsFormats) {
    EXPECT_EQ(host_.setNominalRate(uid(2), 96000), kAudioHardwareNoError);
    const auto d = host_.findDevice(uid(2));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->nominalRate, 96000.0);
    // The rate was set on the device alone, yet the input and the output stream must both follow
    // in both of their formats.
    for (const auto& s : d->streams) {
        EXPECT_EQ(s.physicalFormat.mSampleRate, 96000.0);
        EXPECT_EQ(s.virtualFormat.mSampleRate, 96000.0);
    }
    EXPECT_EQ(host_.findDevice(uid(3))->nominalRate, 48000.0); // the others stay
    // 32000 isn't among the offered rates, so the request must fail and leave the earlier 96000 in
    // effect.
    EXPECT_NE(host_.setNominalRate(uid(2), 32000), kAudioHardwareNoError);
    EXPECT_EQ(host_.findDevice(uid(2))->nominalRate, 96000.0);
}

TEST_F(DriverFixture, RefusesTheHostsDeviceCreationAndDestruction) {
    AudioServerPlugInDriverRef ref = driver_->GetReference();
    // Starts at a value other than kAudioObjectUnknown, so the check below proves that the refusal
    // overwrote it.
    AudioObjectID created = 99;
    const AudioServerPlugInClientInfo client{1, getpid()};
    EXPECT_NE((*ref)->CreateDevice(ref, nullptr, &client, &created), kAudioHardwareNoError);
    EXPECT_EQ(created, kAudioObjectUnknown);
    EXPECT_NE((*ref)->DestroyDevice(ref, card(0)->GetID()), kAudioHardwareNoError);
    // A refusal has to be without effect as well: all ten cards are still listed after both calls.
    EXPECT_EQ(host_.devices().size(), 10u);
}

} // namespace
