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
//   folder itself is refused. It is opened once and copied on directory
//   handles (BundleCopy.h), so a folder swapped for a link after the check
//   is refused, never followed.
// - The plug-ins folder is created when missing. The new copy is built
//   beside the old one and swapped in with one rename, so the audio host
//   sees either the old bundle or the new one, never a half-copied one.
// Exit status: 0 done, 1 failed, 2 bad usage. Standard library and POSIX only.

#include "BundleCopy.h"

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

// The carried bundle: a real folder with only folders and regular files,
// opened once here; the copy reads it through this handle only.
kp::helper::Handle acceptBundle(const fs::path& bundle, std::string& why) {
    if (!isPlainAbsolute(bundle) || bundle.filename() != kBundleName) {
        why = "bundle must be an absolute path to " + std::string(kBundleName);
        return {};
    }
    kp::helper::Handle opened = kp::helper::OpenFolder(bundle);
    if (!opened.valid()) {
        why = "bundle is missing, not a folder, or a symbolic link";
        return {};
    }
    if (!kp::helper::CheckBundle(opened.get(), why)) {
        return {};
    }
    return opened;
}

void removeQuietly(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec); // removes links themselves, never their targets
}

fs::path sibling(const fs::path& folder, const char* role) {
    return folder / ("." + std::string(kBundleName) + "." + role + "-" + std::to_string(getpid()));
}

// Puts the staged copy at the installed name: in one step beside nothing, or
// swapped with the old bundle in one step (then the old one is dropped).
int putInPlace(int folder, const fs::path& folderPath, const std::string& staging) {
    const fs::path installed = folderPath / kBundleName;
    const std::string name(kBundleName);
    struct stat info {};
    if (fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (renameat2(folder, staging.c_str(), folder, name.c_str(), RENAME_NOREPLACE) != 0) {
            const int code = errno;
            removeQuietly(folderPath / staging);
            return failure("cannot put the bundle in place: " + std::string(std::strerror(code)));
        }
        return 0;
    }
    if (renameat2(folder, staging.c_str(), folder, name.c_str(), RENAME_EXCHANGE) == 0) {
        removeQuietly(folderPath / staging); // now holds the previous bundle
        return 0;
    }
    const int code = errno;
    if (code != EINVAL && code != ENOSYS) {
        removeQuietly(folderPath / staging);
        return failure("cannot replace the bundle: " + std::string(std::strerror(code)));
    }
    // No exchange on this file system: move the old one aside first.
    const fs::path old = sibling(folderPath, "old");
    removeQuietly(old);
    if (std::rename(installed.c_str(), old.c_str()) != 0 ||
        renameat(folder, staging.c_str(), folder, name.c_str()) != 0) {
        const int failed = errno;
        if (!itemExists(installed)) {
            std::rename(old.c_str(), installed.c_str());
        }
        removeQuietly(folderPath / staging);
        return failure("cannot replace the bundle: " + std::string(std::strerror(failed)));
    }
    removeQuietly(old);
    return 0;
}

int install(const fs::path& bundlePath, const fs::path& folderPath) {
    std::string why;
    if (!acceptPluginFolder(folderPath, why)) {
        return failure(why);
    }
    const kp::helper::Handle bundle = acceptBundle(bundlePath, why);
    if (!bundle.valid()) {
        return failure(why);
    }
    std::error_code ec;
    fs::create_directories(folderPath, ec);
    const kp::helper::Handle folder = kp::helper::OpenFolder(folderPath);
    if (ec || !folder.valid()) {
        return failure("cannot create the plug-ins folder " + folderPath.string());
    }
    if (isSymlink(folderPath / kBundleName)) {
        return failure("installed bundle is a symbolic link; not touching it");
    }
    const fs::path staging = sibling(folderPath, "new");
    removeQuietly(staging);
    if (!kp::helper::CopyBundle(bundle.get(), folder.get(), staging.filename().string(), why)) {
        removeQuietly(staging);
        return failure(why);
    }
    return putInPlace(folder.get(), folderPath, staging.filename().string());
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
