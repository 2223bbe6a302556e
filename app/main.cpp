// Zorvane Kelpaminter: the application's entry point.
#include "AppDelegate.h"
#include "AudioHostDevices.h"

#include <QApplication>
#include <QTimer>

#ifdef KP_HAVE_PIPEWIRE
#include "kp_hal_pipewire.h"
#endif

int main(int argc, char* argv[]) {
    QApplication application(argc, argv);
#ifdef KP_HAVE_PIPEWIRE
    // The machine's devices: PipeWire's when a daemon answers, else the
    // simulated ones (which KP_HAL_SIM_CONFIG also chooses explicitly).
    {
        std::vector<std::unique_ptr<kp::hal::Backend>> machine;
        machine.push_back(kp::hal::makeMachineBackend());
        kp::hal::setBackends(std::move(machine));
    }
#endif
    QApplication::setOrganizationName(QStringLiteral("Zorvane"));
    QApplication::setApplicationName(QStringLiteral("Zorvane Kelpaminter"));
    AppDelegate delegate(QApplication::arguments());
    delegate.installDeviceBackends = [] { InstallAudioHostDevices(); };
    InstallTerminationSignalHandlers([&delegate] { delegate.terminate(); });
    delegate.applicationWillFinishLaunching();
    QTimer::singleShot(0, &delegate, [&delegate] { delegate.applicationDidFinishLaunching(); });
    return application.exec();
}
