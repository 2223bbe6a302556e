#include "FileManager.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace {

fs::path toPath(const QString& path) {
    return fs::path(path.toStdString());
}

bool fail(QString* error, const QString& reason) {
    if (error != nullptr) {
        *error = reason;
    }
    return false;
}

QString describe(int code) {
    return QString::fromLocal8Bit(std::strerror(code));
}

// Renames without replacing anything at the target, atomically where the
// file system supports it.
int renameNoReplace(const fs::path& from, const fs::path& to) {
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return 0;
    }
    const int code = errno;
    if (code != EINVAL && code != ENOSYS) {
        return code;
    }
    // The file system lacks the flag: a hard link refuses an existing target
    // for files; a folder is checked first (the window is tiny and ours).
    struct stat info {};
    if (lstat(from.c_str(), &info) != 0) {
        return errno;
    }
    if (!S_ISDIR(info.st_mode)) {
        if (link(from.c_str(), to.c_str()) != 0) {
            return errno;
        }
        unlink(from.c_str());
        return 0;
    }
    if (lstat(to.c_str(), &info) == 0) {
        return EEXIST;
    }
    return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// Copies `from` to a fresh name beside `to`, keeping links as links and the
// modification times of files.
bool copyBeside(const fs::path& from, const fs::path& staging, QString* error) {
    std::error_code ec;
    fs::copy(from, staging, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    if (ec) {
        fs::remove_all(staging);
        return fail(error, QString::fromStdString(ec.message()));
    }
    return true;
}

} // namespace

bool FileManager::fileExists(const QString& path) {
    struct stat info {};
    return !path.isEmpty() && stat(toPath(path).c_str(), &info) == 0;
}

bool FileManager::itemExists(const QString& path) {
    struct stat info {};
    return !path.isEmpty() && lstat(toPath(path).c_str(), &info) == 0;
}

bool FileManager::isDirectory(const QString& path) {
    struct stat info {};
    return !path.isEmpty() && stat(toPath(path).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool FileManager::isSymbolicLink(const QString& path) {
    struct stat info {};
    return !path.isEmpty() && lstat(toPath(path).c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

bool FileManager::createDirectory(const QString& path, bool withIntermediateDirectories,
                                  QString* error) {
    if (path.isEmpty()) {
        return fail(error, QStringLiteral("empty path"));
    }
    if (isDirectory(path)) {
        return true;
    }
    std::error_code ec;
    if (withIntermediateDirectories) {
        fs::create_directories(toPath(path), ec);
    } else {
        fs::create_directory(toPath(path), ec);
    }
    if (ec && !isDirectory(path)) {
        return fail(error, QString::fromStdString(ec.message()));
    }
    return isDirectory(path) || fail(error, QStringLiteral("not a folder"));
}

bool FileManager::removeItem(const QString& path, QString* error) {
    if (!itemExists(path)) {
        return fail(error, describe(ENOENT));
    }
    std::error_code ec;
    fs::remove_all(toPath(path), ec); // removes a link itself, never its target
    if (ec) {
        return fail(error, QString::fromStdString(ec.message()));
    }
    return true;
}

bool FileManager::moveItem(const QString& from, const QString& to, QString* error) {
    if (from.isEmpty() || to.isEmpty()) {
        return fail(error, QStringLiteral("empty path"));
    }
    if (!itemExists(from)) {
        return fail(error, describe(ENOENT));
    }
    if (itemExists(to)) {
        return fail(error, describe(EEXIST));
    }
    const fs::path source = toPath(from);
    const fs::path target = toPath(to);
    const int code = renameNoReplace(source, target);
    if (code == 0) {
        return true;
    }
    if (code != EXDEV) {
        return fail(error, describe(code));
    }
    // Another file system: copy beside the target, put it in place without
    // overwriting, and remove the source only once the copy is in place.
    const fs::path staging = target.parent_path() / (".moving-" + std::to_string(getpid()) + "-" +
                                                     target.filename().string());
    if (!copyBeside(source, staging, error)) {
        return false;
    }
    const int placed = renameNoReplace(staging, target);
    if (placed != 0) {
        std::error_code ignored;
        fs::remove_all(staging, ignored);
        return fail(error, describe(placed));
    }
    std::error_code ec;
    fs::remove_all(source, ec);
    return true;
}

std::optional<QStringList> FileManager::contentsOfDirectory(const QString& path) {
    QDir dir(path);
    if (path.isEmpty() || !dir.exists()) {
        return std::nullopt;
    }
    std::error_code ec;
    fs::directory_iterator it(toPath(path), ec);
    if (ec) {
        return std::nullopt;
    }
    QStringList names;
    for (const fs::directory_entry& entry : it) {
        names.append(QString::fromStdString(entry.path().filename().string()));
    }
    return names;
}

std::optional<QDateTime> FileManager::modificationDate(const QString& path) {
    struct stat info {};
    if (path.isEmpty() || stat(toPath(path).c_str(), &info) != 0) {
        return std::nullopt;
    }
    const qint64 ms = qint64(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1000000;
    return QDateTime::fromMSecsSinceEpoch(ms);
}

qint64 FileManager::fileSize(const QString& path) {
    struct stat info {};
    if (path.isEmpty() || stat(toPath(path).c_str(), &info) != 0) {
        return 0;
    }
    return static_cast<qint64>(info.st_size);
}

bool FileManager::writeAtomically(const QByteArray& data, const QString& path, QString* error) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        return fail(error, file.errorString());
    }
    if (file.write(data) != data.size()) {
        const QString reason = file.errorString();
        file.cancelWriting();
        return fail(error, reason);
    }
    if (!file.commit()) {
        return fail(error, file.errorString());
    }
    return true;
}
