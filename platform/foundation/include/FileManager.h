#pragma once
// File operations the application needs, with the platform's semantics:
// moves never overwrite an existing target and still work across file
// systems; removal never follows a symbolic link. Any thread; no state.
// Failures return false and, when `error` is given, a readable reason.

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>

#include <optional>

class FileManager {
  public:
    // Whether the path names an existing file or folder (links followed).
    static bool fileExists(const QString& path);
    // Whether anything at all is at the path, a dangling link included.
    static bool itemExists(const QString& path);
    static bool isDirectory(const QString& path);
    static bool isSymbolicLink(const QString& path);

    // Creates the folder, with its missing parents when asked; an existing
    // folder is success.
    static bool createDirectory(const QString& path, bool withIntermediateDirectories = true,
                                QString* error = nullptr);
    // Removes a file, a link (not its target) or a folder with its contents.
    // A missing path is a failure.
    static bool removeItem(const QString& path, QString* error = nullptr);

    // Moves a file or folder to `to`. Fails, changing nothing, when anything
    // exists at `to`. Across file systems the item is copied beside its
    // target first, put in place without overwriting, and only then removed
    // from `from`.
    static bool moveItem(const QString& from, const QString& to, QString* error = nullptr);

    // The names in a folder (no "." or ".."), or nullopt when it cannot be listed.
    static std::optional<QStringList> contentsOfDirectory(const QString& path);
    // The modification time, or nullopt when it cannot be read.
    static std::optional<QDateTime> modificationDate(const QString& path);
    // The size in bytes of a file; 0 when it does not exist.
    static qint64 fileSize(const QString& path);

    // Writes bytes atomically (the folder must exist): into a new file beside
    // the target, checked to hold every byte on the disk, then renamed over
    // the target and the folder synced. On any failure (a full disk, a
    // file-size limit) the old file stays as it was, no temporary file is
    // left, and false comes back with the reason. A rewrite keeps the old
    // file's permissions.
    static bool writeAtomically(const QByteArray& data, const QString& path,
                                QString* error = nullptr);
};
