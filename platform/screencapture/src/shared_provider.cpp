#include "kp_apptap_provider.h"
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

} // namespace

std::shared_ptr<CaptureProvider> sharedProvider() {
    std::lock_guard lock(providerMutex());
    if (!installed()) {
        installed() = std::make_shared<AppTapProvider>();
    }
    return installed();
}

void installProvider(std::shared_ptr<CaptureProvider> provider) {
    std::lock_guard lock(providerMutex());
    installed() = std::move(provider);
}

} // namespace sc
