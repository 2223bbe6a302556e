/*
 * Turns text keys into texts of the chosen language. The constructor takes the stored language
 * code or, if none is stored, derives one from the environment and stores it, so later starts no
 * longer look at the environment. setCode() switches at run time and tells observers by
 * notification. Both go through applyCode(), which changes the code and the table pointer
 * together; t() reads that pointer.
 */
#include "Localizer.h"

#include "LangTable_en.h"
#include "LangTable_zhHans.h"

#include <NotificationCenter.h>

#include <QByteArray>
#include <QVariant>

#include <cstdlib>
#include <utility>

namespace {

const QString kZhHans = QStringLiteral("zh-Hans");
const QString kEnglish = QStringLiteral("en");

const QHash<QString, QString>& tableForCode(const QString& code) {
    return code == kEnglish ? LangTable_en() : LangTable_zhHans();
}

// An unset variable and one set to nothing both give an empty string, so callers need a single
// test.
QString environmentValue(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? QString() : QString::fromLocal8Bit(value);
}

// The user's preferred languages, most wanted first: the LANGUAGE list, then
// the locale that rules messages. "C" and "POSIX" name no language.
QStringList preferredLanguages() {
    QStringList languages;
    for (const QString& entry : environmentValue("LANGUAGE").split(u':', Qt::SkipEmptyParts)) {
        languages.append(entry);
    }
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const QString value = environmentValue(name);
        if (value.isEmpty()) {
            continue;
        }
        // "zh_CN.UTF-8" becomes "zh_CN" and "de_DE@euro" becomes "de_DE": encoding and modifier do
        // not name the language.
        const QString locale = value.section(u'.', 0, 0).section(u'@', 0, 0);
        if (locale != QLatin1String("C") && locale != QLatin1String("POSIX")) {
            languages.append(locale);
        }
        break; // the first set variable rules, even when it names no language
    }
    return languages;
}

} // namespace

Localizer& Localizer::shared() {
    static Localizer instance; // one-time initialisation, safe from any thread
    return instance;
}

Localizer::Localizer(UserDefaults defaults)
    : _defaults(std::move(defaults)), _currentTable(&LangTable_zhHans()),
      _zhTable(&LangTable_zhHans()), _codes{kZhHans, kEnglish} {
    QString code =
        _defaults.stringForKey(QString::fromLatin1(kLanguageDefaultsKey)).value_or(QString());
    if (code.isEmpty()) {
        code = systemDefaultCode();
        _defaults.setString(code, QString::fromLatin1(kLanguageDefaultsKey));
    }
    applyCode(code, false);
}

// The last resort is the key itself, so a missing text shows up as, say, "menu.edit" and not as a
// blank.
QString Localizer::t(const QString& key) const {
    if (const auto found = _currentTable->constFind(key); found != _currentTable->constEnd()) {
        return found.value();
    }
    if (const auto found = _zhTable->constFind(key); found != _zhTable->constEnd()) {
        return found.value();
    }
    return key;
}

QString Localizer::displayNameForCode(const QString& code) {
    static const QHash<QString, QString> names = {
        {QStringLiteral("en"), QStringLiteral("English")},
        {QStringLiteral("fr"), QString::fromUtf8("Français")},
        {QStringLiteral("ja"), QString::fromUtf8("日本語")},
        {QStringLiteral("ko"), QString::fromUtf8("한국어")},
        {QStringLiteral("ru"), QString::fromUtf8("Русский")},
        {QStringLiteral("zh-Hans"), QString::fromUtf8("简体中文")},
    };
    return names.value(code, code);
}

void Localizer::setCode(const QString& code) {
    // An unknown code becomes Chinese, and that result is what gets compared, stored and
    // announced.
    const QString chosen = _codes.contains(code) ? code : kZhHans;
    if (chosen == _currentCode) {
        return;
    }
    applyCode(chosen, true);
    // Posted after the switch, so an observer that calls t() at once gets the new language.
    NotificationCenter::defaultCenter().postNotificationName(
        QString::fromLatin1(ZorvaneLanguageChangedNotification), QVariant(chosen));
}

// Only the first preference counts: LANGUAGE="en:zh_CN" gives "en", though Chinese is listed too.
// Any locale starting with "zh" gives "zh-Hans"; an empty list gives English.
QString Localizer::systemDefaultCode() {
    const QStringList languages = preferredLanguages();
    if (!languages.isEmpty() && languages.first().startsWith(QLatin1String("zh"))) {
        return kZhHans;
    }
    return kEnglish;
}

void Localizer::applyCode(const QString& code, bool persist) {
    _currentCode = code;
    _currentTable = &tableForCode(code);
    if (persist) {
        _defaults.setString(code, QString::fromLatin1(kLanguageDefaultsKey));
    }
}
