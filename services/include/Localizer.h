#pragma once
// The interface language: the current code ("zh-Hans" or "en"), its table of
// texts, the choice kept under the user default "LanguageCode", and the
// switch at run time that posts ZorvaneLanguageChangedNotification (object:
// the new code) so that menus and windows rebuild their texts.
//
// Lookups and language changes run on the main thread; shared() is safe
// from any thread. User-interface code reads every text through loc().

#include <UserDefaults.h>

#include <QHash>
#include <QString>
#include <QStringList>

class Localizer {
  public:
    // The user default that holds the current code.
    static constexpr char kLanguageDefaultsKey[] = "LanguageCode";

    // The process's instance, created on first use (exactly once). It lives
    // until the process ends.
    static Localizer& shared();

    // A localiser over `defaults` (the application's when not given): reads
    // the stored code, and on first run stores the system default at once.
    explicit Localizer(UserDefaults defaults = UserDefaults());
    Localizer(const Localizer&) = delete;
    Localizer& operator=(const Localizer&) = delete;

    // The text for `key` in the current language, else the Chinese text,
    // else the key itself.
    QString t(const QString& key) const;

    // "zh-Hans", "en", in this order.
    const QStringList& availableCodes() const { return _codes; }

    const QString& currentCode() const { return _currentCode; }
    // Only stores the code: switches no table and persists nothing.
    void setCurrentCode(const QString& code) { _currentCode = code; }

    // The language's own name ("简体中文", "English", ...), or the code itself
    // when it has none.
    static QString displayNameForCode(const QString& code);

    // Switches the language: a code that is not offered becomes "zh-Hans";
    // the current code does nothing; else applies and stores it and posts
    // the notification on the default centre, on the caller's thread.
    void setCode(const QString& code);

    // "zh-Hans" when the user's first preferred language (from LANGUAGE, then
    // LC_ALL, LC_MESSAGES, LANG) is a Chinese one, else "en".
    static QString systemDefaultCode();

    // Makes `code` current and selects its table (the English one for "en",
    // the Chinese one for any other code); stores it when `persist`.
    void applyCode(const QString& code, bool persist);

  private:
    UserDefaults _defaults;
    const QHash<QString, QString>* _currentTable;
    const QHash<QString, QString>* _zhTable;
    QStringList _codes;
    QString _currentCode;
};

// The one lookup every text of the user interface goes through.
inline QString loc(const QString& key) {
    return Localizer::shared().t(key);
}
