/*
 * Answers the application's info keys from values fixed at build time, unless a test has set an
 * override, and separately looks up one text in an XML property list. The overrides are shared by
 * the whole process under one mutex and stay until cleared.
 */
#include "MainBundle.h"

#include "FoundationPaths.h"

#include <QFile>
#include <QHash>
#include <QXmlStreamReader>

#include <mutex>

namespace {

// A key stored with nullopt differs from a key not stored: it makes a built-in key read as
// missing.
struct Overrides {
    std::mutex mutex;
    QHash<QString, std::optional<QString>> values;
};

Overrides& overrides() {
    static Overrides o;
    return o;
}

} // namespace

std::optional<QString> MainBundle::objectForInfoDictionaryKey(const QString& key) {
    {
        Overrides& o = overrides();
        std::lock_guard lock(o.mutex);
        const auto it = o.values.constFind(key);
        if (it != o.values.cend()) {
            return *it;
        }
    }
    if (key == u"CFBundleShortVersionString") {
        return QStringLiteral(KP_APP_SHORT_VERSION);
    }
    if (key == u"CFBundleVersion") {
        return QStringLiteral(KP_APP_BUILD_VERSION);
    }
    if (key == u"CFBundleIdentifier") {
        return QStringLiteral("com.zorvane.kelpaminter");
    }
    return std::nullopt;
}

QString MainBundle::resourcePath() {
    return FoundationPaths::applicationResourceDirectory();
}

void MainBundle::setInfoValueForTesting(const QString& key, std::optional<QString> value) {
    Overrides& o = overrides();
    std::lock_guard lock(o.mutex);
    o.values.insert(key, std::move(value));
}

void MainBundle::clearInfoValuesForTesting() {
    Overrides& o = overrides();
    std::lock_guard lock(o.mutex);
    o.values.clear();
}

std::optional<QString> PropertyList::stringForKey(const QString& plistPath, const QString& key) {
    QFile file(plistPath);
    if (!file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    QXmlStreamReader xml(&file);
    // plist > dict > (key, value)*: only the top-level dictionary counts.
    int depth = 0;
    bool keyMatched = false;
    while (!xml.atEnd()) {
        const QXmlStreamReader::TokenType token = xml.readNext();
        // plist is depth 1, dict 2, and its keys and values 3. Keys of a nested dictionary sit at
        // depth 4 or more, so they are never compared.
        if (token == QXmlStreamReader::StartElement) {
            ++depth;
            if (depth == 3) {
                if (xml.name() == u"key") {
                    keyMatched = xml.readElementText() == key;
                    --depth; // readElementText consumed the end element
                    continue;
                }
                if (keyMatched) {
                    if (xml.name() == u"string") {
                        return xml.readElementText();
                    }
                    // The value right after the matching key decides; one that is not a string
                    // ends the search.
                    return std::nullopt;
                }
            }
        } else if (token == QXmlStreamReader::EndElement) {
            --depth;
        }
    }
    // Reached when the key is absent or the XML is malformed, since atEnd() is also true after a
    // parse error.
    return std::nullopt;
}
