#pragma once
// The update check against the vendor's server: once a day, quietly, about
// two seconds after launch, and on request from the Support menu. Main
// thread only; the request goes out through the update transport.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <optional>

// The vendor server's base URL: an absolute URL without a trailing slash
// (every address built from it appends a path that begins with "/"). Set at
// build time (CMake cache variable KP_SERVER_BASE_URL).
extern const char kZorvaneServerBaseURL[];

// What the transport brought back for one request.
struct UpdateTransportReply {
    bool transferError = false; // no answer at all (network error, time-out)
    bool isHTTP = false;
    int statusCode = 0;
    QByteArray body;
};

// The update information of one check; every member may be missing.
struct UpdateInfo {
    std::optional<QString> latestVersion;
    std::optional<QString> downloadPath;
    std::optional<QStringList> notes;   // Simplified Chinese
    std::optional<QStringList> notesEn; // English
};

class UpdateChecker {
  public:
    UpdateChecker() = delete;

    // The Support menu's check: always ends with an alert.
    static void checkManually();
    // The launch check: at most once in 24 h, silent unless a newer version
    // that the user has not put off exists.
    static void checkAtLaunch();

    // Sends the request and calls `completion` exactly once, always later on
    // the main queue.
    static void fetchUpdateInfo(std::function<void(const UpdateInfo&)> completion);

    // The main bundle's short version, else "0".
    static QString currentVersion();
    // Dotted-number comparison: -1, 0 or 1 (1.10 > 1.9, 1.2 == 1.2.0); each
    // part counts by the integer it begins with ("3beta" is 3). Nothing when
    // either text is no version: empty, or a part without a leading integer
    // ("latest-beta", "x.1", "1..2").
    static std::optional<int> compareVersions(const QString& a, const QString& b);
    // "• note" lines joined with line feeds; empty for no notes.
    static QString joinNotes(const std::optional<QStringList>& notes);
    // The update information of a reply, applying the acceptance rules
    // (no error, HTTP 200, a non-empty body holding a JSON object).
    static UpdateInfo parseReply(const UpdateTransportReply& reply);
    // The address of the download page, or nothing when the path is missing
    // or would leave the vendor's server.
    static std::optional<QUrl> downloadURL(const std::optional<QString>& downloadPath);
    // The address of the request for the current version.
    static QString requestAddress();

    static void showFailedAlert();
    static void showUpToDateAlert();
    static void showAvailableAlert(const QString& latest,
                                   const std::optional<QString>& downloadPath,
                                   const std::optional<QStringList>& notes);

    // How requests go out: the transport gets the address and answers once
    // through `reply`, on the main thread. The default is a GET through
    // QNetworkAccessManager (8 s time-out, no cached answers).
    using Transport = std::function<void(const QUrl&, std::function<void(UpdateTransportReply)>)>;
    static Transport defaultTransport();
    // Tests: replace the transport (an empty one restores the default).
    static void setTransportForTesting(Transport transport);
};
