#pragma once
// The application's bundle information: the versions CMake sets
// ("CFBundleShortVersionString", "CFBundleVersion") and its resource folder;
// and string values of a bundle's property list (Contents/Info.plist).
// Any thread.

#include <QString>

#include <optional>

class MainBundle {
  public:
    // The value of an information key, or nullopt when the key is not set.
    static std::optional<QString> objectForInfoDictionaryKey(const QString& key);
    // The folder the application carries its resources in.
    static QString resourcePath();

    // Tests: override a key (nullopt: the key is missing); clear restores
    // the built-in values.
    static void setInfoValueForTesting(const QString& key, std::optional<QString> value);
    static void clearInfoValuesForTesting();
};

class PropertyList {
  public:
    // The string under a top-level key of an XML property list; nullopt when
    // the file cannot be read or parsed, the key is missing, or its value is
    // not a string.
    static std::optional<QString> stringForKey(const QString& plistPath, const QString& key);
};
