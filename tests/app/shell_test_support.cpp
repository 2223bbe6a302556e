/*
 * Points the shell's presenter callbacks at lambdas that record the request in the
 * RecordingPresenters object and answer it at once from its scripted fields.
 */
#include "shell_test_support.h"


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
        // Completion runs before this callback returns, so the answer takes effect without an
        // event loop.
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
    // The callbacks capture this object, so they have to be replaced before its members are
    // destroyed.
    resetShellPresenters();
}

