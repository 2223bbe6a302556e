/*
 * Builds a CoreAudio server plug-in on libASPL that offers a fixed table of virtual sound cards.
 * The entry point creates one driver for the process, which adds a device per table entry, each
 * with an output and an input stream of equal channel count. One shared-memory handler per card
 * serves both its control and its I/O callbacks. When a device's nominal rate changes, its
 * streams' formats are moved to the same rate.
 */
#include "ZorvaneDriver.h"

#include <mutex>

aspl::StreamParameters MakeStreamParameters(aspl::Direction direction, UInt32 channels,
                                            Float64 rate) {
    aspl::StreamParameters params;
    params.Direction = direction;
    params.Format.mSampleRate = rate;
    params.Format.mFormatID = kAudioFormatLinearPCM;
    params.Format.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
    // One packet is one interleaved frame of 32-bit floats, so packet and frame sizes must agree:
    // 2 channels give 8 bytes for both.
    params.Format.mBytesPerPacket = 4 * channels;
    params.Format.mFramesPerPacket = 1;
    params.Format.mBytesPerFrame = 4 * channels;
    params.Format.mChannelsPerFrame = channels;
    params.Format.mBitsPerChannel = 32;
    params.Format.mReserved = 0;
    return params;
}

ZorvaneDevice::~ZorvaneDevice() = default;

OSStatus ZorvaneDevice::SetNominalSampleRateImpl(Float64 rate) {
    // The base class goes first; if it refuses the rate, the streams keep their formats and still
    // match the device.
    const OSStatus status = aspl::Device::SetNominalSampleRateImpl(rate);
    if (status != kAudioHardwareNoError) {
        return status;
    }
    for (const aspl::Direction direction : {aspl::Direction::Input, aspl::Direction::Output}) {
        for (UInt32 i = 0; i < GetStreamCount(direction); ++i) {
            const std::shared_ptr<aspl::Stream> stream = GetStreamByIndex(direction, i);
            if (!stream) {
                continue;
            }
            // Only the rate is changed in a copy of the current format, so the channel count and
            // sample layout survive.
            AudioStreamBasicDescription physical = stream->GetPhysicalFormat();
            physical.mSampleRate = rate;
            stream->SetPhysicalFormatAsync(physical);
            AudioStreamBasicDescription format = stream->GetVirtualFormat();
            format.mSampleRate = rate;
            stream->SetVirtualFormatAsync(format);
        }
    }
    return kAudioHardwareNoError;
}

namespace {

std::vector<AudioStreamRangedDescription> FormatsFor(aspl::Direction direction, UInt32 channels) {
    std::vector<AudioStreamRangedDescription> formats;
    for (const Float64 rate : kVirtualRates) {
        // Minimum and maximum are equal, which makes each entry one discrete rate instead of a
        // range.
        formats.push_back({MakeStreamParameters(direction, channels, rate).Format, {rate, rate}});
    }
    return formats;
}

std::shared_ptr<ZorvaneDevice> MakeCard(const std::shared_ptr<aspl::Context>& context,
                                        uint32_t index, const kp_virtual_spec& card) {
    aspl::DeviceParameters params;
    params.Name = card.name;
    params.Manufacturer = "Zorvane";
    params.DeviceUID = card.uid;
    params.ModelUID = "ZorvaneVirtualSoundcard-ModelUID";
    params.SampleRate = 48000;
    params.ChannelCount = card.channels;
    params.EnableMixing = true;
    auto device = std::make_shared<ZorvaneDevice>(context, params);

    std::vector<AudioValueRange> rates;
    for (const Float64 rate : kVirtualRates) {
        rates.push_back({rate, rate});
    }
    device->SetAvailableSampleRatesAsync(rates);

    for (const aspl::Direction direction : {aspl::Direction::Output, aspl::Direction::Input}) {
        auto stream = device->AddStreamWithControlsAsync(
            MakeStreamParameters(direction, card.channels, 48000.0));
        if (stream) {
            stream->SetAvailablePhysicalFormatsAsync(FormatsFor(direction, card.channels));
            stream->SetAvailableVirtualFormatsAsync(FormatsFor(direction, card.channels));
        }
    }

    char name[kp_shm_name_size];
    // The name derives from the card's table index, so reordering the table changes which segment
    // a card uses.
    kp_virtual_shm_name(name, sizeof name, index);
    auto handler = std::make_shared<SharedMemoryHandler>(name, card.channels);
    device->SetControlHandler(handler);
    device->SetIOHandler(handler);
    // A raw pointer, because the device already shares ownership of the handler; a shared pointer
    // back would form a cycle and neither would be freed.
    handler->AttachDevice(device.get());
    return device;
}

} // namespace

std::shared_ptr<aspl::Driver> CreateDriver() {
    auto context = std::make_shared<aspl::Context>();
    auto plugin = std::make_shared<aspl::Plugin>(context);
    for (uint32_t i = 0; i < kp_virtual_card_count; ++i) {
        // An index without a spec is skipped, and later cards keep their own index and segment
        // name.
        if (const kp_virtual_spec* card = kp_virtual_spec_at(i)) {
            plugin->AddDevice(MakeCard(context, i, *card));
        }
    }
    return std::make_shared<aspl::Driver>(context, plugin);
}

extern "C" void* ZorvaneKelpaminterEntryPoint(CFAllocatorRef, CFUUIDRef requestedTypeUUID) {
    if (!CFEqual(requestedTypeUUID, kAudioServerPlugInTypeUUID)) {
        return nullptr;
    }
    // Built once per process and kept until it exits: the host holds the
    // reference for as long as it runs.
    static std::shared_ptr<aspl::Driver> driver;
    static std::once_flag once;
    // Concurrent first calls wait here until the driver is complete, and later calls get the same
    // one.
    std::call_once(once, [] { driver = CreateDriver(); });
    return driver->GetReference();
}
