#pragma once
// What the application-shell tests share: presenters that record every
// alert, sheet, save panel and opened address and answer them from a script.

#include "ShellPresenters.h"

#include <QString>
#include <QUrl>

#include <deque>
#include <functional>
#include <vector>

struct RecordedAlert {
    bool sheet = false;
    ShellAlert alert;
};

struct RecordedSavePanel {
    QString folder;
    QString fileName;
};

class RecordingPresenters {
  public:
    RecordingPresenters();
    ~RecordingPresenters();

    std::vector<RecordedAlert> alerts;
    std::vector<RecordedSavePanel> savePanels;
    std::vector<QUrl> openedURLs;
    // Responses for the next alerts, in order; -1 once empty.
    std::deque<AlertResponse> responses;
    // The path each save panel answers (empty: cancel).
    QString savePath;
};
