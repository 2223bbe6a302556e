#pragma once
// The privileged helper's view of a carried bundle, on directory handles.
//
// The bundle's folder is opened once, without following a link; from then
// on every folder and file inside it is opened relative to its parent's
// handle, again without following links, and checked (fstat) to be the
// folder or regular file that was listed. Copies are created relative to the
// destination's handle the same way. So a folder swapped for a link, or a
// file swapped for something else, after the check is refused instead of
// followed: what is copied is what was checked. Standard library and POSIX
// only; any thread.

#include <functional>
#include <string>

namespace kp::helper {

// An open descriptor, closed when it goes.
class Handle {
  public:
    Handle() = default;
    explicit Handle(int fd) : fd_(fd) {}
    Handle(Handle&& other) noexcept : fd_(other.release()) {}
    Handle& operator=(Handle&& other) noexcept;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle();

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release();

  private:
    int fd_ = -1;
};

// Opens a folder without following a link at its last component; an
// invalid handle (errno set) when that fails or it is no folder.
Handle OpenFolder(const std::string& path);
Handle OpenFolderAt(int parent, const std::string& name);

// Checks the opened bundle: only folders and regular files inside, and a
// regular Contents/Info.plist. False with the reason in `why`.
bool CheckBundle(int bundle, std::string& why);

// Called with the path (relative to the bundle, "" for the bundle itself) of
// each folder once it is opened and before its entries are read. For tests
// that change the bundle in the middle of a copy.
using FolderOpened = std::function<void(const std::string& relative)>;

// Copies the opened bundle into a new folder `name` made in `destination`
// (0755 folders, 0644 files, 0755 when the owner may execute; no set-id
// bits), syncing each file. False with the reason in `why` when anything in
// the bundle is or has become something other than what was checked; the
// partial copy is then the caller's to remove.
bool CopyBundle(int bundle, int destination, const std::string& name, std::string& why,
                const FolderOpened& folderOpened = {});

} // namespace kp::helper
