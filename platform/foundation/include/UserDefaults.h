#pragma once
// The user's defaults: one typed store over QSettings, kept as a JSON file
// (FoundationPaths::userDefaultsFilePath()) so that every value keeps its type.
//
// Readers answer std::nullopt for a missing key and for a value that cannot
// be read as the asked type, so each caller applies its own default. Like the
// platform's defaults, numbers stored as text ("48000") and texts such as
// "YES"/"true" read as numbers and Booleans; a number reads as its text.
//
// Any thread; every call reads the file's current state (several UserDefaults
// objects on one file see each other's writes at once).

#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <optional>

class UserDefaults {
  public:
    // The application's defaults; the file path is read from the environment now.
    UserDefaults();
    // A defaults store in another file (tests, tools).
    explicit UserDefaults(QString filePath);

    const QString& filePath() const { return filePath_; }

    // ---- Reading ----------------------------------------------------------
    bool hasKey(const QString& key) const;
    // The stored value as it is; an invalid QVariant when missing.
    QVariant objectForKey(const QString& key) const;
    std::optional<QString> stringForKey(const QString& key) const;
    std::optional<bool> boolForKey(const QString& key) const;
    std::optional<qint64> integerForKey(const QString& key) const;
    std::optional<double> doubleForKey(const QString& key) const;
    // An array whose every element is a text; nullopt otherwise.
    std::optional<QStringList> stringArrayForKey(const QString& key) const;
    std::optional<QVariantList> arrayForKey(const QString& key) const;
    std::optional<QVariantMap> dictionaryForKey(const QString& key) const;

    // ---- Writing ----------------------------------------------------------
    // Values are stored as JSON would hold them: texts, numbers, Booleans,
    // arrays (QVariantList, QStringList) and dictionaries (QVariantMap).
    void setObject(const QVariant& value, const QString& key);
    void setString(const QString& value, const QString& key);
    void setBool(bool value, const QString& key);
    void setInteger(qint64 value, const QString& key);
    void setDouble(double value, const QString& key);
    void removeObjectForKey(const QString& key);
    // Writes pending changes now (they are written anyway); false on failure.
    bool synchronize();

  private:
    QString filePath_;
};
