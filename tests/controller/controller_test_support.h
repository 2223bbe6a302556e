#pragma once
// Shared set-up of the controller tests: one QCoreApplication with private
// folders, manual simulated devices, a controller over private defaults,
// and helpers that run cycles and find endpoints.

#include "EngineController.h"
#include "QtTestSupport.h"
#include "kp_hal_sim.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

kp::hal::SimDeviceConfig simDevice(const std::string& uid, const std::string& name, uint32_t inputs,
                                   uint32_t outputs, double rate = 48000, uint32_t buffer = 512);

// One output cycle of `frames` frames on a device with `channels` output
// channels, through the caller's buffers; returns the interleaved samples.
std::vector<float> runOutputCycle(kp::hal::SimulatedBackend& backend, const std::string& uid,
                                  uint32_t channels, uint32_t frames = 512);

class ControllerTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Installs these devices (manual mode) as the only backend.
    void install(std::vector<kp::hal::SimDeviceConfig> devices);
    // A controller over the test's defaults; `configure` may write defaults first.
    std::shared_ptr<EngineController> makeController();

    int sourceDevice(const std::string& raw) const;
    int sinkDevice(const std::string& raw) const;
    int sourceEndpoint(int device, int channel = -1) const;
    int sinkEndpoint(int device, int channel = -1) const;
    // Enables the generator and returns its endpoint.
    int enableGenerator();

    QTemporaryDir dir_;
    std::shared_ptr<UserDefaults> defaults_;
    kp::hal::SimulatedBackend* backend_ = nullptr;
    std::shared_ptr<EngineController> ctl_;
    QString logMark_;
};
