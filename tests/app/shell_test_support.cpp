#include "shell_test_support.h"

#include <QInputDevice>

#include <gtest/gtest.h>

namespace {

AlertResponse nextResponse(std::deque<AlertResponse>& responses) {
    if (responses.empty()) {
        return -1;
    }
    const AlertResponse response = responses.front();
    responses.pop_front();
    return response;
}

} // namespace

RecordingPresenters::RecordingPresenters() {
    ShellPresenters& p = shellPresenters();
    p.runModalAlert = [this](const ShellAlert& alert) {
        alerts.push_back({false, alert});
        return nextResponse(responses);
    };
    p.beginAlertSheet = [this](QWidget*, const ShellAlert& alert,
                               std::function<void(AlertResponse)> completion) {
        alerts.push_back({true, alert});
        completion(nextResponse(responses));
    };
    p.beginSavePanel = [this](QWidget*, const QString& folder, const QString& fileName,
                              std::function<void(const QString&)> completion) {
        savePanels.push_back({folder, fileName});
        completion(savePath);
    };
    p.openURL = [this](const QUrl& url) { openedURLs.push_back(url); };
}

RecordingPresenters::~RecordingPresenters() {
    resetShellPresenters();
}

namespace {

// A shown window under the (offscreen) cursor makes Qt create its primary
// pointing device as a child of the application. The test application is a
// function-local static, destroyed at exit after Qt's own list of devices,
// and deleting the device then would touch the destroyed list; so the
// devices go while everything still exists.
class DeleteInputDevicesAtEnd : public ::testing::Environment {
  public:
    void TearDown() override {
        const QList<const QInputDevice*> devices = QInputDevice::devices();
        for (const QInputDevice* device : devices) {
            if (device->parent() != nullptr) {
                delete const_cast<QInputDevice*>(device);
            }
        }
    }
};

[[maybe_unused]] ::testing::Environment* const g_deleteInputDevices =
    ::testing::AddGlobalTestEnvironment(new DeleteInputDevicesAtEnd);

} // namespace
