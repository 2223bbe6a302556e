/*
 * Implements the audio device that the host drives: its streams, controls, clients, sample rates,
 * properties and I/O. Changes to streams or rates go through RequestConfigurationChange, which
 * parks them until the host calls PerformConfigurationChange, or runs them at once when there is
 * no host. StartIO sets the clock anchor, GetZeroTimeStamp reports a timeline from that anchor or
 * from the last recorded cycle, and DoIOOperation passes the host's buffer through the stream's
 * processing and the I/O handler. List edits are made under mutex_, which is released before
 * handlers, notifications or host calls run.
 */
#include "PropertyData.h"
#include "aspl/ASPL.h"

#include <algorithm>
#include <cstring>
#include <ctime>

namespace aspl {
namespace {

// Seconds and nanoseconds are joined in 64-bit arithmetic: 3 s and 5 ns give 3000000005.
UInt64 MonotonicNanos() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return UInt64(ts.tv_sec) * 1000000000ull + UInt64(ts.tv_nsec);
}

} // namespace

// The default handler accepts clients and starts without doing anything, so a device works before
// a custom handler is set.
OSStatus ControlRequestHandler::OnAddClient(const std::shared_ptr<Client>&) {
    return kAudioHardwareNoError;
}
void ControlRequestHandler::OnRemoveClient(const std::shared_ptr<Client>&) {}
OSStatus ControlRequestHandler::OnStartIO() {
    return kAudioHardwareNoError;
}
void ControlRequestHandler::OnStopIO() {}

void IORequestHandler::OnReadClientInput(const std::shared_ptr<Client>&,
                                         const std::shared_ptr<Stream>&, Float64, Float64,
                                         void* bytes, UInt32 bytesCount) {
    // Silence is the default input. Without this fill the client would get whatever the buffer
    // held before.
    std::memset(bytes, 0, bytesCount);
}

void IORequestHandler::OnWriteMixedOutput(const std::shared_ptr<Stream>&, Float64, Float64,
                                          const void*, UInt32) {}

// Both handlers start as default objects, and the two setters replace null with a default as well,
// so the rest of the class calls them without a null check.
Device::Device(std::shared_ptr<Context> context, const DeviceParameters& params)
    : Object(std::move(context), kAudioDeviceClassID), params_(params),
      nominalRate_(Float64(params.SampleRate)),
      controlHandler_(std::make_shared<ControlRequestHandler>()),
      ioHandler_(std::make_shared<IORequestHandler>()) {}

Device::~Device() = default;

UInt32 Device::GetStreamCount(Direction direction) const {
    return UInt32(direction == Direction::Output ? outputStreams_.size() : inputStreams_.size());
}

// An index past the end gives null, so with two streams index 2 is already out of range.
std::shared_ptr<Stream> Device::GetStreamByIndex(Direction direction, UInt32 index) const {
    const auto& list = direction == Direction::Output ? outputStreams_ : inputStreams_;
    return index < list.size() ? list[index] : nullptr;
}

// The outer loop goes over pointers to the two lists so that neither vector is copied. Outputs are
// searched first, and an unknown ID gives null.
std::shared_ptr<Stream> Device::GetStreamByID(AudioObjectID id) const {
    for (const auto* list : {&outputStreams_, &inputStreams_}) {
        for (const auto& stream : *list) {
            if (stream->GetID() == id) {
                return stream;
            }
        }
    }
    return nullptr;
}

// Builds a stream with its own volume and mute controls and asks to publish all three in one
// configuration change. With a host attached, a returned stream means only that the request was
// accepted; the stream joins the list when the host performs the change. Null means that the
// request failed.
std::shared_ptr<Stream> Device::AddStreamWithControlsAsync(const StreamParameters& params) {
    auto stream = std::make_shared<Stream>(GetContext(), this, params);
    const AudioObjectPropertyScope scope = params.Direction == Direction::Output
                                               ? kAudioObjectPropertyScopeOutput
                                               : kAudioObjectPropertyScopeInput;
    auto volume = std::make_shared<VolumeControl>(GetContext(), scope);
    auto mute = std::make_shared<MuteControl>(GetContext(), scope);
    stream->AttachControls(volume, mute);
    // The shared pointers are captured by value so that the objects outlive this call while the
    // change is parked.
    const OSStatus status = RequestConfigurationChange([this, stream, volume, mute] {
        {
            std::lock_guard lock(mutex_);
            (stream->GetDirection() == Direction::Output ? outputStreams_ : inputStreams_)
                .push_back(stream);
            controls_.push_back(volume);
            controls_.push_back(mute);
        }
        // Sent after the lock is released, because a listener that reads the lists back through
        // StreamIDs or ControlIDs needs the same mutex.
        NotifyPropertyChanged(kAudioDevicePropertyStreams);
        NotifyPropertyChanged(kAudioObjectPropertyControlList);
        return kAudioHardwareNoError;
    });
    return status == kAudioHardwareNoError ? stream : nullptr;
}

Float64 Device::GetNominalSampleRate() const {
    return nominalRate_.load(std::memory_order_relaxed);
}

std::vector<AudioValueRange> Device::GetAvailableSampleRates() const {
    std::lock_guard lock(mutex_);
    return availableRates_;
}

OSStatus Device::SetAvailableSampleRatesAsync(std::vector<AudioValueRange> rates) {
    return RequestConfigurationChange([this, rates = std::move(rates)] {
        {
            std::lock_guard lock(mutex_);
            availableRates_ = rates;
        }
        NotifyPropertyChanged(kAudioDevicePropertyAvailableNominalSampleRates);
        return kAudioHardwareNoError;
    });
}

// The rate must lie inside one of the offered ranges, limits included. With a single range of
// 44100 to 48000, 46000 is accepted and 96000 is refused. An empty list refuses every rate, and
// NaN fails both comparisons and is refused too.
OSStatus Device::SetNominalSampleRateAsync(Float64 rate) {
    bool offered = false;
    for (const auto& range : GetAvailableSampleRates()) {
        offered = offered || (rate >= range.mMinimum && rate <= range.mMaximum);
    }
    if (!offered) {
        return kAudioHardwareIllegalOperationError;
    }
    return RequestConfigurationChange([this, rate] { return SetNominalSampleRateImpl(rate); });
}

OSStatus Device::SetNominalSampleRateImpl(Float64 rate) {
    nominalRate_.store(rate, std::memory_order_relaxed);
    NotifyPropertyChanged(kAudioDevicePropertyNominalSampleRate);
    return kAudioHardwareNoError;
}

void Device::SetControlHandler(std::shared_ptr<ControlRequestHandler> handler) {
    controlHandler_ = handler ? std::move(handler) : std::make_shared<ControlRequestHandler>();
}

void Device::SetIOHandler(std::shared_ptr<IORequestHandler> handler) {
    ioHandler_ = handler ? std::move(handler) : std::make_shared<IORequestHandler>();
}

// Without a host the change runs right here and its own status is returned. With a host, the
// change is parked under a fresh action number and the status says only whether the host took the
// request, not whether the change succeeded.
OSStatus Device::RequestConfigurationChange(std::function<OSStatus()> change) {
    const AudioServerPlugInHostRef host = GetContext()->Host();
    if (!host) {
        return change();
    }
    UInt64 action = 0;
    {
        // Parked before the host is asked, so the action can already be found if the host performs
        // it during the request. The lock ends before the host call for the same reason, since
        // PerformConfigurationChange takes it.
        std::lock_guard lock(mutex_);
        action = nextAction_++;
        pendingChanges_.emplace(action, std::move(change));
    }
    const OSStatus status = host->RequestDeviceConfigurationChange(host, GetID(), action, nullptr);
    if (status != kAudioHardwareNoError) {
        // A refused request leaves no entry behind, which also frees whatever the change had
        // captured.
        AbortConfigurationChange(action);
    }
    return status;
}

// An action runs at most once. It is moved out and erased under the lock before it runs, so a
// second call with the same number finds nothing and returns an error.
OSStatus Device::PerformConfigurationChange(UInt64 action) {
    std::function<OSStatus()> change;
    {
        std::lock_guard lock(mutex_);
        const auto it = pendingChanges_.find(action);
        if (it == pendingChanges_.end()) {
            return kAudioHardwareIllegalOperationError;
        }
        change = std::move(it->second);
        pendingChanges_.erase(it);
    }
    return change(); // unlocked: a change may request further changes
}

OSStatus Device::AbortConfigurationChange(UInt64 action) {
    std::lock_guard lock(mutex_);
    return pendingChanges_.erase(action) ? kAudioHardwareNoError
                                         : kAudioHardwareIllegalOperationError;
}

// Takes no lock itself because AddClient calls it with mutex_ already held.
std::shared_ptr<Client> Device::FindClient(UInt32 clientID) const {
    for (const auto& client : clients_) {
        if (client->GetClientID() == clientID) {
            return client;
        }
    }
    return nullptr;
}

OSStatus Device::AddClient(const AudioServerPlugInClientInfo& info) {
    auto client = std::make_shared<Client>(info);
    {
        std::lock_guard lock(mutex_);
        // Client IDs stay unique in the list. The check and the insertion share one lock, so two
        // calls with the same ID cannot both pass.
        if (FindClient(info.mClientID)) {
            return kAudioHardwareIllegalOperationError;
        }
        clients_.push_back(client);
    }
    // Called with the mutex free so that the handler can use GetClients, which locks it.
    controlHandler_->OnAddClient(client);
    return kAudioHardwareNoError;
}

OSStatus Device::RemoveClient(const AudioServerPlugInClientInfo& info) {
    std::shared_ptr<Client> client;
    {
        std::lock_guard lock(mutex_);
        const auto it = std::find_if(clients_.begin(), clients_.end(), [&](const auto& c) {
            return c->GetClientID() == info.mClientID;
        });
        if (it == clients_.end()) {
            return kAudioHardwareIllegalOperationError;
        }
        // This reference keeps the client alive after the erase, for the handler call below.
        client = *it;
        clients_.erase(it);
    }
    controlHandler_->OnRemoveClient(client);
    return kAudioHardwareNoError;
}

std::vector<std::shared_ptr<Client>> Device::GetClients() const {
    std::lock_guard lock(mutex_);
    return clients_;
}

// Starts are counted and the client ID is ignored. Only a start that finds the count at zero calls
// the handler and resets the clock; if the handler refuses, the count stays unchanged and the next
// start asks it again.
OSStatus Device::StartIO(UInt32) {
    if (ioCount_.load(std::memory_order_relaxed) == 0) {
        const OSStatus status = controlHandler_->OnStartIO();
        if (status != kAudioHardwareNoError) {
            return status;
        }
        anchorHostTime_.store(MonotonicNanos(), std::memory_order_relaxed);
        // Zero means that no cycle is recorded yet, so GetZeroTimeStamp works from the new anchor
        // and not from a time left over from the previous run.
        cycleHostTime_.store(0, std::memory_order_relaxed);
    }
    ioCount_.fetch_add(1, std::memory_order_relaxed);
    NotifyPropertyChanged(kAudioDevicePropertyDeviceIsRunning);
    return kAudioHardwareNoError;
}

OSStatus Device::StopIO(UInt32) {
    if (ioCount_.load(std::memory_order_relaxed) == 0) {
        return kAudioHardwareIllegalOperationError;
    }
    // fetch_sub returns the count before the subtraction, so 1 marks the last stop. Going from 2
    // to 1 leaves the handler running.
    if (ioCount_.fetch_sub(1, std::memory_order_relaxed) == 1) {
        controlHandler_->OnStopIO();
    }
    NotifyPropertyChanged(kAudioDevicePropertyDeviceIsRunning);
    return kAudioHardwareNoError;
}

OSStatus Device::GetZeroTimeStamp(Float64* sampleTime, UInt64* hostTime, UInt64* seed) const {
    if (const UInt64 cycleHost = cycleHostTime_.load(std::memory_order_relaxed)) {
        *sampleTime = cycleSampleTime_.load(std::memory_order_relaxed);
        *hostTime = cycleHost;
        *seed = 1;
        return kAudioHardwareNoError;
    }
    // With no cycle recorded, time since the anchor is rounded down to whole periods. At 48000 Hz
    // with a period of 480, 25 ms is 1200 frames, or 2 full periods, so the sample time is 960 and
    // the host time is the anchor plus 20 ms.
    const Float64 rate = GetNominalSampleRate();
    // A period of zero in the parameters falls back to one second of frames.
    const UInt32 period = params_.ZeroTimeStampPeriod ? params_.ZeroTimeStampPeriod : UInt32(rate);
    const UInt64 anchor = anchorHostTime_.load(std::memory_order_relaxed);
    const UInt64 elapsed = MonotonicNanos() - anchor;
    const UInt64 periods = UInt64(Float64(elapsed) * rate / 1e9) / period;
    *sampleTime = Float64(periods * period);
    *hostTime = anchor + UInt64(*sampleTime / rate * 1e9);
    *seed = 1;
    return kAudioHardwareNoError;
}

OSStatus Device::DoIOOperation(AudioObjectID streamID, UInt32 clientID, UInt32 operation,
                               UInt32 frames, const AudioServerPlugInIOCycleInfo* cycle,
                               void* main) {
    const std::shared_ptr<Stream> stream = GetStreamByID(streamID);
    if (!stream || !main) {
        return kAudioHardwareBadStreamError;
    }
    // The size covers interleaved Float32 samples for all channels: 512 frames of 2 channels make
    // 4096 bytes.
    const UInt32 bytes = frames * stream->GetChannelCount() * UInt32(sizeof(Float32));
    const Float64 zero = cycle ? cycle->mOutputTimeSample : 0.0;
    auto* samples = static_cast<Float32*>(main);
    // A zero host time is not recorded, because GetZeroTimeStamp reads zero as "no cycle yet".
    if (cycle && cycle->mHostTime) {
        const bool output = operation == kAudioServerPlugInIOOperationWriteMix;
        cycleSampleTime_.store(output ? cycle->mOutputTimeSample : cycle->mInputTimeSample,
                               std::memory_order_relaxed);
        cycleHostTime_.store(cycle->mHostTime, std::memory_order_relaxed);
    }
    switch (operation) {
    case kAudioServerPlugInIOOperationWriteMix:
        if (stream->GetDirection() != Direction::Output) {
            return kAudioHardwareIllegalOperationError;
        }
        // Processing changes the buffer in place and comes first, so the handler receives the
        // processed mix.
        stream->ApplyProcessing(samples, frames);
        ioHandler_->OnWriteMixedOutput(stream, zero, zero, main, bytes);
        return kAudioHardwareNoError;
    case kAudioServerPlugInIOOperationReadInput: {
        if (stream->GetDirection() != Direction::Input) {
            return kAudioHardwareIllegalOperationError;
        }
        const std::shared_ptr<Client> client = FindClient(clientID);
        if (!client) {
            // An unknown client gets silence along with the error, so the buffer holds no stale
            // samples.
            std::memset(main, 0, bytes);
            return kAudioHardwareIllegalOperationError;
        }
        const Float64 input = cycle ? cycle->mInputTimeSample : 0.0;
        ioHandler_->OnReadClientInput(client, stream, input, input, main, bytes);
        // Here processing follows the handler, because the handler is what fills the buffer. Run
        // earlier, its result would be overwritten.
        stream->ApplyProcessing(samples, frames);
        return kAudioHardwareNoError;
    }
    default:
        return kAudioHardwareUnsupportedOperationError;
    }
}

// Each test excludes only the opposite scope, so a scope that is neither input nor output, such as
// the global one, yields both lists with outputs first.
std::vector<AudioObjectID> Device::StreamIDs(AudioObjectPropertyScope scope) const {
    std::vector<AudioObjectID> ids;
    std::lock_guard lock(mutex_);
    if (scope != kAudioObjectPropertyScopeInput) {
        for (const auto& s : outputStreams_) {
            ids.push_back(s->GetID());
        }
    }
    if (scope != kAudioObjectPropertyScopeOutput) {
        for (const auto& s : inputStreams_) {
            ids.push_back(s->GetID());
        }
    }
    return ids;
}

std::vector<AudioObjectID> Device::ControlIDs() const {
    std::vector<AudioObjectID> ids;
    std::lock_guard lock(mutex_);
    for (const auto& c : controls_) {
        ids.push_back(c->GetID());
    }
    return ids;
}

// Keep these cases in step with GetPropertyData. The driver entry points check HasProperty before
// a write, so a selector handled elsewhere but absent here is reported to the host as unknown.
bool Device::HasProperty(const AudioObjectPropertyAddress& address) const {
    switch (address.mSelector) {
    case kAudioObjectPropertyName:
    case kAudioObjectPropertyManufacturer:
    case kAudioDevicePropertyDeviceUID:
    case kAudioDevicePropertyModelUID:
    case kAudioDevicePropertyNominalSampleRate:
    case kAudioDevicePropertyAvailableNominalSampleRates:
    case kAudioDevicePropertyStreams:
    case kAudioObjectPropertyControlList:
    case kAudioDevicePropertyDeviceIsRunning:
        return true;
    default:
        return Object::HasProperty(address);
    }
}

bool Device::IsPropertySettable(const AudioObjectPropertyAddress& address) const {
    return address.mSelector == kAudioDevicePropertyNominalSampleRate;
}

OSStatus Device::GetPropertyData(const AudioObjectPropertyAddress& address, UInt32 inSize,
                                 UInt32* outSize, void* out) const {
    switch (address.mSelector) {
    case kAudioObjectPropertyName:
        return WriteText(params_.Name, inSize, outSize, out);
    case kAudioObjectPropertyManufacturer:
        return WriteText(params_.Manufacturer, inSize, outSize, out);
    case kAudioDevicePropertyDeviceUID:
        return WriteText(params_.DeviceUID, inSize, outSize, out);
    case kAudioDevicePropertyModelUID:
        return WriteText(params_.ModelUID, inSize, outSize, out);
    case kAudioDevicePropertyNominalSampleRate:
        return WriteValue(GetNominalSampleRate(), inSize, outSize, out);
    case kAudioDevicePropertyAvailableNominalSampleRates:
        return WriteList(GetAvailableSampleRates(), inSize, outSize, out);
    case kAudioDevicePropertyStreams:
        return WriteList(StreamIDs(address.mScope), inSize, outSize, out);
    case kAudioObjectPropertyControlList:
        return WriteList(ControlIDs(), inSize, outSize, out);
    case kAudioDevicePropertyDeviceIsRunning:
        return WriteValue(UInt32(IsRunning() ? 1 : 0), inSize, outSize, out);
    default:
        return Object::GetPropertyData(address, inSize, outSize, out);
    }
}

OSStatus Device::SetPropertyData(const AudioObjectPropertyAddress& address, UInt32 inSize,
                                 const void* data) {
    if (address.mSelector != kAudioDevicePropertyNominalSampleRate) {
        return Object::SetPropertyData(address, inSize, data);
    }
    Float64 rate = 0;
    if (!ReadValue(inSize, data, &rate)) {
        return kAudioHardwareBadPropertySizeError;
    }
    // Success means that the change was requested. With a host attached, the old rate is still
    // read back until the host performs it.
    return SetNominalSampleRateAsync(rate);
}

} // namespace aspl
