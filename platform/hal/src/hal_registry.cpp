// The registry behind the AudioObject* and AudioDevice* calls: the object
// table, property answers drawn from device descriptions, listeners, and
// the IOProc records with their synchronous stop.

#include "kp_hal_backend.h"
#include "kp_hal_sim.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

// One installed IOProc. Owned by its device's DeviceIO; the opaque
// AudioDeviceIOProcID points at it.
struct kp_hal_io_proc {
    // Set once in create() before the record reaches a slot, then left unchanged, so the cycle can
    // read it without a lock.
    AudioDeviceIOProc proc = nullptr;
    void* clientData = nullptr;
    // The id passed to create(). The procedure is called with this value, and checked() compares
    // against it, so it keeps its value even after the device is withdrawn and its own id is
    // reset.
    AudioObjectID deviceID = 0;
    std::shared_ptr<kp::hal::Device> device; // keeps a withdrawn device alive for stop
    // False until start() succeeds, so a record can sit in a slot without being called.
    std::atomic<bool> started{false};
};

namespace kp::hal {
namespace detail {

// I/O state of one device. The cycle reads `slots` and each record's
// `started` flag; the control calls change them under `control` and then
// wait out a cycle in progress through `cycleSeq` (odd while a cycle runs).
struct DeviceIO {
    // A fixed array lets the cycle walk the slots with no lock while create() and destroy() change
    // them. A seventeenth procedure on one device is refused.
    static constexpr size_t kMaxProcs = 16;
    std::array<std::atomic<kp_hal_io_proc*>, kMaxProcs> slots{};
    std::atomic<uint64_t> cycleSeq{0};
    std::mutex control;
    // Owns the records; `slots` holds bare pointers to the same objects. A record must leave its
    // slot, and any running cycle must end, before it is erased here.
    std::vector<std::unique_ptr<kp_hal_io_proc>> procs;
    // Atomic because ioRunning() reads it without taking the lock.
    std::atomic<int> startedCount{0}; // written under `control`
};

} // namespace detail

// The one friend of Device: the registry's access to its id and I/O state.
class Registry {
  public:
    // The release store pairs with the acquire load in objectID(), which other threads call
    // without the registry lock.
    static void setObjectID(Device& d, AudioObjectID id) {
        d.id_.store(id, std::memory_order_release);
    }
    static detail::DeviceIO& io(Device& d) { return *d.io_; }
};

namespace {
// The device whose cycle this thread is running, so that a stop called from
// inside an IOProc does not wait for its own cycle.
thread_local const Device* tl_cyclingDevice = nullptr;
} // namespace

UInt32 DeviceDescription::channels(AudioObjectPropertyScope scope) const {
    // Adds up the streams whose scope matches exactly. With outputs of 2 and 6 channels and one
    // input of 1, the output scope gives 8 and the input scope 1; a scope with no streams gives 0.
    UInt32 sum = 0;
    for (const auto& s : streams)
        if (s.scope == scope)
            sum += s.channels;
    return sum;
}

AudioStreamBasicDescription makePhysicalFormat(Float64 rate, UInt32 channels, UInt32 bits,
                                               bool isFloat) {
    AudioStreamBasicDescription f{};
    f.mSampleRate = rate;
    f.mFormatID = kAudioFormatLinearPCM;
    f.mFormatFlags = kAudioFormatFlagIsPacked |
                     (isFloat ? kAudioFormatFlagIsFloat : kAudioFormatFlagIsSignedInteger);
    f.mBitsPerChannel = bits;
    f.mChannelsPerFrame = channels;
    // In linear PCM a packet is one frame, which is why the packet size below equals the frame
    // size.
    f.mFramesPerPacket = 1;
    // Packed samples with the channels interleaved: 2 channels of 16 bits give 2 * (16 / 8) = 4
    // bytes. The division drops any remainder, so `bits` has to be a multiple of 8.
    f.mBytesPerFrame = channels * (bits / 8);
    f.mBytesPerPacket = f.mBytesPerFrame;
    return f;
}

// Constructor and destructor are defined here because DeviceIO is a complete type in this file,
// which unique_ptr needs in order to create and delete it.
Device::Device() : io_(std::make_unique<detail::DeviceIO>()) {}
Device::~Device() = default;

bool Device::overrideRead(const AudioObjectPropertyAddress&, bool, UInt32*, void*,
                          OSStatus*) const {
    // False means "not handled": readDevice() then answers from describe().
    return false;
}

AudioObjectID Device::objectID() const {
    // Holds kAudioObjectUnknown once the device has been withdrawn, which start() relies on to
    // refuse it.
    return id_.load(std::memory_order_acquire);
}

bool Device::ioRunning() const {
    return io_->startedCount.load(std::memory_order_acquire) > 0;
}

void Device::runIOCycle(const AudioTimeStamp& now, const AudioBufferList* input,
                        const AudioTimeStamp& inputTime, AudioBufferList* output,
                        const AudioTimeStamp& outputTime) {
    // Sequentially consistent on both sides: either a stopping control
    // thread's store of started = false comes first and this cycle skips the
    // procedure, or this cycle's odd count comes first and the stop waits.
    io_->cycleSeq.fetch_add(1, std::memory_order_seq_cst);
    // The previous value is put back at the end, so a procedure that runs another device's cycle
    // on this thread still counts as inside the outer one afterwards.
    const Device* outer = tl_cyclingDevice;
    tl_cyclingDevice = this;
    for (auto& slot : io_->slots) {
        // Loaded once into a local, so the pointer that is tested is the one that is called even
        // if destroy() clears the slot in between.
        kp_hal_io_proc* p = slot.load(std::memory_order_seq_cst);
        if (p && p->started.load(std::memory_order_seq_cst))
            p->proc(p->deviceID, &now, input, &inputTime, output, &outputTime, p->clientData);
    }
    tl_cyclingDevice = outer;
    // The count becomes even again, which releases a thread in waitOutCycle(). It must come after
    // the last use of any record, since destroy() frees a record once the count has moved.
    io_->cycleSeq.fetch_add(1, std::memory_order_seq_cst);
}

namespace {

// Returns once a cycle that was running at the time of the call has ended. The caller must already
// have cleared the flag or slot, so that later cycles skip the record. Reading odd as "running"
// depends on a device running one cycle at a time.
void waitOutCycle(const Device* device, detail::DeviceIO& io) {
    // The count moves only after the current procedure returns, so waiting here from inside that
    // procedure would never end.
    if (tl_cyclingDevice == device)
        return;
    const uint64_t seen = io.cycleSeq.load(std::memory_order_seq_cst);
    if ((seen & 1) == 0)
        return;
    // Waits for any change, not for an even value. If `seen` is 7, both 8 and 9 end the wait: at 9
    // a new cycle is running, but it began after the caller's store and skips the record.
    while (io.cycleSeq.load(std::memory_order_acquire) == seen)
        std::this_thread::sleep_for(std::chrono::microseconds(20));
}

} // namespace

// ---- The registry --------------------------------------------------------

namespace {

// One registration. All four fields together identify it for removal; a null queue means the block
// runs on the notifying thread.
struct Listener {
    AudioObjectID object;
    AudioObjectPropertyAddress address;
    dispatch_queue_t queue;
    AudioObjectPropertyListenerBlock block;
};

// Exact comparison of all three fields; no wildcard selector, scope or element is recognised.
bool sameAddress(const AudioObjectPropertyAddress& a, const AudioObjectPropertyAddress& b) {
    return a.mSelector == b.mSelector && a.mScope == b.mScope && a.mElement == b.mElement;
}

// What a stream id stands for. The weak pointer keeps a stream entry from prolonging its device's
// life; readStream() reports a bad object once the device is gone.
struct StreamRef {
    std::weak_ptr<Device> device;
    size_t index; // into the description's streams
};

// A published device. streamIDs[i] is the id of streams[i] in the description, so the two are
// matched by position.
struct Entry {
    std::shared_ptr<Device> device;
    std::vector<AudioObjectID> streamIDs; // grows with the description
    // Compared as an address and not dereferenced, so that withdrawAllOf() can find everything one
    // backend published.
    const void* owner;                    // the BackendHost that published it
};

class BackendHost;

// Holds the backends and the object tables under two separate locks. backendsMutex_ may be held
// while mutex_ is taken, as when attach() publishes a device, so the reverse order must be
// avoided. Neither mutex is recursive, and device methods that may do real work are called with
// mutex_ released.
class RegistryImpl {
  public:
    static RegistryImpl& instance() {
        // A function-local static is built once even when threads race here, and is destroyed at
        // exit, which runs the destructor below.
        static RegistryImpl r;
        return r;
    }

    // At exit: every backend detaches (stopping its threads) while the
    // tables it withdraws from still exist.
    ~RegistryImpl() {
        std::lock_guard lock(backendsMutex_);
        for (auto& [backend, host] : backends_)
            backend->detach();
        backends_.clear();
    }

    void ensureBackends();
    void setBackends(std::vector<std::unique_ptr<Backend>> backends);
    void addBackend(std::unique_ptr<Backend> backend);

    AudioObjectID publish(std::shared_ptr<Device> device, const void* owner);
    void withdraw(const std::shared_ptr<Device>& device);
    void withdrawAllOf(const void* owner);
    void notify(AudioObjectID object, std::span<const AudioObjectPropertyAddress> addresses);

    OSStatus getSize(AudioObjectID object, const AudioObjectPropertyAddress& a, UInt32* out);
    OSStatus getData(AudioObjectID object, const AudioObjectPropertyAddress& a, UInt32* ioSize,
                     void* out);
    OSStatus setData(AudioObjectID object, const AudioObjectPropertyAddress& a, UInt32 size,
                     const void* data);
    OSStatus addListener(Listener l);
    OSStatus removeListener(const Listener& l);

    std::shared_ptr<Device> findDevice(AudioObjectID id);
    bool knownProc(kp_hal_io_proc* p);
    void addProc(kp_hal_io_proc* p);
    void removeProc(kp_hal_io_proc* p);

  private:
    // Answers one read; `data` null means a size query.
    OSStatus read(AudioObjectID object, const AudioObjectPropertyAddress& a, UInt32* ioSize,
                  void* data);
    OSStatus readSystem(const AudioObjectPropertyAddress& a, UInt32* ioSize, void* data);
    OSStatus readDevice(Entry& entry, const AudioObjectPropertyAddress& a, UInt32* ioSize,
                        void* data);
    OSStatus readStream(const StreamRef& ref, const AudioObjectPropertyAddress& a, UInt32* ioSize,
                        void* data);

    std::mutex backendsMutex_;            // held while backends attach and detach
    std::atomic<bool> configured_{false}; // set under backendsMutex_
    // A pair destroys its second member first, so the host goes before its backend. Each backend
    // must therefore be detached before its entry is erased.
    std::vector<std::pair<std::unique_ptr<Backend>, std::unique_ptr<BackendHost>>> backends_;

    std::mutex mutex_; // the tables below
    // Shared by devices and streams and only ever incremented, so a withdrawn id is not handed out
    // to the next object.
    AudioObjectID nextID_ = 2;
    std::vector<Entry> devices_;
    std::map<AudioObjectID, StreamRef> streams_;
    std::vector<Listener> listeners_;
    // Addresses of the live records on all devices, used to test a caller's IOProc id before it is
    // dereferenced.
    std::set<kp_hal_io_proc*> procs_;
};

// The Host given to one backend. It forwards to the registry, and its own address serves as the
// owner tag on the devices published through it.
class BackendHost : public Host {
  public:
    explicit BackendHost(RegistryImpl& r) : r_(r) {}
    AudioObjectID publish(std::shared_ptr<Device> device) override {
        return r_.publish(std::move(device), this);
    }
    void withdraw(const std::shared_ptr<Device>& device) override { r_.withdraw(device); }
    // Publishing and withdrawing do not notify anyone by themselves; listeners on the device list
    // hear of a change through this call.
    void deviceListChanged() override {
        const AudioObjectPropertyAddress a{kAudioHardwarePropertyDevices,
                                           kAudioObjectPropertyScopeGlobal,
                                           kAudioObjectPropertyElementMain};
        r_.notify(kAudioObjectSystemObject, {&a, 1});
    }
    void propertiesChanged(AudioObjectID object,
                           std::span<const AudioObjectPropertyAddress> addresses) override {
        r_.notify(object, addresses);
    }

  private:
    RegistryImpl& r_;
};

void RegistryImpl::ensureBackends() {
    // Every call passes here: after the first, without the lock, so that a
    // listener running inline during a backend change can call back in.
    if (configured_.load(std::memory_order_acquire))
        return;
    std::lock_guard lock(backendsMutex_);
    // Tested again because another thread may have attached the default backend while this one
    // waited for the lock. Relaxed is enough, as the mutex already orders the two.
    if (configured_.load(std::memory_order_relaxed))
        return;
    auto host = std::make_unique<BackendHost>(*this);
    auto backend = makeDefaultBackend();
    // The flag is still false here, so attach() must not call back into the AudioObject* functions
    // on this thread: they would come to this same lock again.
    backend->attach(*host);
    backends_.emplace_back(std::move(backend), std::move(host));
    // Set last, so a thread that takes the unlocked path above sees the backend fully attached.
    configured_.store(true, std::memory_order_release);
}

void RegistryImpl::setBackends(std::vector<std::unique_ptr<Backend>> backends) {
    {
        std::lock_guard lock(backendsMutex_);
        // Set before anything else so that ensureBackends() will not create the default backend,
        // and so that calls made back from detach() or attach() on this thread do not try to take
        // the lock.
        configured_.store(true, std::memory_order_release);
        for (auto& [backend, host] : backends_) {
            // Detach comes first so the backend has stopped before its devices are taken away;
            // withdrawAllOf() then removes whatever it left published.
            backend->detach();
            withdrawAllOf(host.get());
        }
        backends_.clear();
        for (auto& backend : backends) {
            auto host = std::make_unique<BackendHost>(*this);
            backend->attach(*host);
            backends_.emplace_back(std::move(backend), std::move(host));
        }
    }
    // Sent after the lock is released, once for the whole exchange. A temporary host will do
    // because deviceListChanged() uses nothing but the registry reference.
    BackendHost(*this).deviceListChanged();
}

void RegistryImpl::addBackend(std::unique_ptr<Backend> backend) {
    // Brings in the default backend first if none is configured, so the new one is added beside
    // it. setBackends() replaces instead.
    ensureBackends();
    {
        std::lock_guard lock(backendsMutex_);
        auto host = std::make_unique<BackendHost>(*this);
        backend->attach(*host);
        backends_.emplace_back(std::move(backend), std::move(host));
    }
    BackendHost(*this).deviceListChanged();
}

AudioObjectID RegistryImpl::publish(std::shared_ptr<Device> device, const void* owner) {
    if (!device)
        return kAudioObjectUnknown;
    // Asked before mutex_ is taken, so the device's own code does not run under the table lock.
    const size_t streamCount = device->describe().streams.size();
    std::lock_guard lock(mutex_);
    // Publishing the same device twice returns its existing id and leaves the first owner in
    // place.
    for (const auto& e : devices_)
        if (e.device == device)
            return e.device->objectID();
    Entry e{device, {}, owner};
    // The device takes one id and its streams the ones after it: with nextID_ at 2 and two
    // streams, the device is 2, the streams 3 and 4, and the next object gets 5.
    const AudioObjectID id = nextID_++;
    for (size_t i = 0; i < streamCount; ++i) {
        e.streamIDs.push_back(nextID_++);
        streams_[e.streamIDs.back()] = StreamRef{device, i};
    }
    Registry::setObjectID(*device, id);
    devices_.push_back(std::move(e));
    return id;
}

void RegistryImpl::withdraw(const std::shared_ptr<Device>& device) {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(devices_.begin(), devices_.end(),
                           [&](const Entry& e) { return e.device == device; });
    // Withdrawing a device that is not published does nothing, so a repeated call is harmless.
    if (it == devices_.end())
        return;
    for (AudioObjectID s : it->streamIDs)
        streams_.erase(s);
    // Done before the erase, which drops the entry's reference. IOProc records hold their own
    // reference, so a procedure still installed can be stopped and destroyed afterwards, while
    // start() sees the id mismatch and refuses.
    Registry::setObjectID(*it->device, kAudioObjectUnknown);
    devices_.erase(it);
}

void RegistryImpl::withdrawAllOf(const void* owner) {
    std::lock_guard lock(mutex_);
    for (auto it = devices_.begin(); it != devices_.end();) {
        if (it->owner == owner) {
            for (AudioObjectID s : it->streamIDs)
                streams_.erase(s);
            Registry::setObjectID(*it->device, kAudioObjectUnknown);
            // erase() returns the next entry, so the iterator is advanced in just one of the two
            // branches.
            it = devices_.erase(it);
        } else {
            ++it;
        }
    }
}

void RegistryImpl::notify(AudioObjectID object,
                          std::span<const AudioObjectPropertyAddress> addresses) {
    // Matches are copied under the lock and called after it is released, so a block may read
    // properties or change listeners. A listener removed in between can still get this one call.
    // Each match is a separate call with a count of 1: a block registered for two of three changed
    // addresses is called twice.
    std::vector<std::pair<Listener, AudioObjectPropertyAddress>> calls;
    {
        std::lock_guard lock(mutex_);
        for (const auto& l : listeners_)
            if (l.object == object)
                for (const auto& a : addresses)
                    if (sameAddress(l.address, a))
                        calls.emplace_back(l, a);
    }
    for (auto& [l, a] : calls) {
        if (l.queue) {
            // The block and address are captured by value because the queue may run them after
            // this function and the caller's span are gone.
            l.queue->async([block = l.block, a = a] { block(1, &a); });
        } else {
            l.block(1, &a);
        }
    }
}

// Matches devices only; a stream id gives null. The shared pointer keeps the device alive for the
// caller even if it is withdrawn right after.
std::shared_ptr<Device> RegistryImpl::findDevice(AudioObjectID id) {
    std::lock_guard lock(mutex_);
    for (const auto& e : devices_)
        if (e.device->objectID() == id)
            return e.device;
    return nullptr;
}

bool RegistryImpl::knownProc(kp_hal_io_proc* p) {
    std::lock_guard lock(mutex_);
    // Looks the address up without dereferencing it, so a pointer to a destroyed record can be
    // tested.
    return procs_.count(p) != 0;
}
void RegistryImpl::addProc(kp_hal_io_proc* p) {
    std::lock_guard lock(mutex_);
    procs_.insert(p);
}
void RegistryImpl::removeProc(kp_hal_io_proc* p) {
    std::lock_guard lock(mutex_);
    procs_.erase(p);
}

OSStatus RegistryImpl::addListener(Listener l) {
    // notify() calls the block without testing it, so an empty one is refused here.
    if (!l.block)
        return kAudioHardwareIllegalOperationError;
    std::lock_guard lock(mutex_);
    // Duplicates are kept: a block added twice is called twice and needs two removals. The object
    // id is not checked; an id that no notification names simply gets no calls.
    listeners_.push_back(std::move(l));
    return kAudioHardwareNoError;
}

OSStatus RegistryImpl::removeListener(const Listener& l) {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(listeners_.begin(), listeners_.end(), [&](const Listener& x) {
        return x.object == l.object && sameAddress(x.address, l.address) && x.queue == l.queue &&
               x.block == l.block;
    });
    // The queue and block must equal those given when adding, otherwise nothing matches and the
    // call fails.
    if (it == listeners_.end())
        return kAudioHardwareIllegalOperationError;
    listeners_.erase(it);
    return kAudioHardwareNoError;
}

// ---- Property answers ------------------------------------------------------

// Fixed-size value: the whole size or an error.
OSStatus answerFixed(const void* value, UInt32 size, UInt32* ioSize, void* data) {
    // With null `data` this is a size query and only the size is reported. On a short buffer the
    // error leaves *ioSize unchanged.
    if (data) {
        if (*ioSize < size)
            return kAudioHardwareBadPropertySizeError;
        std::memcpy(data, value, size);
    }
    *ioSize = size;
    return kAudioHardwareNoError;
}

// Array: as many whole elements as fit.
template <class T> OSStatus answerArray(const std::vector<T>& values, UInt32* ioSize, void* data) {
    const UInt32 full = UInt32(values.size() * sizeof(T));
    if (!data) {
        *ioSize = full;
        return kAudioHardwareNoError;
    }
    // Rounds down to whole elements and reports what was copied. Three 4-byte ids into a 10-byte
    // buffer give 10 / 4 = 2 elements and a size of 8, with no error.
    const size_t count = std::min<size_t>(values.size(), *ioSize / sizeof(T));
    if (count)
        std::memcpy(data, values.data(), count * sizeof(T));
    *ioSize = UInt32(count * sizeof(T));
    return kAudioHardwareNoError;
}

// Text with its NUL; a short buffer gets what fits.
OSStatus answerText(const std::string& text, UInt32* ioSize, void* data) {
    // The size includes the NUL, so "abc" needs 4 bytes. A 3-byte buffer gets the three letters
    // without a terminator, and the caller must go by the returned size.
    const UInt32 full = UInt32(text.size() + 1);
    if (!data) {
        *ioSize = full;
        return kAudioHardwareNoError;
    }
    const UInt32 n = std::min(*ioSize, full);
    if (n)
        std::memcpy(data, text.c_str(), n);
    *ioSize = n;
    return kAudioHardwareNoError;
}

// The global scope counts as neither direction, so latency, safety offset and stream configuration
// are unknown properties there.
bool directional(AudioObjectPropertyScope scope) {
    return scope == kAudioObjectPropertyScopeInput || scope == kAudioObjectPropertyScopeOutput;
}

OSStatus RegistryImpl::read(AudioObjectID object, const AudioObjectPropertyAddress& a,
                            UInt32* ioSize, void* data) {
    if (a.mElement != kAudioObjectPropertyElementMain)
        return kAudioHardwareUnknownPropertyError;
    // Handled before the lock below because readSystem() takes mutex_ itself.
    if (object == kAudioObjectSystemObject)
        return readSystem(a, ioSize, data);
    std::unique_lock lock(mutex_);
    for (auto& e : devices_) {
        if (e.device->objectID() == object) {
            // The copy holds a reference to the device, so the lock can be dropped: readDevice()
            // calls into the device and takes mutex_ again for the stream list.
            Entry copy = e;
            lock.unlock();
            const OSStatus st = readDevice(copy, a, ioSize, data);
            return st;
        }
    }
    auto s = streams_.find(object);
    if (s == streams_.end())
        return kAudioHardwareBadObjectError;
    // Copied because a withdrawal may erase the map entry as soon as the lock is released.
    StreamRef ref = s->second;
    lock.unlock();
    return readStream(ref, a, ioSize, data);
}

OSStatus RegistryImpl::readSystem(const AudioObjectPropertyAddress& a, UInt32* ioSize, void* data) {
    if (a.mSelector != kAudioHardwarePropertyDevices)
        return kAudioHardwareUnknownPropertyError;
    std::vector<AudioObjectID> ids;
    {
        std::lock_guard lock(mutex_);
        for (const auto& e : devices_)
            ids.push_back(e.device->objectID());
    }
    return answerArray(ids, ioSize, data);
}

OSStatus RegistryImpl::readDevice(Entry& entry, const AudioObjectPropertyAddress& a, UInt32* ioSize,
                                  void* data) {
    OSStatus overridden = kAudioHardwareNoError;
    // The device gets the first word on every selector. The third argument's partner flag tells it
    // whether this is a size query, and when it returns true its status is final.
    if (entry.device->overrideRead(a, data == nullptr, ioSize, data, &overridden))
        return overridden;
    // One snapshot serves the whole answer. Separate size and data calls each take their own, so
    // the values may differ between them.
    const DeviceDescription d = entry.device->describe();
    switch (a.mSelector) {
    case kAudioDevicePropertyDeviceName:
        return answerText(d.name, ioSize, data);
    case kAudioDevicePropertyDeviceUID:
        return answerText(d.uid, ioSize, data);
    case kAudioObjectPropertyManufacturer:
        return answerText(d.manufacturer, ioSize, data);
    case kAudioDevicePropertyClockDevice:
        // A device that names no clock device is reported as its own clock.
        return answerText(d.clockDeviceUID.empty() ? d.uid : d.clockDeviceUID, ioSize, data);
    case kAudioDevicePropertyNominalSampleRate:
        return answerFixed(&d.nominalRate, sizeof d.nominalRate, ioSize, data);
    case kAudioDevicePropertyBufferFrameSize:
        return answerFixed(&d.bufferFrames, sizeof d.bufferFrames, ioSize, data);
    case kAudioDevicePropertyLatency:
    case kAudioDevicePropertySafetyOffset: {
        if (!directional(a.mScope))
            return kAudioHardwareUnknownPropertyError;
        const bool in = a.mScope == kAudioObjectPropertyScopeInput;
        const UInt32 v = a.mSelector == kAudioDevicePropertyLatency
                             ? (in ? d.inputLatency : d.outputLatency)
                             : (in ? d.inputSafetyOffset : d.outputSafetyOffset);
        return answerFixed(&v, sizeof v, ioSize, data);
    }
    case kAudioDevicePropertyStreamConfiguration: {
        if (!directional(a.mScope))
            return kAudioHardwareUnknownPropertyError;
        // One entry per stream of the requested direction, in description order. Input streams of
        // 2 and 1 channels yield two buffers with channel counts 2 and 1.
        std::vector<UInt32> channels;
        for (const auto& s : d.streams)
            if (s.scope == a.mScope)
                channels.push_back(s.channels);
        // AudioBufferList ends in a variable-length array, so its size depends on the number of
        // buffers.
        const UInt32 size = kp_buffer_list_size(UInt32(channels.size()));
        if (!data) {
            *ioSize = size;
            return kAudioHardwareNoError;
        }
        // Unlike the plain arrays, the list is not cut short: its buffer count has to match its
        // contents.
        if (*ioSize < size)
            return kAudioHardwareBadPropertySizeError;
        auto* list = static_cast<AudioBufferList*>(data);
        list->mNumberBuffers = UInt32(channels.size());
        // Only the layout is described, so each buffer has a byte size of 0 and a null data
        // pointer.
        for (size_t i = 0; i < channels.size(); ++i)
            list->mBuffers[i] = AudioBuffer{channels[i], 0, nullptr};
        *ioSize = size;
        return kAudioHardwareNoError;
    }
    case kAudioDevicePropertyStreams: {
        std::vector<AudioObjectID> ids;
        {
            std::lock_guard lock(mutex_);
            // Looked up again because `entry` is a copy made before the lock was dropped: the
            // device may have been withdrawn since, and new ids have to go into the table's own
            // entry.
            auto it = std::find_if(devices_.begin(), devices_.end(),
                                   [&](const Entry& e) { return e.device == entry.device; });
            if (it == devices_.end())
                return kAudioHardwareBadObjectError;
            // Streams that appeared after publishing get their ids here, on the first read that
            // sees them. With 2 ids and 3 streams, one id is added for index 2. The list does not
            // shrink, so existing streams keep their ids.
            while (it->streamIDs.size() < d.streams.size()) {
                it->streamIDs.push_back(nextID_++);
                streams_[it->streamIDs.back()] = StreamRef{entry.device, it->streamIDs.size() - 1};
            }
            // The global scope lists the input streams first, then the outputs.
            for (AudioObjectPropertyScope scope :
                 {kAudioObjectPropertyScopeInput, kAudioObjectPropertyScopeOutput})
                if (a.mScope == kAudioObjectPropertyScopeGlobal || a.mScope == scope)
                    for (size_t i = 0; i < d.streams.size(); ++i)
                        if (d.streams[i].scope == scope)
                            ids.push_back(it->streamIDs[i]);
        }
        return answerArray(ids, ioSize, data);
    }
    default:
        return kAudioHardwareUnknownPropertyError;
    }
}

OSStatus RegistryImpl::readStream(const StreamRef& ref, const AudioObjectPropertyAddress& a,
                                  UInt32* ioSize, void* data) {
    auto device = ref.device.lock();
    if (!device)
        return kAudioHardwareBadObjectError;
    if (a.mSelector != kAudioStreamPropertyPhysicalFormat)
        return kAudioHardwareUnknownPropertyError;
    const DeviceDescription d = device->describe();
    // The description may have fewer streams than when the id was given out; such an id is then a
    // bad object.
    if (ref.index >= d.streams.size())
        return kAudioHardwareBadObjectError;
    const AudioStreamBasicDescription f = d.streams[ref.index].physicalFormat;
    return answerFixed(&f, sizeof f, ioSize, data);
}

OSStatus RegistryImpl::getSize(AudioObjectID object, const AudioObjectPropertyAddress& a,
                               UInt32* out) {
    // Null data makes read() a size query. The caller's variable is written only on success.
    UInt32 size = 0;
    const OSStatus st = read(object, a, &size, nullptr);
    if (st == kAudioHardwareNoError)
        *out = size;
    return st;
}

OSStatus RegistryImpl::getData(AudioObjectID object, const AudioObjectPropertyAddress& a,
                               UInt32* ioSize, void* out) {
    return read(object, a, ioSize, out);
}

OSStatus RegistryImpl::setData(AudioObjectID object, const AudioObjectPropertyAddress& a,
                               UInt32 size, const void* data) {
    if (a.mElement != kAudioObjectPropertyElementMain)
        return kAudioHardwareUnknownPropertyError;
    // Only devices have settable properties here, so a stream id ends as a bad object and the
    // system object as an unknown property.
    auto device = findDevice(object);
    if (!device)
        return object == kAudioObjectSystemObject ? kAudioHardwareUnknownPropertyError
                                                  : kAudioHardwareBadObjectError;
    switch (a.mSelector) {
    case kAudioDevicePropertyNominalSampleRate: {
        // A write needs the exact size, whereas a read accepts a larger buffer.
        if (size != sizeof(Float64))
            return kAudioHardwareBadPropertySizeError;
        Float64 rate;
        // Copied bytewise because the caller's pointer need not be aligned for the type.
        std::memcpy(&rate, data, sizeof rate);
        // The device decides whether the value is accepted. The registry sends no notification for
        // a set; that comes from the backend through propertiesChanged().
        return device->setNominalSampleRate(rate);
    }
    case kAudioDevicePropertyBufferFrameSize: {
        if (size != sizeof(UInt32))
            return kAudioHardwareBadPropertySizeError;
        UInt32 frames;
        std::memcpy(&frames, data, sizeof frames);
        return device->setBufferFrameSize(frames);
    }
    default:
        return kAudioHardwareUnknownPropertyError;
    }
}

} // namespace

void setBackends(std::vector<std::unique_ptr<Backend>> backends) {
    // Goes to the instance directly rather than through ensureBackends(), so the default backend
    // is not created just to be replaced.
    RegistryImpl::instance().setBackends(std::move(backends));
}

void addBackend(std::unique_ptr<Backend> backend) {
    RegistryImpl::instance().addBackend(std::move(backend));
}

} // namespace kp::hal

// ---- The calls -------------------------------------------------------------

using kp::hal::RegistryImpl;

namespace {
// Entry point for calls that may be the first in the process: it attaches the default backend if
// nothing is configured yet.
RegistryImpl& registry() {
    RegistryImpl& r = RegistryImpl::instance();
    r.ensureBackends();
    return r;
}
} // namespace

OSStatus AudioObjectGetPropertyDataSize(AudioObjectID object,
                                        const AudioObjectPropertyAddress* address, UInt32,
                                        const void*, UInt32* outDataSize) {
    if (!address || !outDataSize)
        return kAudioHardwareIllegalOperationError;
    return registry().getSize(object, *address, outDataSize);
}

OSStatus AudioObjectGetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                    UInt32, const void*, UInt32* ioDataSize, void* outData) {
    // A null outData is refused here because read() would take it for a size query.
    if (!address || !ioDataSize || !outData)
        return kAudioHardwareIllegalOperationError;
    return registry().getData(object, *address, ioDataSize, outData);
}

OSStatus AudioObjectSetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                    UInt32, const void*, UInt32 dataSize, const void* data) {
    if (!address || !data)
        return kAudioHardwareIllegalOperationError;
    return registry().setData(object, *address, dataSize, data);
}

OSStatus AudioObjectAddPropertyListenerBlock(AudioObjectID object,
                                             const AudioObjectPropertyAddress* address,
                                             dispatch_queue_t queue,
                                             AudioObjectPropertyListenerBlock listener) {
    if (!address)
        return kAudioHardwareIllegalOperationError;
    return registry().addListener({object, *address, queue, std::move(listener)});
}

OSStatus AudioObjectRemovePropertyListenerBlock(AudioObjectID object,
                                                const AudioObjectPropertyAddress* address,
                                                dispatch_queue_t queue,
                                                AudioObjectPropertyListenerBlock listener) {
    if (!address)
        return kAudioHardwareIllegalOperationError;
    return registry().removeListener({object, *address, queue, std::move(listener)});
}

namespace kp::hal {

// The life of an IOProc: create() installs it idle, start() and stop() switch it, destroy() frees
// it. Changes to a device's records are made under its `control` lock, which is also held across
// startIO() and stopIO(), so those must not call start or stop for the same device on the same
// thread.
class IOProcs {
  public:
    static OSStatus create(AudioObjectID deviceID, AudioDeviceIOProc proc, void* clientData,
                           AudioDeviceIOProcID* outID) {
        if (!proc || !outID)
            return kAudioHardwareIllegalOperationError;
        auto device = registry().findDevice(deviceID);
        if (!device)
            return kAudioHardwareBadDeviceError;
        detail::DeviceIO& io = Registry::io(*device);
        std::lock_guard lock(io.control);
        // Searched under `control`, so two threads creating at once cannot pick the same slot.
        auto free = std::find_if(io.slots.begin(), io.slots.end(),
                                 [](auto& s) { return s.load() == nullptr; });
        if (free == io.slots.end())
            return kAudioHardwareIllegalOperationError;
        auto record = std::make_unique<kp_hal_io_proc>();
        record->proc = proc;
        record->clientData = clientData;
        record->deviceID = deviceID;
        record->device = device;
        kp_hal_io_proc* p = record.get();
        io.procs.push_back(std::move(record));
        registry().addProc(p);
        // The record is filled in, owned and registered before the slot store makes it visible to
        // the cycle. Being not yet started, it is skipped until start().
        free->store(p, std::memory_order_seq_cst);
        *outID = p;
        return kAudioHardwareNoError;
    }

    static kp_hal_io_proc* checked(AudioObjectID deviceID, AudioDeviceIOProcID id) {
        // The order of the tests matters: knownProc() must confirm the record before deviceID is
        // read through the pointer.
        if (!id || !RegistryImpl::instance().knownProc(id) || id->deviceID != deviceID)
            return nullptr;
        return id;
    }

    static OSStatus start(AudioObjectID deviceID, AudioDeviceIOProcID id) {
        kp_hal_io_proc* p = checked(deviceID, id);
        if (!p)
            return kAudioHardwareBadDeviceError;
        Device& device = *p->device;
        detail::DeviceIO& io = Registry::io(device);
        std::lock_guard lock(io.control);
        // Starting twice counts once, so a single stop undoes it.
        if (p->started.load())
            return kAudioHardwareNoError;
        if (device.objectID() != deviceID)
            return kAudioHardwareBadDeviceError; // withdrawn
        // The first started procedure starts the hardware side. If startIO() fails, neither the
        // count nor the flag has changed, so the caller may try again.
        if (io.startedCount == 0) {
            const OSStatus st = device.startIO();
            if (st != kAudioHardwareNoError)
                return st;
        }
        ++io.startedCount;
        // Set after startIO(), so cycles that are already running by then skip this procedure
        // until the flag is up.
        p->started.store(true, std::memory_order_seq_cst);
        return kAudioHardwareNoError;
    }

    // When this returns, the procedure is not running and will not be called until started again.
    // A stop from inside the device's own cycle returns at once, with that cycle still in
    // progress.
    static OSStatus stop(AudioObjectID deviceID, AudioDeviceIOProcID id) {
        kp_hal_io_proc* p = checked(deviceID, id);
        if (!p)
            return kAudioHardwareBadDeviceError;
        stopRecord(p);
        return kAudioHardwareNoError;
    }

    static void stopRecord(kp_hal_io_proc* p) {
        Device& device = *p->device;
        detail::DeviceIO& io = Registry::io(device);
        std::lock_guard lock(io.control);
        // Stopping an idle procedure changes nothing, which lets destroy() call this whatever the
        // state.
        if (!p->started.load())
            return;
        p->started.store(false, std::memory_order_seq_cst);
        // The device stops with its last procedure: with two started, the first stop brings the
        // count to 1 and leaves it running, the second brings it to 0.
        if (--io.startedCount == 0)
            device.stopIO();
        waitOutCycle(&device, io);
    }

    static OSStatus destroy(AudioObjectID deviceID, AudioDeviceIOProcID id) {
        kp_hal_io_proc* p = checked(deviceID, id);
        if (!p)
            return kAudioHardwareBadDeviceError;
        // Called before `control` is taken below, as it locks that mutex itself.
        stopRecord(p);
        // Erasing the record drops its reference to the device, which may be the last one if the
        // device was withdrawn. This one keeps the DeviceIO and its mutex alive until the lock,
        // declared later and so destroyed first, has been released.
        std::shared_ptr<Device> keep = p->device;
        detail::DeviceIO& io = Registry::io(*keep);
        std::lock_guard lock(io.control);
        for (auto& slot : io.slots)
            if (slot.load() == p)
                slot.store(nullptr, std::memory_order_seq_cst);
        // A cycle that loaded the record before it left its slot may still be
        // reading its started flag.
        waitOutCycle(keep.get(), io);
        // Taken out of the known set before the record is freed, so checked() rejects the id from
        // here on and a second destroy returns an error.
        RegistryImpl::instance().removeProc(p);
        std::erase_if(io.procs, [&](const auto& r) { return r.get() == p; });
        return kAudioHardwareNoError;
    }
};

} // namespace kp::hal

OSStatus AudioDeviceCreateIOProcID(AudioObjectID device, AudioDeviceIOProc proc, void* clientData,
                                   AudioDeviceIOProcID* outID) {
    registry();
    return kp::hal::IOProcs::create(device, proc, clientData, outID);
}

OSStatus AudioDeviceDestroyIOProcID(AudioObjectID device, AudioDeviceIOProcID id) {
    // No backend needs attaching here or in start and stop: a valid id can only come from an
    // earlier create, and any other fails in checked().
    return kp::hal::IOProcs::destroy(device, id);
}

OSStatus AudioDeviceStart(AudioObjectID device, AudioDeviceIOProcID id) {
    return kp::hal::IOProcs::start(device, id);
}

OSStatus AudioDeviceStop(AudioObjectID device, AudioDeviceIOProcID id) {
    return kp::hal::IOProcs::stop(device, id);
}
