#include "FileManager.h"

#include <QDir>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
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

// Closes its descriptor when it goes; close() reports the result once.
class FileDescriptor {
  public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() { close(); }
    void reset(int fd) {
        close();
        fd_ = fd;
    }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // 0, or the errno of a failed close (a late write error can show here).
    int close() {
        if (fd_ < 0) {
            return 0;
        }
        const int result = ::close(fd_);
        fd_ = -1;
        return result == 0 ? 0 : errno;
    }

  private:
    int fd_ = -1;
};

// A link at the target is written through, as before: the file it names is
// replaced, the link itself stays.
fs::path finalTarget(const fs::path& path) {
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(path, ec))) {
        const fs::path resolved = fs::weakly_canonical(path, ec);
        if (!ec) {
            return resolved;
        }
    }
    return path;
}

// Creates a fresh, hidden file beside `name` in the folder; its name, or ""
// with errno set.
std::string createTemporaryBeside(int dir, const std::string& name, FileDescriptor& file) {
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string candidate = "." + name + ".tmp-" + std::to_string(getpid()) + "-" +
                                      std::to_string(counter.fetch_add(1));
        // 0666 lets the umask decide, as for any new file the user writes.
        const int fd = openat(dir, candidate.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            file.reset(fd);
            return candidate;
        }
        if (errno != EEXIST) {
            return {};
        }
    }
    errno = EEXIST;
    return {};
}

// The permissions of the file being replaced, so a rewrite keeps them.
std::optional<mode_t> modeToKeep(int dir, const std::string& name) {
    struct stat info {};
    if (fstatat(dir, name.c_str(), &info, 0) != 0 || !S_ISREG(info.st_mode)) {
        return std::nullopt;
    }
    return info.st_mode & 07777;
}

// Writes every byte, syncs and checks that the file holds exactly them: a
// full disk or a file-size limit shows as a short or failed write, and some
// file systems only report it at the sync. 0, or the errno of the failure.
int fillAndSync(int fd, const QByteArray& data, std::optional<mode_t> mode) {
    const char* bytes = data.constData();
    qsizetype left = data.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, bytes, size_t(left));
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written < 0) {
            return errno;
        }
        if (written == 0) {
            return ENOSPC;
        }
        bytes += written;
        left -= written;
    }
    if (fsync(fd) != 0) {
        return errno;
    }
    struct stat info {};
    if (fstat(fd, &info) != 0) {
        return errno;
    }
    if (info.st_size != off_t(data.size())) {
        return EIO;
    }
    if (mode && fchmod(fd, *mode) != 0) {
        return errno;
    }
    return 0;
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
    if (path.isEmpty()) {
        return fail(error, QStringLiteral("empty path"));
    }
    const fs::path target = finalTarget(toPath(path));
    const std::string name = target.filename().string();
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    const FileDescriptor dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) {
        return fail(error, describe(errno));
    }
    FileDescriptor file;
    const std::string temporary = createTemporaryBeside(dir.get(), name, file);
    if (temporary.empty()) {
        return fail(error, describe(errno));
    }
    const int code = fillAndSync(file.get(), data, modeToKeep(dir.get(), name));
    const int closed = file.close();
    if (code != 0 || closed != 0) {
        unlinkat(dir.get(), temporary.c_str(), 0);
        return fail(error, describe(code != 0 ? code : closed));
    }
    if (renameat(dir.get(), temporary.c_str(), dir.get(), name.c_str()) != 0) {
        const int renameError = errno;
        unlinkat(dir.get(), temporary.c_str(), 0);
        return fail(error, describe(renameError));
    }
    // The new name must survive a crash too; a folder that cannot be synced
    // leaves the new file in place, but its durability is not assured.
    if (fsync(dir.get()) != 0 && errno != EINVAL) {
        return fail(error, describe(errno));
    }
    return true;
}
