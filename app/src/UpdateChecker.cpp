/*
 * Asks the server for the latest release, compares it with the running version and offers a newer
 * one in an alert. Both checks go through fetchUpdateInfo: a transport fetches the reply,
 * parseReply turns it into an UpdateInfo, and the completion receives that through the main queue.
 * Failed requests and unreadable replies arrive as an UpdateInfo without a version, which the
 * manual check reports and the launch check passes over in silence. User defaults keep the time of
 * the last launch check and the version the user put off; only the launch check reads them.
 */
#include "UpdateChecker.h"

#include "ShellPresenters.h"

#include <DispatchQueue.h>
#include <Localizer.h>
#include <MainBundle.h>
#include <StringFormat.h>
#include <UserDefaults.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>

#include <algorithm>
#include <limits>
#include <vector>

#ifndef KP_SERVER_BASE_URL
// Paths beginning with "/" are appended to this text as it stands, so a value set by the build
// should not end in a slash.
#define KP_SERVER_BASE_URL "https://www.zorvane.example"
#endif

const char kZorvaneServerBaseURL[] = KP_SERVER_BASE_URL;

namespace {

constexpr char kLastCheckKey[] = "UpdateChecker.LastCheckMs";
constexpr char kIgnoredVersionKey[] = "UpdateChecker.IgnoredVersion";
constexpr double kCheckIntervalMs = 86'400'000.0;
constexpr int kRequestTimeoutMs = 8000;

// Empty unless setTransportForTesting has filled it; while it is empty, fetchUpdateInfo uses
// defaultTransport.
UpdateChecker::Transport& transportOverride() {
    static UpdateChecker::Transport transport;
    return transport;
}

// The leading integer of a version part, white space and a sign skipped;
// nothing when the part does not begin with one. Saturates instead of
// overflowing on absurdly long digit runs.
std::optional<qint64> leadingInteger(QStringView part) {
    qsizetype i = 0;
    while (i < part.size() && part[i].isSpace()) {
        ++i;
    }
    bool negative = false;
    if (i < part.size() && (part[i] == u'-' || part[i] == u'+')) {
        negative = part[i] == u'-';
        ++i;
    }
    // At least one digit has to follow: "beta" and "-" give nothing, while "12beta" gives 12,
    // since the loop below stops at the first character that is not a digit.
    if (i >= part.size() || part[i] < u'0' || part[i] > u'9') {
        return std::nullopt;
    }
    // A value at the limit can still take one more digit without overflow. Above it, the next
    // digit pins the value to max / 10, which is itself above the limit, so further digits leave
    // it there.
    constexpr qint64 limit = std::numeric_limits<qint64>::max() / 10 - 9;
    qint64 value = 0;
    for (; i < part.size() && part[i] >= u'0' && part[i] <= u'9'; ++i) {
        value = value > limit ? std::numeric_limits<qint64>::max() / 10
                              : value * 10 + (part[i].unicode() - u'0');
    }
    return negative ? -value : value;
}

std::optional<QString> stringMember(const QJsonObject& object, const char* name) {
    const QJsonValue value = object.value(QLatin1String(name));
    if (!value.isString()) {
        return std::nullopt;
    }
    return value.toString();
}

// A missing member or one that is not an array gives nothing; an array gives a list, possibly
// empty. Elements of other types are dropped: ["a", 5, "b"] becomes a, b.
std::optional<QStringList> stringArrayMember(const QJsonObject& object, const char* name) {
    const QJsonValue value = object.value(QLatin1String(name));
    if (!value.isArray()) {
        return std::nullopt;
    }
    QStringList strings;
    for (const QJsonValue& element : value.toArray()) {
        if (element.isString()) {
            strings.append(element.toString());
        }
    }
    return strings;
}

void openIfValid(const std::optional<QUrl>& url) {
    if (url && shellPresenters().openURL) {
        shellPresenters().openURL(*url);
    }
}

// The result refers into info and must not be used after info is gone.
const std::optional<QStringList>& notesForInterfaceLanguage(const UpdateInfo& info) {
    return Localizer::shared().currentCode() == QLatin1String("en") ? info.notesEn : info.notes;
}

// Without a presenter the answer is -1, the same as when no listed button was clicked.
AlertResponse runAlert(const ShellAlert& alert) {
    return shellPresenters().runModalAlert ? shellPresenters().runModalAlert(alert) : -1;
}

} // namespace

QString UpdateChecker::currentVersion() {
    const std::optional<QString> version =
        MainBundle::objectForInfoDictionaryKey(QStringLiteral("CFBundleShortVersionString"));
    // The fallback "0" keeps the comparison working when the bundle has no version: a published
    // "1.0" then counts as newer.
    return version && !version->isEmpty() ? *version : QStringLiteral("0");
}

namespace {

// A version's parts as numbers; nothing when a part has none.
std::optional<std::vector<qint64>> versionParts(const QString& version) {
    std::vector<qint64> values;
    // split keeps empty parts, so "1..2" and an empty string each contain a part without a number,
    // which makes the whole version unreadable.
    for (const QString& part : version.split(u'.')) {
        const std::optional<qint64> value = leadingInteger(part);
        if (!value) {
            return std::nullopt;
        }
        values.push_back(*value);
    }
    return values;
}

} // namespace

// Gives -1, 0 or 1 for a older than, equal to or newer than b, and nothing when either is
// unreadable. Parts compare as numbers from the left, so "1.10" is newer than "1.9".
std::optional<int> UpdateChecker::compareVersions(const QString& a, const QString& b) {
    const std::optional<std::vector<qint64>> partsA = versionParts(a);
    const std::optional<std::vector<qint64>> partsB = versionParts(b);
    if (!partsA || !partsB) {
        return std::nullopt;
    }
    const size_t count = std::max(partsA->size(), partsB->size());
    for (size_t i = 0; i < count; ++i) {
        // The shorter version is padded with zeros, which makes "1.2" equal to "1.2.0".
        const qint64 valueA = i < partsA->size() ? (*partsA)[i] : 0;
        const qint64 valueB = i < partsB->size() ? (*partsB)[i] : 0;
        if (valueA != valueB) {
            return valueA < valueB ? -1 : 1;
        }
    }
    return 0;
}

QString UpdateChecker::joinNotes(const std::optional<QStringList>& notes) {
    if (!notes || notes->isEmpty()) {
        return {};
    }
    QString text;
    for (const QString& note : *notes) {
        text += StringWithFormat("• %@", note);
        text += u'\n';
    }
    // Each note was given a line break; the last one goes, so A and B become two lines with no
    // empty line after them.
    text.chop(1);
    return text;
}

UpdateInfo UpdateChecker::parseReply(const UpdateTransportReply& reply) {
    // Only a complete HTTP 200 answer with a body is parsed. Every rejection returns an UpdateInfo
    // with nothing filled in, which callers recognise by the missing latestVersion.
    if (reply.transferError || !reply.isHTTP || reply.statusCode != 200 || reply.body.isEmpty()) {
        return {};
    }
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(reply.body, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        return {};
    }
    const QJsonObject object = document.object();
    UpdateInfo info;
    // Members are read independently: a missing or mistyped one stays empty without spoiling the
    // others.
    info.latestVersion = stringMember(object, "latest_version");
    info.downloadPath = stringMember(object, "download_url");
    info.notes = stringArrayMember(object, "notes");
    info.notesEn = stringArrayMember(object, "notes_en");
    return info;
}

std::optional<QUrl> UpdateChecker::downloadURL(const std::optional<QString>& downloadPath) {
    if (!downloadPath) {
        return std::nullopt;
    }
    const QUrl base(QString::fromUtf8(kZorvaneServerBaseURL), QUrl::StrictMode);
    const QUrl url(QString::fromUtf8(kZorvaneServerBaseURL) + *downloadPath, QUrl::StrictMode);
    // The server's path is appended to our own address; a path that does not
    // start with "/" (such as "@elsewhere.example/") would move the link to
    // another host, so only addresses on the vendor's server are opened.
    if (!downloadPath->startsWith(u'/') || !url.isValid() || url.scheme() != base.scheme() ||
        url.host() != base.host() || url.port() != base.port() || !url.userInfo().isEmpty()) {
        return std::nullopt;
    }
    return url;
}

QString UpdateChecker::requestAddress() {
    return StringWithFormat("%@/api/update?product=kelpaminter&version=%@",
                            QString::fromUtf8(kZorvaneServerBaseURL), currentVersion());
}

UpdateChecker::Transport UpdateChecker::defaultTransport() {
    return [](const QUrl& url, std::function<void(UpdateTransportReply)> answer) {
        // Owned by the application object, so it ends with it.
        static QPointer<QNetworkAccessManager> manager;
        // The QPointer becomes null when the application object destroys the manager, so a later
        // application object gets a new one instead of a dangling pointer.
        if (manager == nullptr) {
            manager = new QNetworkAccessManager(QCoreApplication::instance());
        }
        QNetworkRequest request(url);
        // This limits the time without any data moving, not the whole download; when it expires
        // the request is aborted and finished still fires.
        request.setTransferTimeout(kRequestTimeoutMs);
        request.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                             QNetworkRequest::AlwaysNetwork);
        request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
        QNetworkReply* reply = manager->get(request);
        QObject::connect(
            reply, &QNetworkReply::finished, reply, [reply, answer = std::move(answer)] {
                UpdateTransportReply result;
                const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
                // The status attribute is set only for HTTP replies; otherwise isHTTP is false and
                // statusCode becomes 0.
                result.isHTTP = status.isValid();
                result.statusCode = status.toInt();
                result.transferError = reply->error() != QNetworkReply::NoError;
                result.body = reply->readAll();
                // The body has been copied out by now. The reply has to be released here, and
                // deleteLater is needed because its own signal is still being handled.
                reply->deleteLater();
                answer(std::move(result));
            });
    };
}

void UpdateChecker::setTransportForTesting(Transport transport) {
    transportOverride() = std::move(transport);
}

void UpdateChecker::fetchUpdateInfo(std::function<void(const UpdateInfo&)> completion) {
    // Each outcome goes through the main queue, even an address rejected below, so completion is
    // not called directly from fetchUpdateInfo or from the transport's callback.
    auto deliver = [completion = std::move(completion)](UpdateInfo info) {
        DispatchQueue::main().async([completion, info = std::move(info)] { completion(info); });
    };
    const QUrl url(requestAddress(), QUrl::StrictMode);
    if (!url.isValid() || url.isRelative()) {
        deliver({});
        return;
    }
    const Transport transport = transportOverride() ? transportOverride() : defaultTransport();
    transport(url, [deliver](UpdateTransportReply reply) { deliver(parseReply(reply)); });
}

void UpdateChecker::showFailedAlert() {
    runAlert({ShellAlert::Style::Warning,
              loc("update.failedTitle"),
              loc("update.failedMsg"),
              {loc("common.ok")}});
}

void UpdateChecker::showUpToDateAlert() {
    runAlert({ShellAlert::Style::Informational,
              loc("update.upToDateTitle"),
              StringWithFormat(loc("update.upToDateMsg"), currentVersion()),
              {loc("common.ok")}});
}

void UpdateChecker::showAvailableAlert(const QString& latest,
                                       const std::optional<QString>& downloadPath,
                                       const std::optional<QStringList>& notes) {
    QString text = StringWithFormat(loc("update.availableMsg"), latest, currentVersion());
    const QString joined = joinNotes(notes);
    if (!joined.isEmpty()) {
        text += QStringLiteral("\n\n") + joined;
    }
    text += QStringLiteral("\n\n") + loc("update.availableQuestion");
    const AlertResponse response = runAlert({ShellAlert::Style::Informational,
                                             loc("update.availableTitle"),
                                             text,
                                             {loc("update.download"), loc("update.later")}});
    // 0 is the download button, first in the list above. The version is not stored in that case,
    // so a later launch check can offer it again if it was not installed.
    if (response == 0) {
        openIfValid(downloadURL(downloadPath));
        return;
    }
    UserDefaults().setString(latest, QString::fromLatin1(kIgnoredVersionKey));
}

void UpdateChecker::checkManually() {
    fetchUpdateInfo([](const UpdateInfo& info) {
        // An answer without a readable version is a failed check, never
        // "up to date".
        const std::optional<int> order =
            info.latestVersion ? compareVersions(*info.latestVersion, currentVersion())
                               : std::nullopt;
        // Only 1 means a newer release; 0 and -1, a server version equal to or older than this
        // one, both count as up to date. The ignored version is not consulted, so a release put
        // off earlier is offered again here.
        if (!order) {
            showFailedAlert();
        } else if (*order == 1) {
            showAvailableAlert(*info.latestVersion, info.downloadPath,
                               notesForInterfaceLanguage(info));
        } else {
            showUpToDateAlert();
        }
    });
}

void UpdateChecker::checkAtLaunch() {
    UserDefaults defaults;
    const double now = static_cast<double>(QDateTime::currentMSecsSinceEpoch());
    double last = defaults.doubleForKey(QString::fromLatin1(kLastCheckKey)).value_or(0.0);
    // Written as a negation so that a stored NaN, for which each comparison is false, is also
    // reset to 0.
    if (!(last <= now)) {
        last = 0; // a time still to come (a clock set back) means no check was made
    }
    if (now - last < kCheckIntervalMs) {
        return;
    }
    // Stored before the request is sent, so a failed check also uses up the interval and the next
    // attempt waits 24 hours.
    defaults.setDouble(now, QString::fromLatin1(kLastCheckKey));
    fetchUpdateInfo([](const UpdateInfo& info) {
        // An empty optional differs from 1, so an unreadable version leaves here as well.
        if (!info.latestVersion || compareVersions(*info.latestVersion, currentVersion()) != 1) {
            return; // no readable version, or not newer
        }
        const std::optional<QString> ignored =
            UserDefaults().stringForKey(QString::fromLatin1(kIgnoredVersionKey));
        // Compared as text, so only the exact version string put off earlier is silenced.
        if (ignored && *ignored == *info.latestVersion) {
            return;
        }
        showAvailableAlert(*info.latestVersion, info.downloadPath, notesForInterfaceLanguage(info));
    });
}
