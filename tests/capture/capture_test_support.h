#pragma once
// Shared set-up of the capture tests: one QCoreApplication for the process,
// private folders for the log and the defaults, and a way to run the main
// queue until something has happened.

#include <QCoreApplication>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

// Runs the event loop until `done` answers true or `seconds` have passed;
// answers `done()`.
bool pumpUntil(const std::function<bool()>& done, double seconds = 10.0);
// Runs the event loop for about `seconds`.
void pumpFor(double seconds);
// The log lines written since the test began.
QString recentLog();

class CaptureTestBase : public ::testing::Test {
  protected:
    void SetUp() override;
    QString logMark_;
};
