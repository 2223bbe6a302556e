#include "DriverManager.h"

#include "KPLog.h"

#include <FileManager.h>
#include <FoundationPaths.h>
#include <MainBundle.h>
#include <SystemLog.h>

#include <QDir>
#include <QFileInfo>
#include <QProcess>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

namespace {

constexpr char kBundleName[] = "ZorvaneKelpaminter.driver";

// The real system: the helper through pkexec when rights are needed, and the
// audio host asked to restart over its own socket.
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

    bool restartAudioHost() override { return DriverManager::restartAudioHost(); }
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

// How long the audio host may take to answer a restart request.
constexpr int kHostAnswerMilliseconds = 5000;

// Sends one request line on a connected socket and reads the answer line.
std::optional<QByteArray> askHost(int fd, const QByteArray& request) {
    for (qsizetype sent = 0; sent < request.size();) {
        const ssize_t n =
            ::send(fd, request.constData() + sent, size_t(request.size() - sent), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return std::nullopt;
        }
        sent += n;
    }
    QByteArray answer;
    while (!answer.contains('\n')) {
        if (answer.size() > 4096) {
            return std::nullopt; // no answer line of ours is that long
        }
        pollfd readable{fd, POLLIN, 0};
        const int ready = poll(&readable, 1, kHostAnswerMilliseconds);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return std::nullopt; // no answer in time
        }
        char buffer[256];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return std::nullopt;
        }
        answer.append(buffer, n);
    }
    return answer.left(answer.indexOf('\n'));
}

const char* resultText(bool ok) {
    return ok ? "成功" : "失败";
}

} // namespace

QString DriverManager::bundleName() {
    return QString::fromLatin1(kBundleName);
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

QString DriverManager::audioHostSocketPath() {
    const QString runtime = FoundationPaths::runtimeDirectory();
    return runtime.isEmpty() ? QString() : runtime + QStringLiteral("/zorvane-audiohost.sock");
}

bool DriverManager::restartAudioHost() {
    const QByteArray path = QFile::encodeName(audioHostSocketPath());
    if (path.isEmpty()) {
        return true; // no runtime folder: no audio host runs for this user
    }
    sockaddr_un address{};
    if (size_t(path.size()) >= sizeof address.sun_path) {
        return false;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int code = errno;
        close(fd);
        // No host listening: the next one loads the plug-ins folder as it starts.
        return code == ENOENT || code == ECONNREFUSED;
    }
    const std::optional<QByteArray> answer = askHost(fd, QByteArrayLiteral("RELOAD\n"));
    close(fd);
    return answer && (*answer == "OK" || answer->startsWith("OK "));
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
