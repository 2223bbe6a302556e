/*
 * Puts a controller on top of simulated audio devices, so that a test decides when devices appear
 * and when audio cycles run. A test describes its devices, installs them as the process-wide
 * backend list, creates the controller and starts it itself; cycles are then driven by hand
 * through the backend. The lookups turn names into the indices that the controller's calls take.
 * Devices must be installed before the controller starts, and the fixture's set-up must have made
 * the defaults before a controller is created. The tear-down undoes this in reverse.
 */
#include "controller_test_support.h"

#include "MicrophoneAuthorization.h"
#include "UserDefaults.h"
#include "kp_hal_backend.h"

kp::hal::SimDeviceConfig simDevice(const std::string& uid, const std::string& name, uint32_t inputs,
                                   uint32_t outputs, double rate, uint32_t buffer) {
    using namespace kp::hal;
    SimDeviceConfig c;
    c.description.uid = uid;
    c.description.name = name;
    c.description.nominalRate = rate;
    c.description.bufferFrames = buffer;
    if (inputs > 0) {
        c.description.streams.push_back(
            {kAudioObjectPropertyScopeInput, inputs, makePhysicalFormat(rate, inputs, 32, true)});
    }
    if (outputs > 0) {
        c.description.streams.push_back({kAudioObjectPropertyScopeOutput, outputs,
                                         makePhysicalFormat(rate, outputs, 32, true)});
    }
    return c;
}

std::vector<float> runOutputCycle(kp::hal::SimulatedBackend& backend, const std::string& uid,
                                  uint32_t channels, uint32_t frames) {
    // The buffer starts silent, so samples the backend does not write read as 0. Two channels of
    // 512 frames make 1024 floats, a byte size of 4096.
    std::vector<float> samples(size_t(channels) * frames, 0.f);
    AudioBufferList out{};
    out.mNumberBuffers = 1;
    out.mBuffers[0] = {channels, UInt32(samples.size() * sizeof(float)), samples.data()};
    backend.runCycle(uid, nullptr, &out);
    return samples;
}

void ControllerTest::SetUp() {
    testApplication();
    markLog();
    ASSERT_TRUE(dir_.isValid());
    defaults_ = std::make_shared<UserDefaults>(dir_.filePath(QStringLiteral("defaults.json")));
}

void ControllerTest::TearDown() {
    // The controller goes while its backend is still installed; the backend list is emptied last.
    if (ctl_) {
        ctl_->stop();
        ctl_.reset();
    }
    pumpFor(0.05); // let queued listener calls find no controller
    std::vector<std::unique_ptr<kp::hal::Backend>> none;
    kp::hal::setBackends(std::move(none));
}

void ControllerTest::install(std::vector<kp::hal::SimDeviceConfig> devices) {
    kp::hal::SimulatedBackend::Options o;
    o.manual = true;
    o.watchFile = false;
    o.devices = std::move(devices);
    auto backend = std::make_unique<kp::hal::SimulatedBackend>(std::move(o));
    // The list takes ownership, so the raw pointer is kept before the move. It is usable only
    // while this backend stays installed.
    backend_ = backend.get();
    std::vector<std::unique_ptr<kp::hal::Backend>> list;
    list.push_back(std::move(backend));
    kp::hal::setBackends(std::move(list));
}

std::shared_ptr<EngineController> ControllerTest::makeController() {
    EngineControllerDependencies deps;
    deps.defaults = defaults_;
    deps.microphone = std::make_shared<FakeMicrophoneAuthorization>();
    deps.createAppCapture = false;
    ctl_ = EngineController::create(deps);
    return ctl_;
}

int ControllerTest::sourceDevice(const std::string& raw) const {
    for (int i = 0; i < ctl_->sourceDeviceCount(); ++i) {
        if (ctl_->sourceRawName(i).toStdString() == raw) {
            return i;
        }
    }
    return -1;
}

int ControllerTest::sinkDevice(const std::string& raw) const {
    for (int i = 0; i < ctl_->sinkDeviceCount(); ++i) {
        if (ctl_->sinkRawName(i).toStdString() == raw) {
            return i;
        }
    }
    return -1;
}

// A channel of -1 is compared like any other value: it finds the endpoint that stands for the
// whole device, not the first channel. The result is -1 when nothing matches.
int ControllerTest::sourceEndpoint(int device, int channel) const {
    for (int e = 0; e < ctl_->sourceEndpointCount(); ++e) {
        if (ctl_->sourceDeviceIndexForEndpoint(e) == device &&
            ctl_->sourceChannelForEndpoint(e) == channel) {
            return e;
        }
    }
    return -1;
}

int ControllerTest::sinkEndpoint(int device, int channel) const {
    for (int e = 0; e < ctl_->sinkEndpointCount(); ++e) {
        if (ctl_->sinkDeviceIndexForEndpoint(e) == device &&
            ctl_->sinkChannelForEndpoint(e) == channel) {
            return e;
        }
    }
    return -1;
}

int ControllerTest::enableGenerator() {
    ctl_->setGeneratorEnabled(true);
    return sourceEndpoint(ctl_->generatorSourceDeviceIndex(), -1);
}
