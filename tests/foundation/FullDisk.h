#pragma once
// Two ways to make a write run out of room, for the tests of atomic saves:
// - FileSizeLimit lowers this process's file-size limit (RLIMIT_FSIZE) with
//   SIGXFSZ ignored, so a write past it fails with EFBIG instead of killing
//   the test; the old limit and signal disposition come back on destruction.
// - FullFileSystem mounts a small tmpfs (when the test may mount, as root in
//   CI) and fills it to the last byte, so any new file's data meets ENOSPC.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>

#include <sys/mount.h>
#include <sys/resource.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &saved_);
        savedSignal_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit lowered = saved_;
        lowered.rlim_cur = bytes;
        active_ = setrlimit(RLIMIT_FSIZE, &lowered) == 0;
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, savedSignal_);
    }
    bool active() const { return active_; }

  private:
    rlimit saved_{};
    void (*savedSignal_)(int) = SIG_DFL;
    bool active_ = false;
};

class FullFileSystem {
  public:
    explicit FullFileSystem(const QString& mountPoint) : mountPoint_(mountPoint) {
        QDir().mkpath(mountPoint);
        mounted_ = ::mount("tmpfs", path(), "tmpfs", 0, "size=256k,mode=0700") == 0;
    }
    FullFileSystem(const FullFileSystem&) = delete;
    FullFileSystem& operator=(const FullFileSystem&) = delete;
    ~FullFileSystem() {
        if (mounted_) {
            ::umount2(path(), MNT_DETACH);
        }
    }
    bool mounted() const { return mounted_; }
    const QString& folder() const { return mountPoint_; }

    // Fills every free block with one file; true when the disk ended full.
    bool fill() const {
        const QByteArray filler = (mountPoint_ + "/.filler").toLocal8Bit();
        const int fd = ::open(filler.constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0) {
            return false;
        }
        const char block[4096] = {};
        int error = 0;
        for (;;) {
            const ssize_t n = ::write(fd, block, sizeof block);
            if (n <= 0) {
                error = n < 0 ? errno : ENOSPC;
                break;
            }
        }
        // The last partial block, so not even a byte of a page is left.
        while (::write(fd, block, 1) == 1) {
        }
        ::close(fd);
        return error == ENOSPC;
    }

  private:
    const char* path() const {
        path_ = mountPoint_.toLocal8Bit();
        return path_.constData();
    }
    QString mountPoint_;
    mutable QByteArray path_;
    bool mounted_ = false;
};
