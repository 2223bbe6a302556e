#pragma once
// Shared set-up of the capture tests: one QCoreApplication for the process,
// private folders for the log and the defaults, and a way to run the main
// queue until something has happened.

#include "QtTestSupport.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

class CaptureTestBase : public ::testing::Test {
  protected:
    void SetUp() override;
    QString logMark_;
};
