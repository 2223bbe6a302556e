/*
 * Installs and removes the audio driver bundle by running a separate helper program, then asks the
 * audio host to reload over a local socket. install and uninstall build the helper's arguments and
 * pass them to changeAndRestart, which has runPrivileged decide whether pkexec is needed and
 * restarts the host only if the helper succeeded. Both steps go through currentSystem, so a test
 * can replace them without touching the real folder or host. The calls are synchronous: the caller
 * waits for the helper, including any authorisation prompt, and then for the host's answer.
 */
#include "DriverManager.h"

#include "KPLog.h"

#include <FileManager.h>
#include <FoundationPaths.h>
#include <MainBundle.h>
#include <SystemLog.h>

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>

namespace {

constexpr char kBundleName[] = "ZorvaneKelpaminter.driver";

// The real system: the helper through pkexec when rights are needed, and the
// audio host asked to restart over its own socket.
class ProcessDriverInstallerSystem final : public DriverInstallerSystem {
  public:
    DriverChangeResult runHelper(const QStringList& arguments, bool elevated) override {
        return DriverManager::runHelperProcess(arguments, elevated);
    }

    bool restartAudioHost() override { return DriverManager::restartAudioHost(); }
};

constexpr char kHelperName[] = "kp-driver-helper";
// pkexec's own exit statuses: the user was not authorised (or dismissed the
// prompt), or the authentication could not be obtained.
constexpr int kPkexecNotAuthorized = 126;
constexpr int kPkexecAuthenticationFailed = 127;
// How much of the helper's error output a message shows.
constexpr qsizetype kHelperErrorChars = 400;

// The isFile test is needed because a directory normally has its execute bit set and would
// otherwise pass.
bool isExecutableFile(const QString& path) {
    const QFileInfo info(path);
    return info.isFile() && info.isExecutable();
}

DriverChangeResult failure(DriverChangeResult::Outcome outcome, const QString& detail = {}) {
    return {outcome, detail};
}

// Keeps the end of the output, where the final error normally stands: of 1000 characters, the last
// 400 remain. Reading drains the process's error channel, so a second call would not return the
// same text.
QString helperErrorText(QProcess& process) {
    QString text = QString::fromLocal8Bit(process.readAllStandardError()).trimmed();
    if (text.size() > kHelperErrorChars) {
        text = text.right(kHelperErrorChars);
    }
    return text;
}

// Guards g_testSystem, which may be replaced while another thread asks for the current system.
std::mutex g_systemMutex;
std::shared_ptr<DriverInstallerSystem> g_testSystem;

// Returns a shared pointer by value, so a system replaced during a helper run stays alive until
// that run has finished with it. The real one is created on first use and then reused.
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
    // Climbs one level at a time: if "/a/b/c" and "/a/b" are missing, the answer depends on "/a",
    // where the missing folders would have to be created. The root is its own parent, which ends
    // the loop.
    while (!path.isEmpty()) {
        if (FileManager::itemExists(path)) {
            // Creating or removing an entry in a directory needs both write and search permission,
            // hence the two flags. An existing path that is not a directory counts as not
            // writable.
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
    // send may accept only part of the request, so the loop goes on from the bytes already sent.
    // MSG_NOSIGNAL turns a connection closed by the host into an error return; without it, SIGPIPE
    // could end the application.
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
    // A stream socket may deliver the answer in pieces, so reading goes on until a newline
    // arrives. The wait of 5000 ms applies to each piece, not to the whole answer. The size is
    // checked before each read, so the buffer can reach at most 4096 + 256 bytes before the loop
    // gives up.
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
    // Drops the newline and whatever came after it, so "OK\n" is compared as "OK".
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

// Works on the text alone and needs no existing file, which lets runHelperProcess name the
// expected place when no helper is found. With "/usr/bin" and a KP_INSTALL_LIBEXECDIR of
// "libexec", cleanPath folds the ".." and gives
// "/usr/libexec/zorvane-kelpaminter/kp-driver-helper".
QString DriverManager::installedHelperPath(const QString& executableDirectory) {
    return QDir::cleanPath(executableDirectory + QStringLiteral("/../") +
                           QStringLiteral(KP_INSTALL_LIBEXECDIR) +
                           QStringLiteral("/zorvane-kelpaminter/") + QLatin1String(kHelperName));
}

// The order is the priority: beside the executable, then the installed place, then the build path.
// The first executable file wins, and an empty result means that there is none.
QString DriverManager::helperPathForExecutableDirectory(const QString& executableDirectory) {
    const QString candidates[] = {
        executableDirectory + u'/' + QLatin1String(kHelperName),
        installedHelperPath(executableDirectory),
        QStringLiteral(KP_DRIVER_HELPER_BUILD_PATH),
    };
    for (const QString& candidate : candidates) {
        if (!candidate.isEmpty() && isExecutableFile(candidate)) {
            return candidate;
        }
    }
    return {};
}

QString DriverManager::helperPath() {
    return helperPathForExecutableDirectory(FoundationPaths::executableDirectory());
}

// Blocks the calling thread until the helper ends. Each failure gets its own outcome, so the
// caller can tell a missing program from a refused authorisation or a failed run.
DriverChangeResult DriverManager::runHelperProcess(const QStringList& arguments, bool elevated) {
    using Outcome = DriverChangeResult::Outcome;
    const QString helper = helperPath();
    if (helper.isEmpty()) {
        return failure(Outcome::HelperMissing,
                       installedHelperPath(FoundationPaths::executableDirectory()));
    }
    QProcess process;
    if (elevated) {
        const QString pkexec = QStandardPaths::findExecutable(QStringLiteral("pkexec"));
        if (pkexec.isEmpty()) {
            return failure(Outcome::PkexecMissing);
        }
        process.setProgram(pkexec);
        // pkexec takes the program to run as its first argument, so the helper's path goes ahead
        // of the helper's own arguments.
        process.setArguments(QStringList{helper} + arguments);
    } else {
        process.setProgram(helper);
        process.setArguments(arguments);
    }
    // Its output is the user's to see in a terminal; its errors are also
    // kept for the message.
    process.setProcessChannelMode(QProcess::ForwardedOutputChannel);
    process.start();
    if (!process.waitForStarted(-1)) {
        return elevated ? failure(Outcome::PkexecMissing) : failure(Outcome::HelperMissing, helper);
    }
    // No time limit, because under pkexec the process also lasts as long as the user takes to
    // answer the prompt.
    process.waitForFinished(-1);
    const QString errors = helperErrorText(process);
    if (!errors.isEmpty()) {
        std::fprintf(stderr, "%s\n", errors.toLocal8Bit().constData());
    }
    // Tested before the exit code, which means nothing when the process crashed.
    if (process.exitStatus() != QProcess::NormalExit) {
        return failure(Outcome::HelperFailed, errors);
    }
    const int status = process.exitCode();
    if (status == 0) {
        return {};
    }
    // 126 and 127 have this meaning only when pkexec was the program started; from a helper run
    // directly they are ordinary failures.
    if (elevated && (status == kPkexecNotAuthorized || status == kPkexecAuthenticationFailed)) {
        return failure(Outcome::NotAuthorized);
    }
    return failure(Outcome::HelperFailed, errors);
}

QString DriverManager::audioHostSocketPath() {
    const QString runtime = FoundationPaths::runtimeDirectory();
    return runtime.isEmpty() ? QString() : runtime + QStringLiteral("/zorvane-audiohost.sock");
}

// True means that no host is left running with the old plug-ins: either it confirmed the reload,
// or none is listening. False covers a path too long for a socket address, a socket error, and a
// missing or different answer.
bool DriverManager::restartAudioHost() {
    const QByteArray path = QFile::encodeName(audioHostSocketPath());
    if (path.isEmpty()) {
        return true; // no runtime folder: no audio host runs for this user
    }
    sockaddr_un address{};
    // Using >= keeps one byte for the terminating null, which the zeroed structure supplies. With
    // the 108 bytes of Linux, a path of 107 fits and one of 108 is refused.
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
        // Saved before close, which may change errno. ENOENT means there is no socket file,
        // ECONNREFUSED that a file is there but nobody listens on it.
        const int code = errno;
        close(fd);
        // No host listening: the next one loads the plug-ins folder as it starts.
        return code == ENOENT || code == ECONNREFUSED;
    }
    const std::optional<QByteArray> answer = askHost(fd, QByteArrayLiteral("RELOAD\n"));
    close(fd);
    // Accepts "OK" alone or followed by a space and more text; a word that merely begins with it,
    // such as "OKAY", is not a success.
    return answer && (*answer == "OK" || answer->startsWith("OK "));
}

// Rights are checked anew on each call, so the user is asked to authorise only when the folder
// cannot be changed directly.
DriverChangeResult DriverManager::runPrivileged(const QStringList& arguments) {
    const bool elevated = !userCanWrite(installDirectory());
    return currentSystem()->runHelper(arguments, elevated);
}

namespace {

// The helper's run, then the audio host's restart after a change that worked.
DriverChangeResult changeAndRestart(const QStringList& arguments) {
    // HostRestartFailed therefore means that the helper has already changed the folder and only
    // the reload is outstanding; the change is not undone.
    DriverChangeResult result = DriverManager::runPrivileged(arguments);
    if (result && !currentSystem()->restartAudioHost()) {
        result = failure(DriverChangeResult::Outcome::HostRestartFailed);
    }
    return result;
}

} // namespace

DriverChangeResult DriverManager::install() {
    const QString carried = driverBundlePath();
    // Checked before the helper runs, so the user is not asked for authorisation when there is
    // nothing to install.
    if (!FileManager::fileExists(carried)) {
        SystemLog::log("[DriverManager] 找不到驱动 bundle: %@", carried);
        return failure(DriverChangeResult::Outcome::BundleMissing, carried);
    }
    const DriverChangeResult result =
        changeAndRestart({QStringLiteral("install"), carried, installDirectory()});
    KPLog("驱动安装：%@", resultText(result.succeeded()));
    return result;
}

DriverChangeResult DriverManager::uninstall() {
    const DriverChangeResult result =
        changeAndRestart({QStringLiteral("uninstall"), installDirectory()});
    KPLog("驱动卸载：%@", resultText(result.succeeded()));
    return result;
}

// A null pointer brings back the real system, since currentSystem uses the test one only while it
// is set.
void DriverManager::setSystemForTesting(std::shared_ptr<DriverInstallerSystem> system) {
    std::lock_guard lock(g_systemMutex);
    g_testSystem = std::move(system);
}
