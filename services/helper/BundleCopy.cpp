/*
 * Walks a folder tree on open descriptors, either just checking it or copying it as well;
 * walkFolder does both, and a `to` of -1 selects the check. Each name is looked up with fstatat,
 * and folders and copied files are then opened through their parent's descriptor and compared with
 * that lookup. The first problem fills `why` and ends the whole walk. CopyBundle repeats the type
 * checks but does not look for Contents/Info.plist, so CheckBundle has to run before it.
 */
#include "BundleCopy.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace kp::helper {

Handle& Handle::operator=(Handle&& other) noexcept {
    // Without this test a self-move would close the descriptor and then keep its number.
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = other.release();
    }
    return *this;
}

Handle::~Handle() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

// Hands the descriptor over: the caller must close it, and the destructor no longer will.
int Handle::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

Handle OpenFolder(const std::string& path) {
    return OpenFolderAt(AT_FDCWD, path);
}

Handle OpenFolderAt(int parent, const std::string& name) {
    return Handle(openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

namespace {

constexpr size_t kCopyChunkBytes = 65536;

// Gives "Contents" for an empty folder and "Contents/Info.plist" one level down. The result serves
// messages and the callback; files are opened by their bare name.
std::string joined(const std::string& folder, const std::string& name) {
    return folder.empty() ? name : folder + "/" + name;
}

// Inode numbers are unique only within one file system, so the device has to match too.
bool sameItem(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The names in an opened folder, sorted; reads through its own handle so the
// caller's stays untouched.
bool listFolder(int folder, std::vector<std::string>& names) {
    // Opening "." gives a separate read offset; a dup would share the caller's, and a second
    // listing would start at the end.
    const int own = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = own >= 0 ? fdopendir(own) : nullptr;
    if (dir == nullptr) {
        // fdopendir takes over the descriptor only when it succeeds.
        if (own >= 0) {
            ::close(own);
        }
        return false;
    }
    errno = 0;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    // readdir returns null both at the end and on an error, and only errno tells them apart; it is
    // saved before closedir can change it.
    const int readError = errno;
    closedir(dir);
    std::sort(names.begin(), names.end());
    return readError == 0;
}

// write may take less than it was given: if 40000 of 65536 bytes go out, the next pass sends the
// remaining 25536. A result of 0 counts as failure, so the loop cannot spin.
bool writeAll(int fd, const char* bytes, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, bytes, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        bytes += n;
        size -= size_t(n);
    }
    return true;
}

bool copyContents(int in, int out) {
    std::vector<char> buffer(kCopyChunkBytes);
    for (;;) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            // End of input, reached at once for an empty file; success is reported only after the
            // data has been synced.
            return fsync(out) == 0;
        }
        if (!writeAll(out, buffer.data(), size_t(n))) {
            return false;
        }
    }
}

// Copies the regular file `name` that was listed as `listed`.
bool copyFile(int from, int to, const std::string& name, const struct stat& listed,
              const std::string& shown, std::string& why) {
    // O_NONBLOCK: something swapped in for the file (a pipe) must not hang
    // the helper before fstat refuses it.
    Handle in(openat(from, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat opened {};
    if (!in.valid() || fstat(in.get(), &opened) != 0 || !S_ISREG(opened.st_mode) ||
        !sameItem(opened, listed)) {
        why = "bundle changed while it was copied: " + shown;
        return false;
    }
    // Only the owner's execute bit is carried over: 04755 becomes 0755 and 0600 becomes 0644. The
    // process umask still applies when the file is created.
    const mode_t mode = (opened.st_mode & S_IXUSR) != 0 ? 0755 : 0644;
    Handle out(
        openat(to, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!out.valid()) {
        why = "cannot create " + shown + ": " + std::strerror(errno);
        return false;
    }
    const bool copied = copyContents(in.get(), out.get());
    // close stands first so that it runs even after a failed copy, and its result counts because
    // some file systems report write errors only there. release keeps the destructor from closing
    // the number again.
    if (::close(out.release()) != 0 || !copied) {
        why = "cannot copy " + shown;
        return false;
    }
    return true;
}

// Walks one opened folder: checks every entry and, when `to` is a folder
// handle (not -1), copies it there.
bool walkFolder(int from, int to, const std::string& relative, std::string& why,
                const FolderOpened& folderOpened) {
    // The check passes an empty function, and calling that would throw.
    if (folderOpened) {
        folderOpened(relative);
    }
    std::vector<std::string> names;
    if (!listFolder(from, names)) {
        why = "cannot read the bundle folder " + (relative.empty() ? "." : relative);
        return false;
    }
    for (const std::string& name : names) {
        const std::string shown = joined(relative, name);
        struct stat listed {};
        // Describes a link itself rather than its target; otherwise the link test below could
        // never match.
        if (fstatat(from, name.c_str(), &listed, AT_SYMLINK_NOFOLLOW) != 0) {
            why = "bundle changed while it was read: " + shown;
            return false;
        }
        if (S_ISLNK(listed.st_mode)) {
            why = "bundle holds a symbolic link: " + shown;
            return false;
        }
        if (S_ISREG(listed.st_mode)) {
            // The check alone does not open files; their listed type is enough.
            if (to >= 0 && !copyFile(from, to, name, listed, shown, why)) {
                return false;
            }
            continue;
        }
        if (!S_ISDIR(listed.st_mode)) {
            why = "bundle holds something that is not a file: " + shown;
            return false;
        }
        const Handle child = OpenFolderAt(from, name);
        struct stat opened {};
        // The name may have been given to another folder since fstatat, so the opened one must be
        // the same item.
        if (!child.valid() || fstat(child.get(), &opened) != 0 || !sameItem(opened, listed)) {
            why = "bundle changed while it was read: " + shown;
            return false;
        }
        Handle copy;
        if (to >= 0) {
            // mkdirat fails on an existing name, so a copy never merges into a folder that was
            // already there.
            if (mkdirat(to, name.c_str(), 0755) != 0 || !(copy = OpenFolderAt(to, name)).valid()) {
                why = "cannot create " + shown + ": " + std::strerror(errno);
                return false;
            }
        }
        // Parents stay open during the descent, so a copy holds two descriptors for each level of
        // depth and a check holds one.
        if (!walkFolder(child.get(), to >= 0 ? copy.get() : -1, shown, why, folderOpened)) {
            return false;
        }
    }
    return true;
}

} // namespace

bool CheckBundle(int bundle, std::string& why) {
    struct stat info {};
    if (fstat(bundle, &info) != 0 || !S_ISDIR(info.st_mode)) {
        why = "bundle is not a folder";
        return false;
    }
    if (!walkFolder(bundle, -1, "", why, {})) {
        return false;
    }
    // The walk accepts a tree without this file, so its presence is tested separately.
    const Handle contents = OpenFolderAt(bundle, "Contents");
    if (!contents.valid() ||
        fstatat(contents.get(), "Info.plist", &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(info.st_mode)) {
        why = "bundle has no Contents/Info.plist";
        return false;
    }
    return true;
}

// `bundle` stays open and belongs to the caller. listFolder reads through its own descriptor, so
// the one that CheckBundle has walked can be passed here again.
bool CopyBundle(int bundle, int destination, const std::string& name, std::string& why,
                const FolderOpened& folderOpened) {
    if (mkdirat(destination, name.c_str(), 0755) != 0) {
        why = "cannot create " + name + ": " + std::strerror(errno);
        return false;
    }
    const Handle copy = OpenFolderAt(destination, name);
    if (!copy.valid()) {
        why = "cannot open " + name + ": " + std::strerror(errno);
        return false;
    }
    return walkFolder(bundle, copy.get(), "", why, folderOpened);
}

} // namespace kp::helper
