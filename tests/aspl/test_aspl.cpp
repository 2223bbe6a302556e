/*
 * Drives an audio driver through its C function table, the way a host process would, and compares
 * the results with the state of the C++ objects behind it. Kit builds one device with an output
 * and an input stream before any host is attached, so its asynchronous setters take effect
 * immediately. After Initialize, configuration changes go to FakeHost, which holds them until
 * performAll hands them back to the driver. Recording sits at the far end of the sample path: it
 * receives the mix and supplies the recorded samples.
 */
#include "aspl/ASPL.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// A host that queues configuration changes until the test performs them.
struct FakeHost {
    // The table must stay the first member, because From turns a pointer to the table back into a
    // pointer to the block. self points to the enclosing object, so a copied FakeHost would still
    // report to the original.
    struct Block {
        AudioServerPlugInHostInterface table;
        FakeHost* self;
    } block{{&FakeHost::Changed, &FakeHost::Request}, this};
    std::vector<std::pair<AudioObjectID, UInt64>> requests;
    int notices = 0;

    // The callbacks are static, as plain function pointers require, and find their object this
    // way.
    static FakeHost* From(AudioServerPlugInHostRef h) {
        return reinterpret_cast<const Block*>(h)->self;
    }
    static OSStatus Changed(AudioServerPlugInHostRef h, AudioObjectID, UInt32,
                            const AudioObjectPropertyAddress*) {
        ++From(h)->notices;
        return kAudioHardwareNoError;
    }
    // Success here means only that the request was accepted; the device changes when the driver is
    // told to perform it.
    static OSStatus Request(AudioServerPlugInHostRef h, AudioObjectID device, UInt64 action,
                            void*) {
        From(h)->requests.emplace_back(device, action);
        return kAudioHardwareNoError;
    }
    // Performing a change may queue further ones, so the batch is moved out first and the loop
    // runs until nothing new arrives. Appending to the vector while iterating over it would
    // invalidate the iteration.
    void performAll(AudioServerPlugInDriverRef ref) {
        while (!requests.empty()) {
            auto batch = std::move(requests);
            // A moved-from vector has an unspecified content; clearing it gives a definite empty
            // queue.
            requests.clear();
            for (auto [device, action] : batch) {
                EXPECT_EQ((*ref)->PerformDeviceConfigurationChange(ref, device, action, nullptr),
                          kAudioHardwareNoError);
            }
        }
    }
};

// Writes a constant 0.5 into each recording, so that any other value in the result must come from
// the processing after the handler.
class Recording : public aspl::IORequestHandler {
  public:
    void OnWriteMixedOutput(const std::shared_ptr<aspl::Stream>&, Float64, Float64,
                            const void* bytes, UInt32 count) override {
        const auto* f = static_cast<const float*>(bytes);
        // count is in bytes: 8 frames of 2 floats arrive as 64, which makes 16 samples.
        written.assign(f, f + count / sizeof(float));
    }
    void OnReadClientInput(const std::shared_ptr<aspl::Client>& client,
                           const std::shared_ptr<aspl::Stream>&, Float64, Float64, void* bytes,
                           UInt32 count) override {
        // 0 stands for a call without a client.
        lastClient = client ? client->GetClientID() : 0;
        auto* f = static_cast<float*>(bytes);
        std::fill(f, f + count / sizeof(float), 0.5f);
    }
    std::vector<float> written;
    UInt32 lastClient = 0;
};

aspl::StreamParameters Params(aspl::Direction direction, double rate) {
    aspl::StreamParameters p;
    p.Direction = direction;
    p.Format.mSampleRate = rate;
    return p; // 2 channels of 32-bit float
}

class Kit : public ::testing::Test {
  protected:
    // Runs without a host. The two Add calls can therefore return finished streams, which the
    // tests use directly.
    void SetUp() override {
        device = std::make_shared<aspl::Device>(context, aspl::DeviceParameters{});
        device->SetAvailableSampleRatesAsync({{44100, 44100}, {48000, 48000}});
        output = device->AddStreamWithControlsAsync(Params(aspl::Direction::Output, 44100));
        input = device->AddStreamWithControlsAsync(Params(aspl::Direction::Input, 44100));
        device->SetIOHandler(io);
        plugin->AddDevice(device);
    }
    AudioServerPlugInDriverRef ref() { return driver.GetReference(); }
    // Goes through the function table like a real host, with global scope and element 0. Callers
    // that don't need the size leave outSize null, and a local variable takes it instead.
    OSStatus get(AudioObjectID object, AudioObjectPropertySelector selector, UInt32 size, void* out,
                 UInt32* outSize = nullptr) {
        const AudioObjectPropertyAddress a{selector, kAudioObjectPropertyScopeGlobal, 0};
        UInt32 written = 0;
        return (*ref())->GetPropertyData(ref(), object, 0, &a, 0, nullptr, size,
                                         outSize ? outSize : &written, out);
    }
    OSStatus set(AudioObjectID object, AudioObjectPropertySelector selector, UInt32 size,
                 const void* data) {
        const AudioObjectPropertyAddress a{selector, kAudioObjectPropertyScopeGlobal, 0};
        return (*ref())->SetPropertyData(ref(), object, 0, &a, 0, nullptr, size, data);
    }

    // Declaration order matters: plugin is built from context, and driver from both.
    std::shared_ptr<aspl::Context> context = std::make_shared<aspl::Context>();
    std::shared_ptr<aspl::Plugin> plugin = std::make_shared<aspl::Plugin>(context);
    aspl::Driver driver{context, plugin};
    std::shared_ptr<aspl::Device> device;
    std::shared_ptr<aspl::Stream> output, input;
    std::shared_ptr<Recording> io = std::make_shared<Recording>();
    FakeHost host;
};

TEST_F(Kit, AsyncSettersApplyAtOnceUntilAHostAttaches) {
    EXPECT_EQ(plugin->GetID(), kAudioObjectPlugInObject);
    ASSERT_TRUE(output && input); // applied at once: no host yet
    EXPECT_EQ(device->GetStreamCount(aspl::Direction::Output), 1u);
    EXPECT_EQ(device->GetAvailableSampleRates().size(), 2u);

    // From here on changes are requested from the host and no longer applied directly.
    ASSERT_EQ((*ref())->Initialize(ref(), &host.block.table), kAudioHardwareNoError);
    const Float64 rate = 48000;
    EXPECT_EQ(set(device->GetID(), kAudioDevicePropertyNominalSampleRate, sizeof rate, &rate),
              kAudioHardwareNoError);
    // The setter has returned success although the old rate is still in force; success means the
    // change was accepted.
    EXPECT_EQ(device->GetNominalSampleRate(), 44100.0); // waits for the host
    ASSERT_EQ(host.requests.size(), 1u);
    host.performAll(ref());
    EXPECT_EQ(device->GetNominalSampleRate(), 48000.0);
    EXPECT_GT(host.notices, 0);

    // An aborted change never applies; a performed action cannot run twice.
    device->SetNominalSampleRateAsync(44100);
    // performAll emptied the queue, so the last entry is the change just requested.
    const auto [id, action] = host.requests.back();
    EXPECT_EQ((*ref())->AbortDeviceConfigurationChange(ref(), id, action, nullptr),
              kAudioHardwareNoError);
    // The abort used up the action, so performing it afterwards must fail and leave the rate at
    // 48000.
    EXPECT_NE((*ref())->PerformDeviceConfigurationChange(ref(), id, action, nullptr),
              kAudioHardwareNoError);
    EXPECT_EQ(device->GetNominalSampleRate(), 48000.0);
}

TEST_F(Kit, StreamFormatsMustMatchTheAvailableList) {
    auto f44 = Params(aspl::Direction::Output, 44100).Format;
    auto f48 = Params(aspl::Direction::Output, 48000).Format;
    // With no list, only the current format is accepted.
    EXPECT_EQ(output->SetPhysicalFormatAsync(f48), kAudioDeviceUnsupportedFormatError);
    // The stream runs at 44100 until now; listing f48 is what makes the same call succeed on the
    // next line.
    output->SetAvailablePhysicalFormatsAsync({{f44, {44100, 44100}}, {f48, {48000, 48000}}});
    EXPECT_EQ(output->SetPhysicalFormatAsync(f48), kAudioHardwareNoError);
    EXPECT_EQ(output->GetPhysicalFormat(), f48);
    auto mono = f48;
    // Differs from a listed format only in its channel count, which is enough for a refusal.
    mono.mChannelsPerFrame = 1;
    EXPECT_EQ(set(output->GetID(), kAudioStreamPropertyPhysicalFormat, sizeof mono, &mono),
              kAudioDeviceUnsupportedFormatError);
    // A refused format leaves the current one in place.
    EXPECT_EQ(output->GetPhysicalFormat(), f48);
}

TEST_F(Kit, PropertyCallsAnswerBadArgumentsWithTheirStatus) {
    char text[4];
    UInt32 size = 0;
    // A short buffer gets a truncated, terminated text.
    EXPECT_EQ(get(device->GetID(), kAudioObjectPropertyName, sizeof text, text, &size),
              kAudioHardwareNoError);
    // Four bytes hold three characters and the terminating zero.
    EXPECT_STREQ(text, "Aud");
    Float64 rate = 0;
    UInt32 small = 0;
    // A selector that the device does not have.
    const AudioObjectPropertyAddress foreign{FourCC("zzzz"), kAudioObjectPropertyScopeGlobal, 0};
    Boolean settable = 0;
    // The calls run while this table is being initialized, in order; the loop below only compares
    // the statuses. None of them is meant to change the device.
    struct Case {
        const char* what;
        OSStatus got;
        OSStatus expected;
    } cases[] = {
        {"unknown object", get(999, kAudioObjectPropertyName, sizeof text, text),
         kAudioHardwareBadObjectError},
        {"unknown property", get(device->GetID(), FourCC("zzzz"), sizeof text, text),
         kAudioHardwareUnknownPropertyError},
        {"value too small", get(device->GetID(), kAudioDevicePropertyNominalSampleRate, 4, &rate),
         kAudioHardwareBadPropertySizeError},
        {"read-only property", set(device->GetID(), kAudioObjectPropertyName, 4, "abc"),
         kAudioHardwareUnsupportedOperationError},
        {"short value", set(device->GetID(), kAudioDevicePropertyNominalSampleRate, 4, &small),
         kAudioHardwareBadPropertySizeError},
        {"rate not offered",
         [&] {
             // Right size but outside the two offered rates, 44100 and 48000, so the status
             // differs from that of the short value.
             const Float64 r = 96000;
             return set(device->GetID(), kAudioDevicePropertyNominalSampleRate, 8, &r);
         }(),
         kAudioHardwareIllegalOperationError},
        {"settable of unknown",
         (*ref())->IsPropertySettable(ref(), device->GetID(), 0, &foreign, &settable),
         kAudioHardwareUnknownPropertyError},
        {"foreign reference",
         [] {
             // A reference whose interface is not the driver's own must not be resolved to a
             // driver object.
             AudioServerPlugInDriverInterface* fake = nullptr;
             AudioServerPlugInDriverRef r = &fake;
             return aspl::Driver::FromReference(r) ? 0 : -1;
         }(),
         -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.got, c.expected) << c.what;
    }
    EXPECT_FALSE((*ref())->HasProperty(ref(), device->GetID(), 0, &foreign));
}

TEST_F(Kit, VolumeAndMuteApplyToTheMixAndToEachRecording) {
    const AudioServerPlugInClientInfo client{7, 1};
    ASSERT_EQ((*ref())->AddDeviceClient(ref(), device->GetID(), &client), kAudioHardwareNoError);
    ASSERT_EQ((*ref())->StartIO(ref(), device->GetID(), 7), kAudioHardwareNoError);
    const Float32 half = 0.5f;
    ASSERT_EQ(
        set(output->GetVolumeControl()->GetID(), kAudioLevelControlPropertyScalarValue, 4, &half),
        kAudioHardwareNoError);
    // 8 frames of 2 channels at full scale; at scalar volume 0.5 the handler must see 16 samples
    // of 0.5. The client ID is 0 because the mix belongs to no single client.
    std::vector<float> mix(2 * 8, 1.0f);
    ASSERT_EQ((*ref())->DoIOOperation(ref(), device->GetID(), output->GetID(), 0,
                                      kAudioServerPlugInIOOperationWriteMix, 8, nullptr, mix.data(),
                                      nullptr),
              kAudioHardwareNoError);
    EXPECT_EQ(io->written, std::vector<float>(16, 0.5f));

    const UInt32 muted = 1;
    ASSERT_EQ(set(input->GetMuteControl()->GetID(), kAudioBooleanControlPropertyValue, 4, &muted),
              kAudioHardwareNoError);
    // Filled with 9 so that zeros can only come from the driver writing silence, not from an
    // untouched buffer.
    std::vector<float> rec(2 * 8, 9.0f);
    ASSERT_EQ((*ref())->DoIOOperation(ref(), device->GetID(), input->GetID(), 7,
                                      kAudioServerPlugInIOOperationReadInput, 8, nullptr,
                                      rec.data(), nullptr),
              kAudioHardwareNoError);
    // The handler was still called for client 7 and delivered 0.5; the mute then turned that into
    // zeros.
    EXPECT_EQ(io->lastClient, 7u);
    EXPECT_EQ(rec, std::vector<float>(16, 0.0f));
    // A client the device does not know gets silence and an error.
    std::fill(rec.begin(), rec.end(), 9.0f);
    EXPECT_NE((*ref())->DoIOOperation(ref(), device->GetID(), input->GetID(), 8,
                                      kAudioServerPlugInIOOperationReadInput, 8, nullptr,
                                      rec.data(), nullptr),
              kAudioHardwareNoError);
    EXPECT_EQ(rec, std::vector<float>(16, 0.0f));
    EXPECT_EQ((*ref())->StopIO(ref(), device->GetID(), 7), kAudioHardwareNoError);
    // Client 7 was the only one to start IO, so its stop also stops the device.
    EXPECT_FALSE(device->IsRunning());
}

} // namespace
