// The update check: version comparison, what a server answer yields, and
// what the launch and manual checks decide and show, through a transport
// the test answers.
#include "UpdateChecker.h"

#include "Localizer.h"
#include "MainBundle.h"
#include "QtTestSupport.h"
#include "UserDefaults.h"
#include "WidgetTestSupport.h"
#include "shell_test_support.h"

#include <QDateTime>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <optional>

namespace {

// Holds the time of the last launch check as a double, in milliseconds since the epoch.
constexpr char kLastCheck[] = "UpdateChecker.LastCheckMs";
// Holds the text of the version the user put off with the second button of the alert.
constexpr char kIgnored[] = "UpdateChecker.IgnoredVersion";

// isHTTP has to be set by hand: a reply left at its defaults serves as the non-HTTP case in the
// rejection test.
UpdateTransportReply httpReply(int status, const QByteArray& body) {
    UpdateTransportReply reply;
    reply.isHTTP = true;
    reply.statusCode = status;
    reply.body = body;
    return reply;
}

// Both arguments go into the JSON unescaped. The text in extra lands just before the closing
// brace, so it must bring its own leading comma, as in ",\"notes\":[\"a\"]".
QByteArray answerFor(const QString& latest, const QByteArray& extra = {}) {
    return "{\"latest_version\":\"" + latest.toUtf8() + "\",\"download_url\":\"/download\"" +
           extra + "}";
}

// The widget application (and with it the private HOME and XDG folders)
// before the fixture's defaults read their path.
struct WidgetApplicationFirst {
    // Works only as the first base class: bases are constructed in the order they are listed and
    // before the members, so this runs ahead of defaults_.
    WidgetApplicationFirst() { widgetTestApplication(); }
};

// Replaces everything a check touches outside itself: the running version, the stored keys, the
// language, the network and the alerts. A test sets reply_ and the button responses first, runs a
// check, then looks at requests_, presenters_ and defaults_.
class UpdateCheckerTest : public WidgetApplicationFirst, public ::testing::Test {
  protected:
    void SetUp() override {
        // Pins the running version, which the comparisons, the request's query and the alert text
        // all depend on.
        MainBundle::setInfoValueForTesting(QStringLiteral("CFBundleShortVersionString"),
                                           QStringLiteral("1.9.3"));
        // Both keys outlive a single test in the stored defaults, so a time or version left by an
        // earlier test would change what this one's checks decide.
        defaults_.removeObjectForKey(kLastCheck);
        defaults_.removeObjectForKey(kIgnored);
        Localizer::shared().setCode(QStringLiteral("zh-Hans"));
        // The lambda captures this, so it must not stay installed longer than the fixture lives;
        // TearDown takes it out.
        UpdateChecker::setTransportForTesting([this](const QUrl& url, auto answer) {
            requests_.push_back(url);
            // Read while the request is being made, so that a test can tell whether the time was
            // stored before the request or only after the answer.
            lastCheckAtRequest_ = defaults_.doubleForKey(kLastCheck);
            // Answers inside the call, with reply_ as it is at that moment; any delay seen by the
            // caller is therefore UpdateChecker's own.
            answer(reply_);
        });
    }

    void TearDown() override {
        // An empty function drops the lambda that points to this fixture.
        UpdateChecker::setTransportForTesting({});
        MainBundle::clearInfoValuesForTesting();
        // The localizer is shared by the whole process, and one test switches it to English.
        Localizer::shared().setCode(QStringLiteral("zh-Hans"));
    }

    // Runs a check and the main queue until its alert (if any) is shown.
    void runCheck(void (*check)()) {
        // The wait is a fixed time and not a wait for an alert, since several cases expect none
        // and would have nothing to wait for.
        check();
        pumpFor(0.05);
    }

    UserDefaults defaults_;
    // Collects the alerts and opened pages. Its responses are button indexes in the order of the
    // alert's buttons: 0 downloads, 1 puts off.
    RecordingPresenters presenters_;
    // Newer than the pinned 1.9.3, so a test that sets no reply of its own sees an available
    // update.
    UpdateTransportReply reply_ = httpReply(200, answerFor("2.0"));
    std::vector<QUrl> requests_;
    // Keeps its value from one check to the next, so it says something only after a check that
    // made a request.
    std::optional<double> lastCheckAtRequest_;
};

// The result is the sign of a against b, or nullopt when either text is no version. Parts compare
// as numbers: "1.10" is above "1.9" because 10 > 9, where a text comparison would say the
// opposite.
TEST(UpdateCheckerVersions, CompareAsDottedNumbers) {
    struct Case {
        const char* a;
        const char* b;
        std::optional<int> expected;
    };
    const Case cases[] = {
        {"2.0", "1.9.3", 1},
        {"1.9.3.0", "1.9.3", 0},
        {"1.10", "1.9", 1},
        {"1.2", "1.2.0", 0},
        {"1.9", "1.10", -1},
        {" 3.1", "3.1", 0},    // white space skipped
        {"3beta.1", "3.1", 0}, // the leading integer counts
        // A part without a leading integer makes the text no version.
        {"x.1", "0.1", std::nullopt},
        {"latest-beta", "1.0", std::nullopt},
        {"1.0", "latest-beta", std::nullopt},
        {"", "0", std::nullopt},
        {"1..2", "1.0.2", std::nullopt},
        {"2.", "2", std::nullopt},
        {"1.0.0.0.1", "1", 1},
        {"99999999999999999999999.0", "1.0", 1}, // absurdly long: saturates
        {"1.-1", "1.0", -1},
    };
    for (const Case& c : cases) {
        // Both sides are optionals, so "no version" matches only nullopt and cannot pass for the 0
        // of equal versions.
        EXPECT_EQ(UpdateChecker::compareVersions(QString::fromUtf8(c.a), QString::fromUtf8(c.b)),
                  c.expected)
            << c.a << " vs " << c.b;
    }
}

// No list and an empty list both give an empty text. The "%@ %n" note must come through unchanged,
// which shows that notes are not treated as format strings.
TEST(UpdateCheckerVersions, JoinsNotesAsBullets) {
    EXPECT_EQ(UpdateChecker::joinNotes(std::nullopt), QString());
    EXPECT_EQ(UpdateChecker::joinNotes(QStringList{}), QString());
    EXPECT_EQ(UpdateChecker::joinNotes(QStringList{"a", "%@ %n"}), QStringLiteral("• a\n• %@ %n"));
}

// The 404 and the non-HTTP reply carry a well-formed body, so it is not the content that gets them
// rejected. The object without its closing brace must yield nothing, not the members read so far.
TEST(UpdateCheckerReplies, AcceptsOnlyHttp200WithAJsonObject) {
    UpdateTransportReply failed;
    failed.transferError = true;
    UpdateTransportReply notHttp;
    notHttp.body = answerFor("2.0");
    const UpdateTransportReply rejected[] = {
        failed,
        notHttp,
        httpReply(404, answerFor("2.0")),
        httpReply(200, {}),
        httpReply(200, "[\"2.0\"]"),
        httpReply(200, "{\"latest_version\": \"2.0\""),
        httpReply(200, "not json"),
    };
    for (const UpdateTransportReply& reply : rejected) {
        const UpdateInfo info = UpdateChecker::parseReply(reply);
        // Rejection has no error code: it shows as an info with no member set, which the manual
        // check then reports as a failure.
        EXPECT_FALSE(info.latestVersion || info.downloadPath || info.notes || info.notesEn)
            << reply.body.toStdString();
    }
}

// A wrong type costs only the member concerned. The number 2 is not turned into the text "2", the
// 3 is dropped from the notes while its neighbours stay, and a plain string in place of a list
// leaves notesEn unset.
TEST(UpdateCheckerReplies, TakesMembersOfTheRightTypeOnly) {
    const UpdateInfo info = UpdateChecker::parseReply(httpReply(
        200, "{\"latest_version\": 2, \"download_url\": \"/d\", \"notes\": [\"a\", 3, \"b\"], "
             "\"notes_en\": \"x\", \"other\": 1}"));
    EXPECT_FALSE(info.latestVersion);
    EXPECT_EQ(info.downloadPath, QStringLiteral("/d"));
    EXPECT_EQ(info.notes, (QStringList{"a", "b"}));
    EXPECT_FALSE(info.notesEn);
}

TEST(UpdateCheckerReplies, OpensDownloadsOnTheVendorServerOnly) {
    const QString base = QString::fromUtf8(kZorvaneServerBaseURL);
    // The path is joined to the base as text and keeps its query.
    EXPECT_EQ(UpdateChecker::downloadURL(QStringLiteral("/download?v=2")),
              QUrl(base + "/download?v=2"));
    EXPECT_FALSE(UpdateChecker::downloadURL(std::nullopt));
    // Appended to the base, these would name another host or no valid URL.
    for (const char* path : {"@elsewhere.example/x", ".elsewhere.example/x", "x", "/a b%zz"}) {
        // With text joined this way, a leading "@" would turn the vendor's host into user
        // information, and a leading "." or "x" would lengthen the host name. "%zz" is no valid
        // percent escape.
        EXPECT_FALSE(UpdateChecker::downloadURL(QString::fromUtf8(path))) << path;
    }
}

TEST_F(UpdateCheckerTest, RequestNamesProductAndVersionAndAnswersLater) {
    bool called = false;
    // The test transport answers synchronously, so a completion run straight from it would already
    // have set called at the check below.
    UpdateChecker::fetchUpdateInfo([&](const UpdateInfo& info) {
        called = true;
        EXPECT_EQ(info.latestVersion, QStringLiteral("2.0"));
    });
    EXPECT_FALSE(called) << "the completion runs on the main queue, never inside the call";
    ASSERT_TRUE(pumpUntil([&] { return called; }, 2.0));
    ASSERT_EQ(requests_.size(), 1u);
    EXPECT_EQ(requests_[0].toString(), QString::fromUtf8(kZorvaneServerBaseURL) +
                                           "/api/update?product=kelpaminter&version=1.9.3");
}

TEST_F(UpdateCheckerTest, ManualCheckAlwaysAnswers) {
    struct Case {
        UpdateTransportReply reply;
        const char* titleKey;
    };
    UpdateTransportReply unreachable;
    unreachable.transferError = true;
    const Case cases[] = {
        {httpReply(200, answerFor("2.0")), "update.availableTitle"},
        {httpReply(200, answerFor("1.9.3.0")), "update.upToDateTitle"},
        {httpReply(200, answerFor("1.9")), "update.upToDateTitle"},
        {httpReply(200, "{\"download_url\":\"/d\"}"), "update.failedTitle"},
        {httpReply(200, answerFor("latest-beta")), "update.failedTitle"},
        {httpReply(200, answerFor("")), "update.failedTitle"},
        {unreachable, "update.failedTitle"},
    };
    // Put off versions still count for the manual check.
    defaults_.setString(QStringLiteral("2.0"), kIgnored);
    for (const Case& c : cases) {
        // Alerts pile up across checks, and the count below is per case.
        presenters_.alerts.clear();
        reply_ = c.reply;
        runCheck(&UpdateChecker::checkManually);
        ASSERT_EQ(presenters_.alerts.size(), 1u) << c.titleKey;
        EXPECT_EQ(presenters_.alerts[0].alert.message, loc(QString::fromLatin1(c.titleKey)));
    }
    // SetUp removed the key, so its absence after the whole loop shows that none of the checks
    // wrote it.
    EXPECT_FALSE(defaults_.hasKey(kLastCheck)) << "the manual check leaves the launch timer alone";
}

TEST_F(UpdateCheckerTest, AvailableAlertShowsVersionsNotesAndQuestion) {
    // The 7 is not a string and must vanish from the bullets, while "%@" must reach the alert as
    // it stands.
    reply_ = httpReply(200, answerFor("2.0", ",\"notes\":[\"修复 %@\", 7, \"更快\"]"));
    runCheck(&UpdateChecker::checkManually);
    ASSERT_EQ(presenters_.alerts.size(), 1u);
    const ShellAlert& alert = presenters_.alerts[0].alert;
    EXPECT_EQ(alert.informativeText,
              QStringLiteral("新版本 2.0 已发布（当前 1.9.3）。\n\n• 修复 %@\n• 更快\n\n") +
                  loc("update.availableQuestion"));
    // This order gives the response indexes used elsewhere their meaning.
    EXPECT_EQ(alert.buttons, (QStringList{loc("update.download"), loc("update.later")}));
}

TEST_F(UpdateCheckerTest, EnglishInterfaceUsesOnlyEnglishNotes) {
    Localizer::shared().setCode(QStringLiteral("en"));
    // The answer has notes but no notes_en. With the interface in English the alert must then show
    // no bullets at all instead of falling back to the Chinese ones.
    reply_ = httpReply(200, answerFor("2.0", ",\"notes\":[\"中文\"]"));
    runCheck(&UpdateChecker::checkManually);
    ASSERT_EQ(presenters_.alerts.size(), 1u);
    EXPECT_FALSE(presenters_.alerts[0].alert.informativeText.contains(u'•'));
}

TEST_F(UpdateCheckerTest, DownloadOpensThePageAndLaterPutsTheVersionOff) {
    presenters_.responses = {0};
    runCheck(&UpdateChecker::checkManually);
    ASSERT_EQ(presenters_.openedURLs.size(), 1u);
    EXPECT_EQ(presenters_.openedURLs[0],
              QUrl(QString::fromUtf8(kZorvaneServerBaseURL) + "/download"));
    // Choosing the download does not mark the version as put off.
    EXPECT_FALSE(defaults_.hasKey(kIgnored));

    presenters_.responses = {1};
    runCheck(&UpdateChecker::checkManually);
    // The list is not cleared between the two checks, so a size still at 1 means the second check
    // opened nothing.
    EXPECT_EQ(presenters_.openedURLs.size(), 1u);
    EXPECT_EQ(defaults_.stringForKey(kIgnored), QStringLiteral("2.0"));
}

// The alert still appears, because the version itself is valid; only the button leads nowhere, as
// downloadURL yields no URL for such a path.
TEST_F(UpdateCheckerTest, DownloadToAnotherHostOpensNothing) {
    reply_ =
        httpReply(200, "{\"latest_version\":\"2.0\",\"download_url\":\"@elsewhere.example/\"}");
    presenters_.responses = {0};
    runCheck(&UpdateChecker::checkManually);
    EXPECT_EQ(presenters_.alerts.size(), 1u);
    EXPECT_TRUE(presenters_.openedURLs.empty());
}

TEST_F(UpdateCheckerTest, LaunchCheckRunsOnceADayAndStoresTheTimeFirst) {
    // Taken once before the loop, so a time stored by a later check cannot be smaller.
    const double now = static_cast<double>(QDateTime::currentMSecsSinceEpoch());
    struct Case {
        std::optional<double> last;
        bool requests;
    };
    // 3600e3 is one hour in milliseconds. A check 25 hours old is due again, one 23 hours old is
    // not.
    const Case cases[] = {
        {std::nullopt, true},
        {now - 25 * 3600e3, true},
        {now - 23 * 3600e3, false},
        {now + 3600e3, true}, // a time to come (the clock was set back): no check made
        {now + 400 * 24 * 3600e3, true},
    };
    for (const Case& c : cases) {
        requests_.clear();
        if (c.last) {
            defaults_.setDouble(*c.last, kLastCheck);
        } else {
            defaults_.removeObjectForKey(kLastCheck);
        }
        runCheck(&UpdateChecker::checkAtLaunch);
        EXPECT_EQ(requests_.size(), c.requests ? 1u : 0u);
        if (c.requests) {
            ASSERT_TRUE(lastCheckAtRequest_);
            // This value was captured inside the transport, so it proves that the time was already
            // stored when the request went out.
            EXPECT_GE(*lastCheckAtRequest_, now);
        } else {
            // A skipped check must not move the stored time, or frequent launches would keep
            // pushing the next check away.
            EXPECT_EQ(defaults_.doubleForKey(kLastCheck), c.last);
        }
    }
}

// At launch, failures, unreadable versions and being up to date stay silent, unlike in the manual
// check. Putting off 2.0 silences that version alone: 2.1 alerts again.
TEST_F(UpdateCheckerTest, LaunchCheckAlertsOnlyForNewVersionsNotPutOff) {
    struct Case {
        UpdateTransportReply reply;
        std::optional<QString> ignored;
        bool alerts;
    };
    UpdateTransportReply unreachable;
    unreachable.transferError = true;
    const Case cases[] = {
        {httpReply(200, answerFor("2.0")), std::nullopt, true},
        {httpReply(200, answerFor("2.0")), QStringLiteral("2.0"), false},
        {httpReply(200, answerFor("2.1")), QStringLiteral("2.0"), true},
        {httpReply(200, answerFor("1.9.3")), std::nullopt, false},
        {httpReply(200, answerFor("1.0")), std::nullopt, false},
        {unreachable, std::nullopt, false},
        {httpReply(500, answerFor("2.0")), std::nullopt, false},
        {httpReply(200, answerFor("latest-beta")), std::nullopt, false},
    };
    for (const Case& c : cases) {
        presenters_.alerts.clear();
        // Otherwise the time stored by the previous case would hold back this one's request, and a
        // missing alert would prove nothing.
        defaults_.removeObjectForKey(kLastCheck);
        if (c.ignored) {
            defaults_.setString(*c.ignored, kIgnored);
        } else {
            defaults_.removeObjectForKey(kIgnored);
        }
        reply_ = c.reply;
        runCheck(&UpdateChecker::checkAtLaunch);
        EXPECT_EQ(presenters_.alerts.size(), c.alerts ? 1u : 0u) << c.reply.body.toStdString();
    }
}

// The real transport against a local server on a free port.
TEST_F(UpdateCheckerTest, DefaultTransportReadsStatusAndBody) {
    QTcpServer server;
    // Port 0 lets the system choose a free port.
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    QByteArray requestLine;
    QObject::connect(&server, &QTcpServer::newConnection, [&] {
        QTcpSocket* socket = server.nextPendingConnection();
        // With the socket as context object, the connection ends together with the socket it
        // captures.
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [&, socket] {
            const QByteArray request = socket->readAll();
            requestLine = request.left(request.indexOf("\r\n"));
            const QByteArray body = answerFor("2.0");
            socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                          QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
            // Closes only after the pending bytes are written, so the answer is not cut off.
            socket->disconnectFromHost();
        });
    });
    std::optional<UpdateTransportReply> reply;
    UpdateChecker::defaultTransport()(
        QUrl(QStringLiteral("http://127.0.0.1:%1/api/update?product=kelpaminter&version=1")
                 .arg(server.serverPort())),
        [&](UpdateTransportReply r) { reply = r; });
    // The server lives on this thread too, so its handlers run only while the event loop is being
    // pumped.
    ASSERT_TRUE(pumpUntil([&] { return reply.has_value(); }, 10.0));
    // Path and query must reach the server unchanged.
    EXPECT_EQ(requestLine, "GET /api/update?product=kelpaminter&version=1 HTTP/1.1");
    EXPECT_FALSE(reply->transferError);
    EXPECT_TRUE(reply->isHTTP);
    EXPECT_EQ(reply->statusCode, 200);
    EXPECT_EQ(UpdateChecker::parseReply(*reply).latestVersion, QStringLiteral("2.0"));
}

TEST_F(UpdateCheckerTest, DefaultTransportReportsARefusedConnection) {
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    // Listening first and closing again yields a port number that was free a moment ago, so the
    // connection is refused.
    const quint16 port = server.serverPort();
    server.close(); // nothing listens there now
    std::optional<UpdateTransportReply> reply;
    UpdateChecker::defaultTransport()(QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(port)),
                                      [&](UpdateTransportReply r) { reply = r; });
    ASSERT_TRUE(pumpUntil([&] { return reply.has_value(); }, 10.0));
    EXPECT_TRUE(reply->transferError);
    // A failed transfer goes through the same parser and gives an info without a version.
    EXPECT_FALSE(UpdateChecker::parseReply(*reply).latestVersion);
}

// Both alerts mean that there is nothing to download, so the style is what sets a good answer
// apart from a failed check.
TEST_F(UpdateCheckerTest, BeingUpToDateIsNewsAndAFailureAWarning) {
    UpdateTransportReply unreachable;
    unreachable.transferError = true;
    const std::pair<UpdateTransportReply, ShellAlert::Style> cases[] = {
        {httpReply(200, answerFor("1.9.3")), ShellAlert::Style::Informational},
        {unreachable, ShellAlert::Style::Warning},
    };
    for (const auto& [reply, style] : cases) {
        presenters_.alerts.clear();
        reply_ = reply;
        runCheck(&UpdateChecker::checkManually);
        ASSERT_EQ(presenters_.alerts.size(), 1u);
        EXPECT_EQ(presenters_.alerts[0].alert.style, style)
            << presenters_.alerts[0].alert.message.toStdString();
    }
}

} // namespace
