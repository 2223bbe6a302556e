#include "kp_apptap_provider.h"
#include "kp_pipewire_provider.h"
#include "kp_screencapture.h"

#include <mutex>

namespace sc {

namespace {

std::mutex& providerMutex() {
    static std::mutex m;
    return m;
}

std::shared_ptr<CaptureProvider>& installed() {
    static std::shared_ptr<CaptureProvider> p;
    return p;
}

// Where a PipeWire daemon answers, every program that plays through it can
// be captured; without one, the programs that carry an application tap.
std::shared_ptr<CaptureProvider> chooseProvider() {
    auto pipeWire = std::make_shared<PipeWireCaptureProvider>();
    if (pipeWire->connected()) {
        return pipeWire;
    }
    return std::make_shared<AppTapProvider>();
}

} // namespace

std::shared_ptr<CaptureProvider> sharedProvider() {
    std::lock_guard lock(providerMutex());
    if (!installed()) {
        installed() = chooseProvider();
    }
    return installed();
}

void installProvider(std::shared_ptr<CaptureProvider> provider) {
    std::lock_guard lock(providerMutex());
    installed() = std::move(provider);
}

} // namespace sc
