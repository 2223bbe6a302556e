#include "DriverManager.h"

#include "KPLog.h"

#include <FileManager.h>
#include <FoundationPaths.h>
#include <MainBundle.h>
#include <SystemLog.h>

#include <QDir>
#include <QFileInfo>
#include <QProcess>

#include <unistd.h>

#include <mutex>

namespace {

// The real system: the helper through pkexec when rights are needed, and the
// audio host restarted through the user's service manager.
class ProcessDriverInstallerSystem final : public DriverInstallerSystem {
  public:
    bool runHelper(const QStringList& arguments, bool elevated) override {
        QProcess process;
        if (elevated) {
            process.setProgram(QStringLiteral("pkexec"));
            process.setArguments(QStringList{DriverManager::helperPath()} + arguments);
        } else {
            process.setProgram(DriverManager::helperPath());
            process.setArguments(arguments);
        }
        process.setProcessChannelMode(QProcess::ForwardedChannels);
        process.start();
        if (!process.waitForStarted(-1) || !process.waitForFinished(-1)) {
            return false;
        }
        return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    }

    bool restartAudioHost() override {
        QProcess process;
        process.setProgram(QStringLiteral("systemctl"));
        process.setArguments({QStringLiteral("--user"), QStringLiteral("try-restart"),
                              QStringLiteral("zorvane-audiohost.service")});
        process.start();
        if (!process.waitForStarted(-1)) {
            return true; // no service manager: no audio host service to restart
        }
        process.waitForFinished(-1);
        return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    }
};

std::mutex g_systemMutex;
std::shared_ptr<DriverInstallerSystem> g_testSystem;

std::shared_ptr<DriverInstallerSystem> currentSystem() {
    std::lock_guard lock(g_systemMutex);
    if (g_testSystem) {
        return g_testSystem;
    }
    static const auto real = std::make_shared<ProcessDriverInstallerSystem>();
    return real;
}

// Whether the user can change the plug-ins folder without rights: the folder
// itself, or while it is missing the nearest parent that exists.
bool userCanWrite(const QString& folder) {
    QString path = QDir::cleanPath(folder);
    while (!path.isEmpty()) {
        if (FileManager::itemExists(path)) {
            return FileManager::isDirectory(path) &&
                   access(QFile::encodeName(path).constData(), W_OK | X_OK) == 0;
        }
        const QString parent = QFileInfo(path).path();
        if (parent == path) {
            break;
        }
        path = parent;
    }
    return false;
}

const char* resultText(bool ok) {
    return ok ? "成功" : "失败";
}

} // namespace

QString DriverManager::bundleName() {
    return QStringLiteral("ZorvaneKelpaminter.driver");
}

QString DriverManager::installDirectory() {
    return FoundationPaths::halPluginDirectory();
}

QString DriverManager::installedBundlePath() {
    return installDirectory() + u'/' + bundleName();
}

bool DriverManager::isInstalled() {
    return FileManager::itemExists(installedBundlePath());
}

QString DriverManager::driverBundlePath() {
    return MainBundle::resourcePath() + u'/' + bundleName();
}

QString DriverManager::helperPath() {
    return FoundationPaths::executableDirectory() + QStringLiteral("/kp-driver-helper");
}

bool DriverManager::runPrivileged(const QStringList& arguments) {
    const bool elevated = !userCanWrite(installDirectory());
    return currentSystem()->runHelper(arguments, elevated);
}

bool DriverManager::install() {
    const QString carried = driverBundlePath();
    if (!FileManager::fileExists(carried)) {
        SystemLog::log("[DriverManager] 找不到驱动 bundle: %@", carried);
        return false;
    }
    const bool ok = runPrivileged({QStringLiteral("install"), carried, installDirectory()}) &&
                    currentSystem()->restartAudioHost();
    KPLog("驱动安装：%@", resultText(ok));
    return ok;
}

bool DriverManager::uninstall() {
    const bool ok = runPrivileged({QStringLiteral("uninstall"), installDirectory()}) &&
                    currentSystem()->restartAudioHost();
    KPLog("驱动卸载：%@", resultText(ok));
    return ok;
}

void DriverManager::setSystemForTesting(std::shared_ptr<DriverInstallerSystem> system) {
    std::lock_guard lock(g_systemMutex);
    g_testSystem = std::move(system);
}
