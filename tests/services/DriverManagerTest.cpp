/*
 * Tests installing and removing the audio driver bundle, from the manager's decisions down to the
 * real helper program. The manager checks the bundle, picks plain or elevated rights, has the
 * installer system run the helper, and asks the audio host to restart only after the change
 * succeeded. Most tests replace that system with a recording fake that still runs the helper, so
 * files really change inside a temporary home. The later tests go below the fake: they speak to a
 * socket standing in for the audio host, search for the helper in prepared folders and run a
 * scripted pkexec.
 */
#include "DriverManager.h"
#include "Diagnostics.h"
#include "TemporaryHome.h"

#include <FileManager.h>
#include <FoundationPaths.h>
#include <SystemLog.h>

#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

namespace {

// Runs the real helper directly (never pkexec), or fails as a cancelled
// authentication would; records every call.
class FakeInstallerSystem final : public DriverInstallerSystem {
  public:
    struct Call {
        QStringList arguments;
        // The rights the manager asked for; the fake runs the helper without them either way.
        bool elevated;
    };
    // The call is recorded before the failure switch is looked at, so tests can inspect the
    // arguments and rights of a run that was made to fail. Exit code 0 is success and everything
    // else a helper failure.
    DriverChangeResult runHelper(const QStringList& arguments, bool elevated) override {
        calls.push_back({arguments, elevated});
        if (failRuns) {
            return {DriverChangeResult::Outcome::NotAuthorized, {}};
        }
        return {runHelperDirectly(arguments) == 0 ? DriverChangeResult::Outcome::Succeeded
                                                  : DriverChangeResult::Outcome::HelperFailed,
                {}};
    }
    // Attempts are counted even when they are set to fail, so a count of 0 proves that no restart
    // was requested.
    bool restartAudioHost() override {
        ++restarts;
        return !failRestart;
    }
    static int
    runHelperDirectly(const QStringList& arguments,
                      const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment()) {
        // Arguments go to the process as a list, with no shell between. The environment can be
        // replaced, which lets a test pretend that pkexec started the helper.
        QProcess helper;
        helper.setProcessEnvironment(env);
        helper.start(QStringLiteral(KP_DRIVER_HELPER), arguments);
        // A helper that does not start, crashes or runs past 30 seconds gives -1, which cannot be
        // confused with an exit code.
        if (!helper.waitForFinished(30000) || helper.exitStatus() != QProcess::NormalExit) {
            return -1;
        }
        return helper.exitCode();
    }

    std::vector<Call> calls;
    int restarts = 0;
    bool failRuns = false;
    bool failRestart = false;
};

class DriverManagerTest : public testing::Test {
  protected:
    void SetUp() override {
        Diagnostics::resetForTesting();
        // The fixture and the manager share the fake: the test scripts failures and reads the
        // calls through its own pointer while the manager uses it.
        system = std::make_shared<FakeInstallerSystem>();
        DriverManager::setSystemForTesting(system);
        // The sink captures the fixture, so TearDown must take it out before the fixture is
        // destroyed.
        SystemLog::setSinkForTesting([this](const QString& line) { systemLog << line; });
    }
    void TearDown() override {
        DriverManager::setSystemForTesting(nullptr);
        SystemLog::setSinkForTesting({});
        Diagnostics::resetForTesting();
    }

    // A carried bundle with a version in its Info.plist and a binary.
    void makeBundle(const QString& bundle, const QByteArray& version) {
        // The version is written into both the property list and the binary, so a test can tell
        // from either file which copy it is looking at.
        write(bundle + "/Contents/Info.plist", "<plist><dict><key>CFBundleVersion</key><string>" +
                                                   version + "</string></dict></plist>");
        write(bundle + "/Contents/Linux/ZorvaneKelpaminter.so", "binary " + version);
        // The executable bit is set here so that a test can check that installation preserves it.
        chmod(QFile::encodeName(bundle + "/Contents/Linux/ZorvaneKelpaminter.so").constData(),
              0755);
    }
    // The file is closed when the helper returns, so the bytes are flushed before the caller
    // changes its mode or starts an installation.
    static void write(const QString& path, const QByteArray& bytes) {
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }
    static QByteArray contents(const QString& path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    // Without an argument this is the installed bundle itself, with no trailing slash.
    QString installed(const QString& relative = QString()) const {
        return DriverManager::installedBundlePath() +
               (relative.isEmpty() ? QString() : u'/' + relative);
    }
    // Searches the log in memory. Callers include the space after the time and the final line
    // feed, so that a longer message with the same words does not match.
    bool logged(const QString& line) const { return Diagnostics::recentLogText().contains(line); }

    TemporaryHome home;
    std::shared_ptr<FakeInstallerSystem> system;
    QStringList systemLog;
};

TEST_F(DriverManagerTest, InstallsIntoAMissingPluginFolderWithoutAskingForRights) {
    makeBundle(DriverManager::driverBundlePath(), "1.0");
    // The plug-ins folder is absent but can be created in the writable temporary home, so no
    // elevated rights are needed.
    ASSERT_FALSE(FileManager::itemExists(home.path("plugins")));
    EXPECT_FALSE(DriverManager::isInstalled());

    ASSERT_TRUE(DriverManager::install());
    EXPECT_TRUE(DriverManager::isInstalled());
    EXPECT_EQ(contents(installed("Contents/Linux/ZorvaneKelpaminter.so")), "binary 1.0");
    QFileInfo binary(installed("Contents/Linux/ZorvaneKelpaminter.so"));
    EXPECT_TRUE(binary.isExecutable());
    ASSERT_EQ(system->calls.size(), 1u);
    // The helper receives the folder to install into, not the final bundle path.
    EXPECT_EQ(
        system->calls[0].arguments,
        (QStringList{u"install"_qs, DriverManager::driverBundlePath(), home.path("plugins")}));
    EXPECT_FALSE(system->calls[0].elevated);
    EXPECT_EQ(system->restarts, 1);
    EXPECT_TRUE(logged(u" 驱动安装：成功\n"_qs));
}

TEST_F(DriverManagerTest, ReinstallReplacesAnOlderCopyWhole) {
    makeBundle(installed(), "0.9");
    // This file has no counterpart in the new bundle. It would survive if the new files were
    // merely copied over the old ones.
    write(installed("Contents/only-in-old"), "stale");
    makeBundle(DriverManager::driverBundlePath(), "1.0");

    ASSERT_TRUE(DriverManager::install());
    EXPECT_TRUE(contents(installed("Contents/Info.plist")).contains("1.0"));
    EXPECT_FALSE(FileManager::itemExists(installed("Contents/only-in-old")));
    // Nothing but the bundle is left in the plug-ins folder.
    EXPECT_EQ(FileManager::contentsOfDirectory(home.path("plugins")),
              QStringList{DriverManager::bundleName()});
}

TEST_F(DriverManagerTest, RemovesTheDriverAndRemovingAMissingOneSucceeds) {
    makeBundle(installed(), "1.0");
    ASSERT_TRUE(DriverManager::uninstall());
    EXPECT_FALSE(DriverManager::isInstalled());
    EXPECT_EQ(system->calls.back().arguments, (QStringList{u"uninstall"_qs, home.path("plugins")}));
    EXPECT_TRUE(logged(u" 驱动卸载：成功\n"_qs));

    ASSERT_TRUE(DriverManager::uninstall()); // nothing there: still success, still restarts
    // The second removal finds no bundle and still counts as a change that restarts the host,
    // hence 2.
    EXPECT_EQ(system->restarts, 2);
    EXPECT_EQ(FileManager::contentsOfDirectory(home.path("plugins"))->size(), 0);
}

// Puts a link in three places in turn: the carried bundle, a folder inside it and the installed
// path. Each step first clears away the previous link, so only the new one can cause the refusal.
TEST_F(DriverManagerTest, SymbolicLinksAreRefusedAndNothingIsTouched) {
    // The link's target is a complete bundle, so the refusal cannot be blamed on missing files.
    makeBundle(home.path("elsewhere/ZorvaneKelpaminter.driver"), "evil");
    ASSERT_TRUE(QFile::link(home.path("elsewhere/ZorvaneKelpaminter.driver"),
                            DriverManager::driverBundlePath()));
    EXPECT_FALSE(DriverManager::install()); // the carried bundle is a link
    EXPECT_FALSE(DriverManager::isInstalled());
    EXPECT_EQ(system->restarts, 0);
    EXPECT_TRUE(logged(u" 驱动安装：失败\n"_qs));

    QFile::remove(DriverManager::driverBundlePath());
    makeBundle(DriverManager::driverBundlePath(), "1.0");
    ASSERT_TRUE(QFile::link(home.path("secret"),
                            DriverManager::driverBundlePath() + "/Contents/Resources"));
    EXPECT_FALSE(DriverManager::install()); // a link inside the bundle
    EXPECT_FALSE(DriverManager::isInstalled());

    QFile::remove(DriverManager::driverBundlePath() + "/Contents/Resources");
    QDir().mkpath(home.path("plugins"));
    makeBundle(home.path("precious/ZorvaneKelpaminter.driver"), "keep");
    // If this link were followed, installing or removing would replace or delete a bundle outside
    // the plug-ins folder.
    ASSERT_TRUE(QFile::link(home.path("precious/ZorvaneKelpaminter.driver"), installed()));
    EXPECT_FALSE(DriverManager::install()); // the installed path is a link
    EXPECT_FALSE(DriverManager::uninstall());
    // Reading through the installed path still reaches the target, so the link and what it points
    // to are both untouched. The next check rules out that both reads were merely empty.
    EXPECT_EQ(contents(home.path("precious/ZorvaneKelpaminter.driver/Contents/Info.plist")),
              contents(installed("Contents/Info.plist")));
    EXPECT_TRUE(contents(installed("Contents/Info.plist")).contains("keep"));
    EXPECT_EQ(system->restarts, 0);
}

TEST_F(DriverManagerTest, FailuresAreReportedAsFailures) {
    makeBundle(DriverManager::driverBundlePath(), "1.0");
    system->failRuns = true; // authentication cancelled, or the helper failed
    EXPECT_FALSE(DriverManager::install());
    EXPECT_FALSE(DriverManager::uninstall());
    // Neither failed change may restart the host, as nothing was altered.
    EXPECT_EQ(system->restarts, 0);
    EXPECT_TRUE(logged(u" 驱动安装：失败\n"_qs));
    EXPECT_TRUE(logged(u" 驱动卸载：失败\n"_qs));

    system->failRuns = false;
    system->failRestart = true; // installed, but the audio host did not restart
    // The result is a failure although the files are in place: success needs both the change and
    // the restart.
    EXPECT_FALSE(DriverManager::install());
    EXPECT_TRUE(DriverManager::isInstalled());
}

TEST_F(DriverManagerTest, AMissingCarriedBundleFailsWithoutAskingAndGoesToTheSystemLog) {
    EXPECT_FALSE(DriverManager::install());
    // The missing bundle is noticed before the installer system is called, so the user would not
    // be asked to authenticate for nothing.
    EXPECT_TRUE(system->calls.empty());
    EXPECT_EQ(systemLog, QStringList{u"[DriverManager] 找不到驱动 bundle: "_qs +
                                     DriverManager::driverBundlePath()});
    // This message goes to the system log only; the application's own log stays empty.
    EXPECT_TRUE(Diagnostics::recentLogText().isEmpty());
}

TEST_F(DriverManagerTest, PathsWithQuotesAndSpacesPassAsArgumentsUnchanged) {
    // Quotes, spaces and a command substitution in one folder name. If any step passed the path
    // through a shell, the name would break apart or create a file called pwned.
    const QString resources = home.path("App 'quoted\" $(touch pwned) dir");
    // Must be set before the bundle is made, because the carried bundle's path is derived from it.
    setenv("KP_RESOURCE_DIR", resources.toLocal8Bit().constData(), 1);
    makeBundle(DriverManager::driverBundlePath(), "1.0");
    ASSERT_TRUE(DriverManager::install());
    EXPECT_EQ(system->calls[0].arguments[1], resources + "/ZorvaneKelpaminter.driver");
    EXPECT_TRUE(DriverManager::isInstalled());
    EXPECT_FALSE(FileManager::itemExists(u"pwned"_qs));
}

TEST_F(DriverManagerTest, RightsAreAskedForOnlyWhenThePluginFolderIsNotWritable) {
    QDir().mkpath(home.path("locked"));
    // The plug-ins folder itself does not exist, so whether it can be created depends on this
    // parent, which is made read-only.
    chmod(QFile::encodeName(home.path("locked")).constData(), 0555);
    QString lockedPlugins = home.path("locked/plugins");
    // Success here means that the mode does not bind this process, as is the case for root.
    if (access(QFile::encodeName(home.path("locked")).constData(), W_OK) == 0) {
        // Running with rights that ignore modes: a process folder of /proc is
        // closed to writing even then.
        lockedPlugins = u"/proc/1/kp-none/plugins"_qs;
        if (access("/proc/1", W_OK) == 0) {
            chmod(QFile::encodeName(home.path("locked")).constData(), 0755);
            GTEST_SKIP() << "no folder this process cannot write";
        }
    }
    setenv("KP_HAL_PLUGIN_DIR", lockedPlugins.toLocal8Bit().constData(), 1);
    // The fake is told to fail, so the helper never touches the locked folder; the recorded call
    // is enough to see which rights were requested.
    system->failRuns = true;
    EXPECT_FALSE(DriverManager::uninstall());
    // The mode is restored ahead of the assertion, which could otherwise end the test with the
    // folder still locked.
    chmod(QFile::encodeName(home.path("locked")).constData(), 0755);
    ASSERT_EQ(system->calls.size(), 1u);
    EXPECT_TRUE(system->calls[0].elevated);
}

TEST_F(DriverManagerTest, HelperUnderPkexecServesOnlyTheBuiltInFolderAndRejectsBadUsage) {
    makeBundle(DriverManager::driverBundlePath(), "1.0");
    QProcessEnvironment elevated = QProcessEnvironment::systemEnvironment();
    // pkexec sets this variable for the program it starts, and the helper takes it as the sign of
    // running elevated. The same arguments without it install successfully in the tests above;
    // with it, a folder chosen by the caller is refused.
    elevated.insert(u"PKEXEC_UID"_qs, u"1000"_qs);
    EXPECT_EQ(
        FakeInstallerSystem::runHelperDirectly(
            {u"install"_qs, DriverManager::driverBundlePath(), home.path("plugins")}, elevated),
        1);
    EXPECT_FALSE(DriverManager::isInstalled());

    // Exit code 2 stands for wrong usage, such as a missing argument or an unknown command; 1 is a
    // well-formed request that the helper refuses or cannot carry out.
    EXPECT_EQ(FakeInstallerSystem::runHelperDirectly({u"install"_qs}), 2);
    EXPECT_EQ(FakeInstallerSystem::runHelperDirectly({u"rm"_qs, u"-rf"_qs, u"/"_qs}), 2);
    // The path leads to the real bundle, but a path with a parent step in it is refused as
    // written.
    EXPECT_EQ(FakeInstallerSystem::runHelperDirectly(
                  {u"install"_qs, home.path("resources/../resources/ZorvaneKelpaminter.driver"),
                   home.path("plugins")}),
              1);
    EXPECT_EQ(FakeInstallerSystem::runHelperDirectly(
                  {u"install"_qs, home.path("resources"), home.path("plugins")}),
              1); // not the driver bundle
    // The plug-ins folder must be given as an absolute path; a relative one would depend on the
    // working directory.
    EXPECT_EQ(FakeInstallerSystem::runHelperDirectly({u"uninstall"_qs, u"plugins"_qs}), 1);
}

// A stand-in for the audio host's socket: answers one request with `answer`.
class FakeAudioHost {
  public:
    // Only binds the address. Until serveOnce starts listening, the socket file exists but
    // connections to it are refused, which is the state a dead host leaves behind.
    explicit FakeAudioHost(const QString& socketPath) {
        listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray path = QFile::encodeName(socketPath);
        std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
        EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    // The thread uses the listening socket, so it is joined before the socket is closed.
    // Destroying a thread object that is still joinable would also end the whole test program.
    ~FakeAudioHost() {
        if (server_.joinable()) {
            server_.join();
        }
        close(listener_);
    }
    // Answers the next request with `answer` (a line feed is added).
    void serveOnce(std::string answer) {
        // Listening starts before the thread does, so a client may connect as soon as this returns
        // and waits in the queue until it is accepted. The thread blocks until someone connects,
        // so each use needs a client.
        ASSERT_EQ(listen(listener_, 1), 0);
        server_ = std::thread([this, answer = std::move(answer)] {
            const int client = accept(listener_, nullptr, nullptr);
            if (client < 0) {
                return;
            }
            char buffer[64];
            // A stream socket may deliver the request in pieces, so reading goes on to the line
            // feed, or until the client closes or an error occurs.
            while (request.find('\n') == std::string::npos) {
                const ssize_t n = recv(client, buffer, sizeof buffer, 0);
                if (n <= 0) {
                    break;
                }
                request.append(buffer, size_t(n));
            }
            const std::string line = answer + "\n";
            // With this flag a client that has already gone causes an error return instead of a
            // signal that would kill the test program.
            send(client, line.data(), line.size(), MSG_NOSIGNAL);
            close(client);
        });
    }
    // What the host was sent (waits until it has answered).
    std::string received() {
        // Joining first makes reading the request free of a race with the thread that fills it.
        if (server_.joinable()) {
            server_.join();
        }
        return request;
    }

  private:
    // Written by the server thread and read by the test only after that thread was joined.
    std::string request;
    int listener_ = -1;
    std::thread server_;
};

TEST_F(DriverManagerTest, TheAudioHostIsAskedToRestartOverItsSocket) {
    const QString socketPath = DriverManager::audioHostSocketPath();
    ASSERT_EQ(socketPath, home.path("runtime/zorvane-audiohost.sock"));
    EXPECT_TRUE(DriverManager::restartAudioHost()); // no host runs: nothing to restart

    {
        // Bound but not listening, so the connection is refused. That counts as no running host
        // and therefore as success.
        FakeAudioHost stale(socketPath); // a socket file nobody listens on
        EXPECT_TRUE(DriverManager::restartAudioHost());
    }
    // Closing a Unix socket leaves its file behind, and binding to an existing path fails, so the
    // file is removed before the next host is made.
    QFile::remove(socketPath);
    {
        FakeAudioHost host(socketPath);
        host.serveOnce("OK");
        EXPECT_TRUE(DriverManager::restartAudioHost());
        EXPECT_EQ(host.received(), "RELOAD\n");
    }
    QFile::remove(socketPath);
    {
        FakeAudioHost host(socketPath);
        // The host was reached but did not answer OK, unlike the refused connection above, so this
        // is a failure.
        host.serveOnce("ERR cannot restart");
        EXPECT_FALSE(DriverManager::restartAudioHost());
    }
}

} // namespace

namespace {

// An executable shell script at `path`.
void writeScript(const QString& path, const QByteArray& body) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("#!/bin/sh\n" + body);
    // Closed before the mode is set, so that the buffered text is on disk by the time the script
    // can be run.
    file.close();
    ASSERT_EQ(chmod(QFile::encodeName(path).constData(), 0755), 0);
}

// Puts `folder` alone on PATH for the life of the object.
class PathOverride {
  public:
    // Keeps the old value first. The scripts still start with PATH replaced because their first
    // line names the shell by its full path.
    explicit PathOverride(const QString& folder) : saved_(qgetenv("PATH")) {
        qputenv("PATH", QFile::encodeName(folder));
    }
    ~PathOverride() { qputenv("PATH", saved_); }

  private:
    QByteArray saved_;
};

} // namespace

TEST_F(DriverManagerTest, TheHelperIsFoundBesideTheInstalledLibexecOrTheBuildTree) {
    // This test's executable has no helper beside it and no installation
    // around it: the build tree's helper is found.
    ASSERT_FALSE(QFile::exists(FoundationPaths::executableDirectory() + "/kp-driver-helper"));
    // Both sides are resolved to canonical paths, since the same file may be reached by
    // differently spelled paths.
    EXPECT_EQ(QFileInfo(DriverManager::helperPath()).canonicalFilePath(),
              QFileInfo(QStringLiteral(KP_DRIVER_HELPER)).canonicalFilePath());

    // An installed layout: <prefix>/bin/the application,
    // <prefix>/<libexec>/zorvane-kelpaminter/kp-driver-helper.
    const QString bin = home.path("prefix/bin");
    QDir().mkpath(bin);
    const QString installed = DriverManager::installedHelperPath(bin);
    // The libexec part can differ between builds, so only the prefix and the fixed ending are
    // checked.
    EXPECT_TRUE(installed.startsWith(home.path("prefix/"))) << installed.toStdString();
    EXPECT_TRUE(installed.endsWith("/zorvane-kelpaminter/kp-driver-helper"))
        << installed.toStdString();
    writeScript(installed, "exit 0\n");
    EXPECT_EQ(DriverManager::helperPathForExecutableDirectory(bin), installed);

    // One beside the executable comes first.
    writeScript(bin + "/kp-driver-helper", "exit 0\n");
    EXPECT_EQ(DriverManager::helperPathForExecutableDirectory(bin), bin + "/kp-driver-helper");

    // A file that cannot be run is no helper.
    QFile::remove(bin + "/kp-driver-helper");
    // Without its executable bit the installed helper is passed over too, and the search falls
    // through to the build tree.
    chmod(QFile::encodeName(installed).constData(), 0644);
    EXPECT_EQ(QFileInfo(DriverManager::helperPathForExecutableDirectory(bin)).canonicalFilePath(),
              QFileInfo(QStringLiteral(KP_DRIVER_HELPER)).canonicalFilePath());
}

TEST_F(DriverManagerTest, ARunThroughPkexecSaysWhatFailed) {
    using Outcome = DriverChangeResult::Outcome;
    const QString bin = home.path("fakebin");
    QDir().mkpath(bin);
    // The folder is still empty at this point, so a search for pkexec on PATH finds nothing.
    const PathOverride path(bin);

    // No pkexec on PATH.
    DriverChangeResult result = DriverManager::runHelperProcess({"uninstall", "/x"}, true);
    EXPECT_EQ(result.outcome, Outcome::PkexecMissing);

    // pkexec refusing or failing the authentication.
    for (const QByteArray status : {"126", "127"}) {
        writeScript(bin + "/pkexec", "exit " + status + "\n");
        result = DriverManager::runHelperProcess({"uninstall", "/x"}, true);
        EXPECT_EQ(result.outcome, Outcome::NotAuthorized) << status.constData();
    }

    // pkexec that runs the helper as asked: the helper's own failure, with
    // its error output, and its success.
    writeScript(bin + "/pkexec", "exec \"$@\"\n");
    // The script replaces itself with the command it was given, so the helper's exit code comes
    // back unchanged. The relative folder makes the helper refuse with 1, which is reported as its
    // own failure and not as a refused authentication.
    result = DriverManager::runHelperProcess({"uninstall", "relative/folder"}, true);
    EXPECT_EQ(result.outcome, Outcome::HelperFailed);
    EXPECT_TRUE(result.detail.contains("kp-driver-helper")) << result.detail.toStdString();
    // The folder was never created in this test, and removing from it still succeeds.
    result = DriverManager::runHelperProcess({"uninstall", home.path("plugins")}, false);
    EXPECT_TRUE(result.succeeded()) << result.detail.toStdString();
}

TEST_F(DriverManagerTest, AHostThatDoesNotRestartIsItsOwnFailure) {
    makeBundle(DriverManager::driverBundlePath(), "1.0");
    system->failRestart = true;
    const DriverChangeResult result = DriverManager::install();
    EXPECT_EQ(result.outcome, DriverChangeResult::Outcome::HostRestartFailed);
    EXPECT_TRUE(DriverManager::isInstalled()); // the change itself was made
    system->failRestart = false;
    QFile::remove(DriverManager::driverBundlePath() + "/Contents/Info.plist");
    QDir(DriverManager::driverBundlePath()).removeRecursively();
    // An installed copy from the first half is still present; the outcome depends on the carried
    // bundle alone.
    EXPECT_EQ(DriverManager::install().outcome, DriverChangeResult::Outcome::BundleMissing);
}
