// Zorvane Kelpaminter: the application's entry point.
#include "AppDelegate.h"
#include "AudioHostDevices.h"

#include <QApplication>
#include <QTimer>

int main(int argc, char* argv[]) {
    QApplication application(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Zorvane"));
    QApplication::setApplicationName(QStringLiteral("Zorvane Kelpaminter"));
    AppDelegate delegate(QApplication::arguments());
    delegate.installDeviceBackends = [] { InstallAudioHostDevices(); };
    InstallTerminationSignalHandlers([&delegate] { delegate.terminate(); });
    delegate.applicationWillFinishLaunching();
    QTimer::singleShot(0, &delegate, [&delegate] { delegate.applicationDidFinishLaunching(); });
    return application.exec();
}
