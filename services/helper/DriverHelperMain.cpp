// kp-driver-helper: installs or removes the driver bundle in the plug-ins
// folder. The installer runs it through pkexec when the folder needs an
// administrator, so it trusts nothing it is given:
//
//   kp-driver-helper install <carried bundle> <plug-ins folder>
//   kp-driver-helper uninstall <plug-ins folder>
//
// - Run by pkexec (PKEXEC_UID set), it serves only the built-in plug-ins
//   folder.
// - The bundle must be a real folder named ZorvaneKelpaminter.driver holding
//   Contents/Info.plist, with only folders and regular files inside: a
//   symbolic link anywhere in it, at the installed path or as the plug-ins
//   folder itself is refused.
// - The plug-ins folder is created when missing. The new copy is built
//   beside the old one and swapped in with one rename, so the audio host
//   sees either the old bundle or the new one, never a half-copied one.
// Exit status: 0 done, 1 failed, 2 bad usage. Standard library and POSIX only.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBundleName = "ZorvaneKelpaminter.driver";

int failure(const std::string& message) {
    std::fprintf(stderr, "kp-driver-helper: %s\n", message.c_str());
    return 1;
}

bool isSymlink(const fs::path& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

bool itemExists(const fs::path& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0;
}

// An absolute path without "." or ".." parts.
bool isPlainAbsolute(const fs::path& path) {
    if (!path.is_absolute()) {
        return false;
    }
    for (const fs::path& part : path) {
        if (part == "." || part == "..") {
            return false;
        }
    }
    return true;
}

// Checks the plug-ins folder argument; under pkexec only the built-in one.
bool acceptPluginFolder(const fs::path& folder, std::string& why) {
    if (!isPlainAbsolute(folder)) {
        why = "plug-ins folder must be an absolute path";
        return false;
    }
    if (std::getenv("PKEXEC_UID") != nullptr &&
        folder.lexically_normal() != fs::path(KP_HAL_PLUGIN_DIR_DEFAULT).lexically_normal()) {
        why = "with administrator rights only the built-in plug-ins folder is served";
        return false;
    }
    if (isSymlink(folder)) {
        why = "plug-ins folder is a symbolic link";
        return false;
    }
    return true;
}

// The carried bundle: a real folder with only folders and regular files.
bool acceptBundle(const fs::path& bundle, std::string& why) {
    if (!isPlainAbsolute(bundle) || bundle.filename() != kBundleName) {
        why = "bundle must be an absolute path to " + std::string(kBundleName);
        return false;
    }
    struct stat info {};
    if (lstat(bundle.c_str(), &info) != 0 || S_ISLNK(info.st_mode) || !S_ISDIR(info.st_mode)) {
        why = "bundle is missing, not a folder, or a symbolic link";
        return false;
    }
    std::error_code ec;
    for (fs::recursive_directory_iterator it(bundle, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::file_status status = it->symlink_status(ec);
        if (ec) {
            break;
        }
        if (fs::is_symlink(status)) {
            why = "bundle holds a symbolic link: " + it->path().string();
            return false;
        }
        if (!fs::is_directory(status) && !fs::is_regular_file(status)) {
            why = "bundle holds something that is not a file: " + it->path().string();
            return false;
        }
    }
    if (ec) {
        why = "cannot read the bundle: " + ec.message();
        return false;
    }
    if (lstat((bundle / "Contents" / "Info.plist").c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        why = "bundle has no Contents/Info.plist";
        return false;
    }
    return true;
}

// Copies one regular file without following a link at either end, so a
// file swapped for a link after the bundle was checked is refused.
bool copyFile(const fs::path& from, const fs::path& to, bool executable, std::string& why) {
    const int in = open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat info {};
    if (in < 0 || fstat(in, &info) != 0 || !S_ISREG(info.st_mode)) {
        if (in >= 0) {
            close(in);
        }
        why = "refusing to copy " + from.string();
        return false;
    }
    const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                         executable ? 0755 : 0644);
    if (out < 0) {
        close(in);
        why = "cannot create " + to.string() + ": " + std::strerror(errno);
        return false;
    }
    char buffer[65536];
    bool ok = true;
    for (;;) {
        const ssize_t n = read(in, buffer, sizeof buffer);
        if (n == 0) {
            break;
        }
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            ok = false;
            break;
        }
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = write(out, buffer + done, size_t(n - done));
            if (w < 0 && errno == EINTR) {
                continue;
            }
            if (w <= 0) {
                ok = false;
                break;
            }
            done += w;
        }
        if (!ok) {
            break;
        }
    }
    ok = ok && fsync(out) == 0;
    close(in);
    ok = close(out) == 0 && ok;
    if (!ok) {
        why = "cannot copy " + from.string();
    }
    return ok;
}

// Copies folders and regular files only, without set-id bits.
bool copyTree(const fs::path& from, const fs::path& to, std::string& why) {
    if (isSymlink(from)) {
        why = "refusing to copy " + from.string();
        return false;
    }
    if (mkdir(to.c_str(), 0755) != 0) {
        why = "cannot create " + to.string() + ": " + std::strerror(errno);
        return false;
    }
    std::error_code ec;
    for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path target = to / it->path().filename();
        const fs::file_status status = it->symlink_status(ec);
        if (ec) {
            break;
        }
        if (fs::is_directory(status)) {
            if (!copyTree(it->path(), target, why)) {
                return false;
            }
        } else if (fs::is_regular_file(status)) {
            const bool executable =
                (status.permissions() & fs::perms::owner_exec) != fs::perms::none;
            if (!copyFile(it->path(), target, executable, why)) {
                return false;
            }
        } else {
            why = "refusing to copy " + it->path().string();
            return false;
        }
    }
    if (ec) {
        why = "cannot read " + from.string() + ": " + ec.message();
        return false;
    }
    return true;
}

void removeQuietly(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec); // removes links themselves, never their targets
}

fs::path sibling(const fs::path& folder, const char* role) {
    return folder / ("." + std::string(kBundleName) + "." + role + "-" + std::to_string(getpid()));
}

int install(const fs::path& bundle, const fs::path& folder) {
    std::string why;
    if (!acceptPluginFolder(folder, why) || !acceptBundle(bundle, why)) {
        return failure(why);
    }
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec || !fs::is_directory(folder)) {
        return failure("cannot create the plug-ins folder " + folder.string());
    }
    const fs::path installed = folder / kBundleName;
    if (isSymlink(installed)) {
        return failure("installed bundle is a symbolic link; not touching it");
    }
    const fs::path staging = sibling(folder, "new");
    removeQuietly(staging);
    if (!copyTree(bundle, staging, why)) {
        removeQuietly(staging);
        return failure(why);
    }
    if (!itemExists(installed)) {
        if (renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, installed.c_str(), RENAME_NOREPLACE) !=
            0) {
            const int code = errno;
            removeQuietly(staging);
            return failure("cannot put the bundle in place: " + std::string(std::strerror(code)));
        }
        return 0;
    }
    // Swap the new copy with the old one in one step, then drop the old one.
    if (renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, installed.c_str(), RENAME_EXCHANGE) != 0) {
        const int code = errno;
        if (code != EINVAL && code != ENOSYS) {
            removeQuietly(staging);
            return failure("cannot replace the bundle: " + std::string(std::strerror(code)));
        }
        // No exchange on this file system: move the old one aside first.
        const fs::path old = sibling(folder, "old");
        removeQuietly(old);
        if (std::rename(installed.c_str(), old.c_str()) != 0 ||
            std::rename(staging.c_str(), installed.c_str()) != 0) {
            const int failed = errno;
            if (!itemExists(installed)) {
                std::rename(old.c_str(), installed.c_str());
            }
            removeQuietly(staging);
            return failure("cannot replace the bundle: " + std::string(std::strerror(failed)));
        }
        removeQuietly(old);
        return 0;
    }
    removeQuietly(staging); // now holds the previous bundle
    return 0;
}

int uninstall(const fs::path& folder) {
    std::string why;
    if (!acceptPluginFolder(folder, why)) {
        return failure(why);
    }
    const fs::path installed = folder / kBundleName;
    if (!itemExists(installed)) {
        return 0; // nothing installed: nothing to remove
    }
    if (isSymlink(installed)) {
        return failure("installed bundle is a symbolic link; not touching it");
    }
    // Out of the audio host's sight in one step, then removed.
    const fs::path old = sibling(folder, "old");
    removeQuietly(old);
    if (std::rename(installed.c_str(), old.c_str()) != 0) {
        return failure("cannot remove the bundle: " + std::string(std::strerror(errno)));
    }
    removeQuietly(old);
    return itemExists(old) ? failure("bundle only partly removed") : 0;
}

int usage() {
    std::fprintf(stderr, "usage: kp-driver-helper install <bundle> <plug-ins folder>\n"
                         "       kp-driver-helper uninstall <plug-ins folder>\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    umask(022);
    if (argc == 4 && std::string_view(argv[1]) == "install") {
        return install(fs::path(argv[2]), fs::path(argv[3]));
    }
    if (argc == 3 && std::string_view(argv[1]) == "uninstall") {
        return uninstall(fs::path(argv[2]));
    }
    return usage();
}
